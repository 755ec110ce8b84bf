#pragma once
// Conversions between device setting values and the texts users see and type: whole
// numbers, running levels, PTP interval labels and the default link offset. Shared by
// the window's forms and the command-line tool; all pure functions.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/value_text.h"

namespace orvo_module {

// A typed whole number (surrounding blanks and a sign allowed); std::invalid_argument
// naming the text when it is not one, std::out_of_range beyond 64 bits.
long long parse_whole_number(const std::string& text);

// A running level in tenths of a dB as the whole-dB text a dropdown shows: divided by ten
// and cut toward zero, then `unit` appended (" dBu" or " dB"): 185 gives "18 dBu".
// Throws std::invalid_argument for a value that is not a number.
std::string level_label(const Value& tenths, const std::string& unit);

// A running-level label ("18 dBu", "36 dB", or the bare "18") as tenths of a dB ("180",
// "360"); throws std::invalid_argument when the number is not a whole number.
std::string level_tenths(const std::string& label);

// The PTP interval maps: base-2 logarithm of the interval in seconds (as text) -> label,
// in this order.
using IntervalMap = std::vector<std::pair<std::string, std::string>>;
extern const IntervalMap announce_values;
extern const IntervalMap sync_values;
// The label of a key, and the key of a label; nothing when the map lacks it.
std::optional<std::string> interval_label(const IntervalMap& map, const std::string& key);
std::optional<std::string> interval_key(const IntervalMap& map, const std::string& label);

// The link offset a receiver gets by default for a packet time (the text of the
// "Packet Time (μS)" dropdown): "20000" for "1000", "4000" for "250", else "2000".
std::string default_link_offset(const std::string& packet_time);

}  // namespace orvo_module
