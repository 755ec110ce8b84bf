#pragma once
// Conversions between device values and the texts the forms show (Settings, Interfaces,
// Sessions, Add Senders): pure functions, without widgets.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/value_text.h"

// A running level in tenths of a dB as the whole-dB text a dropdown shows: divided by ten
// and cut toward zero, then `unit` appended (" dBu" or " dB"): 185 gives "18 dBu".
// Throws std::invalid_argument for a value that is not a number.
std::string level_label(const orvo_module::Value& tenths, const std::string& unit);

// A running-level label ("18 dBu", "36 dB") as tenths of a dB ("180", "360"); throws
// std::invalid_argument when the number is not a whole number.
std::string level_tenths(const std::string& label);

// The link offset a receiver gets by default for a packet time (the text of the
// "Packet Time (μS)" dropdown): "20000" for "1000", "4000" for "250", else "2000".
std::string default_link_offset(const std::string& packet_time);

// Where the k-th interface of a device's address list goes: pairs of (list position,
// NIC number), for the address; the netmask and gateway follow at +1 and +2.
// Empty for a type without an Interfaces page.
std::vector<std::pair<int, int>> interface_fill(const std::optional<std::string>& type);

// The PTP interval maps: base-2 logarithm of the interval in seconds (as text) -> label,
// in this order.
using IntervalMap = std::vector<std::pair<std::string, std::string>>;
extern const IntervalMap announce_values;
extern const IntervalMap sync_values;
// The label of a key, and the key of a label; nothing when the map lacks it.
std::optional<std::string> interval_label(const IntervalMap& map, const std::string& key);
std::optional<std::string> interval_key(const IntervalMap& map, const std::string& label);

// A typed whole number (surrounding blanks and a sign allowed), as a page command reads a
// UDP port; throws std::invalid_argument naming the text when it is not one.
long long parse_whole_number(const std::string& text);

// Whether a text reads as an IP address: IPv4 in dotted-decimal form, or IPv6.
bool is_ip_address_text(const std::string& text);
// The lines of an SDP text, split at CRLF and at every remaining LF; a text ending in a
// line break ends with an empty line.
std::vector<std::string> sdp_lines(const std::string& sdp);

// The NIC numbers of a "NICs (pri/sec)" choice such as "2/3": its first and third
// character read as numbers.
std::vector<long long> nic_choice_numbers(const std::string& choice);
