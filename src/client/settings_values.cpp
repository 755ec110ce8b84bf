/*
 * Pure helpers for the forms: which address-list slots map to which NIC numbers for each device
 * type, whether a text is an IPv4 or IPv6 address, and how an SDP text splits into lines.
 */
#include "client/settings_values.h"

#include <arpa/inet.h>

#include <cctype>
#include <cmath>
#include <stdexcept>

#include "base/ipv4.h"

std::vector<std::pair<int, int>> interface_fill(const std::optional<std::string>& type) {
  if (type == "Plexo I/O") return {{0, 0}, {4, 1}, {8, 2}, {12, 3}};
  // The "SG" test matches the text anywhere in the type, and it runs before the two named types
  // below.
  if (type && type->find("SG") != std::string::npos) return {{0, 0}, {4, 1}};
  if (type == "Voxa Panel") return {{0, 0}};
  if (type == "Zephon Core") return {};
  // Any other type, and a missing type, fills positions 0 and 4 as NICs 5 and 6.
  return {{0, 5}, {4, 6}};
}

bool is_ip_address_text(const std::string& text) {
  // inet_pton reads only up to the first NUL, so a text with an embedded NUL would otherwise be
  // judged by its prefix alone.
  if (text.find('\0') != std::string::npos) return false;
  if (ipv4::is_ipv4(text)) return true;
  unsigned char buffer[16];
  return inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

std::vector<std::string> sdp_lines(const std::string& sdp) {
  std::vector<std::string> lines;
  std::string line;
  for (std::size_t i = 0; i < sdp.size(); ++i) {
    if (sdp[i] == '\n') {
      lines.push_back(std::move(line));
      line.clear();
    } else if (sdp[i] == '\r' && i + 1 < sdp.size() && sdp[i + 1] == '\n') {
      lines.push_back(std::move(line));
      line.clear();
      ++i;
    } else {
      line += sdp[i];
    }
  }
  lines.push_back(std::move(line));
  return lines;
}
