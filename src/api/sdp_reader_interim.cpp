// A stand-in for the SDP reader, good enough for the dual-network SDPs of Morvek
// devices: the sender as read_sdp_sender reads it, and the session name.
#include "api/sdp_reading.h"

namespace orvo_module {

SdpDescription read_sdp(std::string_view sdp) {
  SdpDescription out;
  out.sender = read_sdp_sender(sdp);
  if (out.sender.transportip1 == "0" || out.sender.udp1 == 0) throw SdpUnreadable("no primary group and port");
  std::size_t at = sdp.starts_with("s=") ? 0 : sdp.find("\ns=");
  if (at != std::string_view::npos) {
    std::size_t start = at == 0 ? 2 : at + 3;
    std::size_t end = sdp.find_first_of("\r\n", start);
    out.session_name = std::string(sdp.substr(start, end == std::string_view::npos ? end : end - start));
  }
  return out;
}

}  // namespace orvo_module
