#pragma once
// The whole network at once: what every listed device answered, the routes between
// them, where a new route fits, and finding devices in an address range. No widgets:
// the Network window and orvo's routes, route and scan commands share this code.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/http_session.h"
#include "api/sap_listener.h"
#include "api/stream_creation.h"
#include "client/device_list.h"

namespace network {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------
// One device's reading

// A device's state, decided from what the reads of its records brought (device_verdict).
enum class DeviceState {
  not_read,    // no read has finished yet
  online,      // "online": every record was read, each of the shape the device sends
  no_answer,   // "no answer": no TCP connection, or silence past the limits, on any record
  not_morvek,  // "not a Morvek device": it answers, but a record is not what a Morvek device sends
  error,       // "error N": the device answered status N to a read
};

// A stream record as read, with the UUID it is kept under.
struct StreamRecord {
  std::string uuid;
  Json record;  // the device's record, unchanged
};

// What one read of a listed device found. Rows of the Network window and of orvo's
// output are made from these.
struct DeviceReading {
  DeviceEntry entry;  // as listed
  DeviceState state = DeviceState::not_read;
  long error_status = 0;  // the status, for DeviceState::error
  // What could not be read, for the row ("receivers: not JSON", ...), or empty.
  std::string problem;
  std::string model;      // hardware record's "model"
  std::string type;       // from the model table
  std::string host_name;  // as the device reports it
  std::string clock;      // the PTP state pair, as the status bar shows it
  std::string master;     // the PTP master's identity, where the PTP record names one
  std::optional<long> domain;
  std::vector<StreamRecord> senders;
  std::vector<StreamRecord> receivers;
  Json output_ports = Json::object();  // the output port table, for the free-port search
  std::optional<Clock::time_point> last_answer;  // the last good reply
  bool reading = false;                          // a read of it runs now (or waits for a free worker)
  std::string packet_time;  // value text of the hardware record's "packettime" (the default link offset)
  std::optional<bool> ssm;  // the hardware limits' "supportssourcespecificmulticast", where present
  std::array<std::string, 2> ptp_status;  // the PTP state pair, as value texts (`clock` joins them)
  // What decided a state other than online, for a message: "GET /morvek/receivers: not JSON".
  std::string failure;
  // After a failed read the model, type, host name and senders stay as last read (so that
  // routes from a device that stopped answering are still recognised, and `last_answer`
  // tells how old they are); clock, master, domain, receivers and output ports are
  // cleared. A window should show counts and clock only for an online device.
};

// "online", "no answer", "not a Morvek device", "error N"; "" for not_read.
std::string state_text(const DeviceReading& reading);

// The records that a reading asks a device for, in the order they are read.
enum class DeviceRecord { hardware, ptp, senders, receivers, output_ports };
inline constexpr std::size_t device_record_count = 5;
inline constexpr DeviceRecord device_records[device_record_count] = {
    DeviceRecord::hardware, DeviceRecord::ptp, DeviceRecord::senders, DeviceRecord::receivers,
    DeviceRecord::output_ports};
const char* record_path(DeviceRecord record);  // "/morvek/hardware", ...
const char* record_name(DeviceRecord record);  // "hardware", "PTP", "senders", "receivers", "output ports"

// What one GET of a record brought.
struct RecordReply {
  enum class Kind {
    not_asked,      // the read ended before this record (silence on an earlier one)
    answered,       // a reply came: `status` and `body`
    silent,         // no connection, or silence past the limits: `error` says which
    beyond_limits,  // a reply came but broke the reply limits (too large, endless headers): `error`
  };
  Kind kind = Kind::not_asked;
  long status = 0;
  std::string body;
  std::string error;
};
using DeviceReplies = std::array<RecordReply, device_record_count>;

// The verdict on a device from the replies to its records (indexed as device_records),
// and what they carry. No I/O: the one rule of a device's state that the Network window,
// `orvo routes` and `orvo status` share.
//  - Silence on any record: no answer (a device that stops answering mid-read is not
//    online, whatever it said before).
//  - Otherwise the first record, in the order of device_records, that was not read well
//    decides: a status of 400 or more is "error N", except on the hardware record when the
//    body is not the device's error document (a JSON object with a "code"), which is a
//    server other than a Morvek device; a body that is not JSON, a reply beyond the limits,
//    or a record of the wrong shape (a hardware record without a textual "model", a PTP
//    record without its status pair, a stream collection or port table that is neither an
//    object nor null) is "not a Morvek device". `failure` names that record.
//  - Every record read, each of its shape: online.
// `problem` names every record that was not read well, in order ("receivers: not JSON").
// The values of the records that were read are filled in whatever the verdict; a front end
// shows them for an online device only.
DeviceReading device_verdict(const DeviceEntry& entry, const DeviceReplies& replies);

// How a device's records are read: one after the other on the given session (the Network
// window's pool, where many devices are read at once), or all at once, one thread each
// (`orvo status`, so that a device slow to answer each costs one reply's time).
enum class ReadOrder { one_after_another, at_once };

// Reads one device with the timed limits (10 s to connect, 10 s without data), blocking:
// every record of device_records (one after the other, a silence ends the read), then
// device_verdict. An address that is not IPv4 is "no answer" without a request.
DeviceReading read_device(const DeviceEntry& entry, orvo_module::HttpSession& session, int port = 50002,
                          ReadOrder order = ReadOrder::one_after_another);

// Reads every listed device in parallel, and stop() (or the destructor) ends every read
// within 1 s and joins every thread it started. A device still being read is not asked
// again. At most `max_in_flight` reads hold a place at once: the memory of their replies
// (reply_limit each) is what that number bounds. A read whose device has sent nothing for
// stall_after (it took the connection and says nothing, or the connection is not made)
// gives its place to the next device and goes on in the stalled lane, on its own thread,
// until it ends or reaches its limits; so does, from its start, the read of a device whose
// last reading was "no answer". At most `max_stalled` reads are in that lane at once (a
// device waits for room there); a read that stalls while the lane is full keeps its place.
// A stalled read holds no reply yet; when its device sends again, its reply is bounded by
// reply_limit like any other.
class NetworkReader {
 public:
  explicit NetworkReader(std::size_t max_in_flight = 16, int port = 50002, std::size_t max_stalled = 256);
  ~NetworkReader();
  NetworkReader(const NetworkReader&) = delete;
  NetworkReader& operator=(const NetworkReader&) = delete;

