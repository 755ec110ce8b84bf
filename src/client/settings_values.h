#pragma once
// Conversions between device values and the texts the Settings forms show.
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
