#pragma once
// The checks of the values a new stream (or a setting) would carry, made before anything
// is sent: the rules of the window's forms (whole numbers, addresses, the choices of its
// dropdowns, the forbidden label characters) and the limits that the device states in its
// hardware record and port tables. No I/O: `orvo create-sender`, `create-receiver`,
// `route` and the window's forms share them. A check returns nothing when the value keeps
// its rule, else the field and the rule broken.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace value_checks {

using Json = nlohmann::ordered_json;

// What the checks need to know of a device, from its hardware record and port tables.
struct DeviceFacts {
  std::optional<std::string> type;
  // The limits the device states; unset (or empty) where its record states none.
  std::optional<std::pair<long long, long long>> link_offset_range;
  std::optional<long long> max_channels_per_stream;
  std::vector<std::string> codecs;
  std::vector<long long> packet_times;
  // The port numbers of the device's input and output tables ("input" for senders,
  // "output" for receivers), sorted; unset when the table is not an object.
  std::optional<std::vector<long long>> inputs, outputs;
};

// The facts of the hardware record ("/morvek/hardware") and, where given, of the API root
// ("/morvek", whose "input" and "output" members are the port tables).
DeviceFacts facts_from_records(const Json& hardware, const Json* root = nullptr);

// A value that breaks its rule: `field` names the value ("the receiver's port"), `rule`
// the value as given and the rule ("'70000' is beyond the device's output ports: ...").
struct Refusal {
  std::string field;
  std::string rule;
  std::string text() const { return field + ": " + rule; }  // as the user reads it
  bool operator==(const Refusal&) const = default;
};
using Check = std::optional<Refusal>;

// `text` read as a whole number within low..high (blanks around it allowed); `value` gets it.
Check whole_in_range(const std::string& text, long long low, long long high, const std::string& what,
                     long long* value = nullptr);
Check in_range(long long value, long long low, long long high, const std::string& what);
Check address(const std::string& text, const std::string& what);
Check udp_port(long long value, const std::string& what);
Check dscp(long long value, const std::string& what);
Check ttl(long long value, const std::string& what);
Check payload_type(long long value, const std::string& what);
Check codec(const std::string& codec, const DeviceFacts& f, const std::string& what);
Check packet_time(long long value, const DeviceFacts& f, const std::string& what);
Check link_offset(long long value, const DeviceFacts& f, const std::string& what);
Check width(long long width, const DeviceFacts& f, const std::string& what);
// The forbidden characters of the forms, and an empty label.
Check label(const std::string& label, const std::string& what);
// Every port of a new stream's list lies within the ports the device lists in its input
// ("senders") or output ("receivers") table, from its lowest to its highest (a port freed
// by a removal, listed without an assignment, is no gap); -1 (a core's unnumbered
// channel) is always allowed. A table that is not an object states nothing.
Check ports(const std::vector<long long>& ports, const std::string& direction, const DeviceFacts& f,
            const std::string& what);
// PTP values as the IEEE 1588 fields hold them.
Check ptp_domain(long long value, const std::string& what);
Check ptp_priority(long long value, const std::string& what);
Check announce_timeout(long long value, const std::string& what);
// Running levels in tenths of a dB: the choices of the Settings dropdowns.
Check operating_level(long long tenths, const std::string& what);
Check mic_headroom(long long tenths, const std::string& what);

// The values every new stream carries, whoever makes it.
struct NewStream {
  std::string direction;  // "senders" or "receivers"
  std::string label;
  // The channel width as typed, when it was (a list of ports taken as recorded has none).
  std::optional<long long> width;
  // Each channel's ports: one port a channel for a sender, the receiver's port entries
  // for a receiver ({-1} for a core's unnumbered channel).
  std::vector<std::vector<long long>> ports;
  std::optional<long long> link_offset;  // receivers
};
// The label (characters, emptiness), the width as typed and as the port list has it
// (1 to the device's channels per stream), every port within the device's listed ports,
// and the link offset within the device's range; the first rule broken, in that order.
// `what` starts each field's name: "the receiver's" gives "the receiver's port".
Check new_stream(const NewStream& stream, const DeviceFacts& f, const std::string& what);

}  // namespace value_checks