  // The list changed: rows follow it at once (kept readings stay, removed entries drop
  // out, even while their read runs).
  void set_devices(const DeviceList& list);
  // Starts a round: every listed device that is not being read now is read.
  void read_all();
  // The current readings, in list order.
  std::vector<DeviceReading> snapshot() const;
  // Brings a copy made by earlier calls up to date: only the devices whose reading
  // changed since are copied, so that a window that follows 200 devices spends little
  // time on each change. A read that finds what the last one found changes only the
  // reading's `last_answer`, which is brought up to date without a copy. `stamps` belongs to the copy; start both empty. Returns how many
  // readings were copied: 0 when none changed but for their `reading` flag.
  std::size_t update(std::vector<DeviceReading>& readings, std::vector<std::uint64_t>& stamps) const;
  // Grows whenever a reading changes, so a window redraws only when something changed.
  std::uint64_t generation() const;
  // How many devices wait for a place and how many reads hold one; how many wait for the
  // stalled lane and how many reads are in it.
  struct Lanes {
    std::size_t waiting = 0;
    std::size_t placed = 0;
    std::size_t stall_waiting = 0;
    std::size_t stalled = 0;
  };
  Lanes lanes() const;
  // Waits until no read runs or waits (a round has ended), at most `limit`; true when idle.
  bool wait_idle(std::chrono::milliseconds limit) const;
  void stop();

