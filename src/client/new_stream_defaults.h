#pragma once
// What a new sender or receiver holds before anything is typed: the values the "Add
// Senders" and "Add Receivers" pages start with, and those `orvo create-sender` and
// `orvo create-receiver` take for an option not given. One home, so that the window and
// the command line make the same stream from the same (un)typed values.
#include <array>
#include <string_view>

namespace new_stream {

// Both directions
inline constexpr long long width = 8;                 // "Channel Width"
inline constexpr std::string_view nic_choice = "0/1";  // "NICs (pri/sec)", Zephon Core and Plexo I/O only
inline constexpr std::array<std::string_view, 4> nic_choices = {"0/1", "2/3", "4/5", "6/7"};

// Senders
inline constexpr long long dscp = 34;
inline constexpr long long ttl = 64;
inline constexpr long long payload_type = 97;
inline constexpr std::string_view codec = "L24";
inline constexpr std::array<std::string_view, 2> codecs = {"L24", "Morvek32"};  // the page's two choices
inline constexpr long long packet_time = 125;  // microseconds; chosen per sender on Zephon Core and Plexo I/O only
inline constexpr std::array<long long, 3> packet_times = {125, 250, 1000};

// Receivers
// The "Link Offset" field before a device is connected; once one is, the device type's
// own (2000 on a Zephon Core, else by the device's packet time).
inline constexpr long long link_offset = 2000;

}  // namespace new_stream
