#pragma once
// IPv4 text (base/ipv4.h) into and out of the system's socket addresses.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>
#include <string_view>

#include "base/ipv4.h"

namespace ipv4 {

// Fills `out` (network byte order) from dotted-decimal text; false, `out` unchanged, for
// anything parse_ipv4 refuses.
inline bool to_in_addr(std::string_view text, in_addr& out) {
  const std::optional<std::uint32_t> a = parse_ipv4(text);
  if (!a) return false;
  out.s_addr = htonl(*a);
  return true;
}

inline std::string in_addr_text(const in_addr& a) { return ipv4_text(ntohl(a.s_addr)); }

}  // namespace ipv4