  // A read that takes longer than this in all is ended (a device that trickles its reply).
  static constexpr std::chrono::seconds read_limit{30};
  // A read whose device has sent nothing for this long leaves its place (a device answers
  // a GET of its records in milliseconds; one that takes longer only reads on without one).
  static constexpr std::chrono::milliseconds stall_after{100};
  // The largest reply a read takes from one device: a record of some thousand streams
  // fits many times over, and all reads in flight together stay far below what a
  // single session may take.
  static constexpr std::size_t reply_limit = std::size_t{8} << 20;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Every device of `list` read once, in parallel (16 at a time, the reads' own limits), as
// a command that reads the network once wants it.
std::vector<DeviceReading> read_once(const DeviceList& list, int port);

// ---------------------------------------------------------------------------------
// Routes

enum class RouteState { ok, sender_gone, source_changed, unlisted_source, device_not_answering, none };

// "ok", "sender gone", "source changed", "unlisted source", "device not answering", "none".
const char* route_state_text(RouteState state);
inline bool is_broken(RouteState state) { return state != RouteState::ok && state != RouteState::none; }

// A group and port that an announced stream (SAP) carries.
struct AnnouncedGroup {
  std::string address;
  long port = 0;
};

// The groups and ports that the announced sessions carry: each session's primary and,
// where it has one, secondary destination.
std::vector<AnnouncedGroup> announced_groups(const std::vector<orvo_module::AnnouncedStream>& sessions);

struct Route {
  std::size_t receiving_device = 0;  // index into the readings
  std::string receiver_uuid;
  std::string receiver_label;
  std::string ports;   // the receiver's output ports, as text
  std::string source;  // "device name: sender label", "group:port[ (device: label)]", or "none"
  RouteState state = RouteState::none;
  // The listed sender the route takes, where one is found: device index and sender UUID.
  std::optional<std::size_t> sending_device;
  std::string sender_uuid;
  std::string problem;  // what of the receiver could not be read, or empty
};

// One route per receiver of every answering device, in list order, then receiver order.
std::vector<Route> match_routes(const std::vector<DeviceReading>& readings,
                                const std::vector<AnnouncedGroup>& announced = {});

// The routes by which the device `receiving` already takes the sender `sender_uuid` of the
// device `sending` (indices into the readings): its receivers whose row in match_routes
// names that sender as its source, whatever the route's state. Empty when there is none.
std::vector<Route> routes_taking(const std::vector<DeviceReading>& readings, std::size_t receiving,
                                 std::size_t sending, const std::string& sender_uuid);

// ---------------------------------------------------------------------------------
// A new route

// The first output port of the first block of `width` free output ports (a port whose
// "ioport" holds a label is taken), or nothing when no block is wide enough.
std::optional<int> first_free_output_block(const Json& output_ports, int width);

// `label`, or `label` with " (2)", " (3)"... added, unused among `taken`.
std::string unique_label(const std::string& label, const std::vector<std::string>& taken);

// The defaults of a new route from `sender` (a sender of the sending device) to the
// receiving device, as its last reading shows it.
struct RouteDefaults {
  std::string label;              // the sender's label, unique among the device's receivers
  int width = 0;                  // the sender's channel count
  bool ports_numbered = false;    // whether the device type takes port numbers at all
  std::optional<int> start_port;  // the first free block of `width` output ports, when numbered
  long link_offset = 2000;        // the type's default: 2000 on a Zephon Core, else by packet time
};
RouteDefaults route_defaults(const DeviceReading& receiving, const StreamRecord& sender);

// A new route: a receiver on `receiving` taking the sender `sender_uuid` of `sending` by
// reference, made as "Add Receivers" makes a receiver for the sender type "morvek_hca".
struct RouteRequest {
  DeviceEntry receiving;
  DeviceEntry sending;
  std::string sender_uuid;
  std::string label;
  int width = 0;
  std::optional<int> start_port;  // needed where the device type takes port numbers
  long link_offset = 2000;
  std::string nic_choice = "0/1";  // "NICs (pri/sec)", read for Zephon Core and Plexo I/O only
  bool ssm = false;                // written only to devices that support it
};

// What would be sent, or why nothing can be: the receiving device's type, the sending
// device's host name and the receiving device's SSM support are read (with `session`,
// which should carry time limits); nothing is written.
struct RoutePlan {
  std::optional<std::string> refusal;   // "Cannot use a source from the same device!", ...
  orvo_module::DestinationParams params;  // as given to orvo_create_destination
  Json body = Json::object();           // the receiver record exactly as it would be PUT
};
RoutePlan plan_route(const RouteRequest& request, orvo_module::HttpSession& session, int port = 50002);

struct RouteOutcome {
  bool created = false;
  // "Destination stream created: <record URL>", the device's "Error..." refusal, the
  // connection-error message, or the refusal of the plan.
  std::string message;
  Json body = Json::object();  // what was sent (empty when nothing was)
};
// Plans the route and, unless refused, creates the receiver (orvo_create_destination).
// Failures of the reads that are not refusals (a reply that is not JSON) are thrown as
// orvo_module::ApiError.
RouteOutcome create_route(const RouteRequest& request, orvo_module::HttpSession& session, int port = 50002);

// ---------------------------------------------------------------------------------
// Finding devices

// "a.b.c.d/n" (n from 20 to 32) or "first-last" (at most 4096 addresses), in order.
// Throws std::invalid_argument with the reason.
std::vector<std::string> expand_range(std::string_view range);

struct FoundDevice {
  std::string address;
  std::string model;
  std::string type;
  std::string host_name;
  bool listed = false;
};

// Asks every address for "/morvek/hardware" (1 s to connect, 2 s for the reply, at most 64
// at once); never writes. `progress(done, total)` is called from worker threads. `stop`
// ends the scan within 1 s. Returns the Morvek devices found, in address order.
std::vector<FoundDevice> scan(const std::vector<std::string>& addresses, const DeviceList& listed,
                              const std::atomic<bool>& stop,
                              const std::function<void(std::size_t done, std::size_t total)>& progress = {},
                              int port = 50002);

// The entry to add for a found device: its host name, or its type and address; a name
// already taken gets " (2)" and so on.
DeviceEntry entry_for(const FoundDevice& found, const DeviceList& list);

}  // namespace network
