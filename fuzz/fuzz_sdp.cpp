// Fuzz target: reading an SDP for a receiver. Invariants: the reader returns a usable
// sender description or throws SdpUnreadable with a message of its own form; the
// receiver body built from a description is pure ASCII JSON.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/sdp_reading.h"
#include "api/stream_creation.h"
#include "api/value_text.h"

namespace {

bool is_ip(const std::string& s) {
  if (s.find('\0') != std::string::npos) return false;
  unsigned char buffer[16];
  return inet_pton(AF_INET, s.c_str(), buffer) == 1 || inet_pton(AF_INET6, s.c_str(), buffer) == 1;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  orvo_module::SdpDescription read;
  try {
    read = orvo_module::read_sdp(text);
  } catch (const orvo_module::SdpUnreadable& e) {
    const std::string_view message = e.what();
    check(message.substr(0, orvo_module::sdp_unreadable_head.size()) == orvo_module::sdp_unreadable_head);
    for (char c : message) check(c >= 0x20 && c < 0x7F);
    return 0;
  }
  const orvo_module::SdpSender& s = read.sender;
  check(is_ip(s.transportip1) && is_ip(s.transportip2));
  check(s.udp1 >= 1 && s.udp1 <= 65535 && s.udp2 >= 1 && s.udp2 <= 65535);
  check(s.ptime >= 1 && s.numchannels >= 1 && s.samplerate >= 1);
  check(s.codec.is_string() && !s.codec.get<std::string>().empty());
  orvo_module::DestinationSdpParams params;
  params.label = "Rx";
  params.ports = {{1}, {2}};
  params.nics = {5, 6};
  const std::string body = orvo_module::json_body(orvo_module::receiver_body_from_sdp(params, s));
  for (unsigned char c : body) check(c < 0x80);
  check(orvo_module::decode_json(body)["sender"]["udpports"][0] == s.udp1);
  return 0;
}
