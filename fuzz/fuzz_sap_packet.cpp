// Fuzz target: the SAP packet parser.
// Invariants: no crash; an accepted packet's payload is a part of the datagram, holds
// no NUL byte and is not empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "api/sap_listener.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvo_module::SapParse parsed = orvo_module::parse_sap_packet(std::span<const std::uint8_t>(data, size));
  if (parsed.packet) {
    const std::string& payload = parsed.packet->payload;
    std::string_view whole(reinterpret_cast<const char*>(data), size);
    if (payload.empty() || payload.size() > size || payload.find('\0') != std::string::npos) std::abort();
    if (!whole.ends_with(payload)) std::abort();
    if (!parsed.refusal.empty()) std::abort();
  } else if (parsed.refusal.empty()) {
    std::abort();
  }
  return 0;
}
