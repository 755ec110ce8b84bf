#pragma once
// Making a new sender or receiver from command-line values or a preset, through the
// client's creation operations, with the "Add Senders" / "Add Receivers" defaults, label
// checks, port lists and NIC pairs worked out for the device type.
#include <optional>
#include <string>
#include <vector>

#include "client/device_checks.h"
#include "client/device_requests.h"
#include "client/new_stream_defaults.h"

namespace device_ops {

// A new sender. Unset values take the form's defaults.
struct NewSender {
  std::string label;
  std::string transport_ip;
  std::string sec_transport_ip;
  long long udp_port = 0;
  long long sec_udp_port = 0;
  std::string codec{new_stream::codec};
  long long width = new_stream::width;
  std::optional<long long> start_port;
  long long dscp = new_stream::dscp;
  long long ttl = new_stream::ttl;
  long long payload_type = new_stream::payload_type;
  std::optional<long long> packet_time;  // default new_stream::packet_time; Zephon Core and Plexo I/O only
  std::optional<std::string> nic_choice; // default new_stream::nic_choice; Zephon Core and Plexo I/O only
  // Set by presets: the port list and NICs exactly as recorded (the same device type).
  std::optional<std::vector<long long>> ports;
  std::optional<std::vector<long long>> nics;
  std::optional<std::vector<std::string>> channels;
};

enum class ReceiverSource { reference, sdp, manual, none };

// The manual sender description, as the "Source Info" window holds it.
struct ManualSender {
  std::string addr1, addr2, udp1, udp2, width;
  std::string codec = "L24";
  std::string ptime;  // empty: 125 on Zephon Core and Plexo I/O, else the device's packet time
  std::string samplerate = "48000";
};

struct NewReceiver {
  std::string label;
  long long width = new_stream::width;
  std::optional<long long> start_port;
  std::optional<long long> link_offset;  // default: from the device's packet time
  std::optional<std::string> nic_choice;
  bool ssm = false;
  ReceiverSource source = ReceiverSource::none;
  // reference: the sending device's address (its host name is read) and the sender's UUID.
  std::string sending_address;
  std::string sender_uid;
  // Presets give the reference as recorded instead (no read of the sending device).
  std::optional<std::string> protocol;
  std::optional<std::string> recorded_hostname;
  bool recorded_reference = false;
  std::string sdp;
  ManualSender manual;
  // Set by presets.
  std::optional<std::vector<std::vector<long long>>> ports;
  std::optional<std::vector<long long>> nics;
  std::optional<long long> samplerate;
};

struct CreateOutcome {
  bool created = false;
  std::string message;  // the client's message, or why nothing was created
  std::string uuid;     // the record's UUID (of the PUT, also when it was refused)
  // The device's refusal: the PUT's path and status (0 when the refusal had none).
  std::string path;
  long status = 0;
};

// A label the device has already among the direction's streams, or one that breaks the
// forms' label rule, throws UsageError, as does every value outside its rule (checks.h),
// a missing starting port, a NIC pair for a type without one, an SDP without audio and a
// sender on the same device: nothing is sent then. The device's refusal of the record
// and transport failures of the creation ("Error creating sender!") come back as
// outcomes. `facts` are the device's (read_facts with ports); `keep_uuid` makes the
// record under that UUID instead of a new one.
CreateOutcome create_sender(const Device& d, om::HttpSession& s, const NewSender& wanted, const DeviceFacts& facts,
                            int port, const std::optional<std::string>& keep_uuid = std::nullopt);
CreateOutcome create_receiver(const Device& d, om::HttpSession& s, const NewReceiver& wanted, const DeviceFacts& facts,
                              int port);

// The value checks alone (not the label's being taken), for a plan that must refuse
// before it sends anything.
void check_new_sender(const NewSender& wanted, const DeviceFacts& facts, const std::string& what);
void check_new_receiver(const NewReceiver& wanted, const DeviceFacts& facts, const std::string& what);

}  // namespace device_ops
