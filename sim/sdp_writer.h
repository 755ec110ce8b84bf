#pragma once
// The SDP a simulated device publishes for one of its senders: a dual-network
// (primary and secondary) description with two media sections and CRLF line ends.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace morvek_sim {

// Never throws: members the sender lacks take neutral values.
std::string build_sdp(const nlohmann::ordered_json& sender, const nlohmann::ordered_json& hardware,
                      const nlohmann::ordered_json& ptp);

// Packet time in microseconds as milliseconds text: 125 -> 0.125, 1000 -> 1.
std::string ptime_ms_text(long long microseconds);

}  // namespace morvek_sim
