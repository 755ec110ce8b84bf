/*
 * Builds request URLs and runs JSON requests. base_url validates the address and port before any
 * text reaches the URL, and path_segment escapes user text for a path. send_json sends through the
 * session, decodes the reply whatever its status, and prefixes NotJsonError with the method and
 * path.
 */
#include <cctype>

#include "api/orvo_module.h"

namespace orvo_module {
namespace {

bool is_ipv4(std::string_view ip) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    int value = 0;
    while (i < ip.size() && ip[i] >= '0' && ip[i] <= '9' && i - start < 3) {
      value = value * 10 + (ip[i] - '0');
      ++i;
    }
    // A part with a leading zero would be read as octal by the HTTP client.
    if (i == start || value > 255 || (i - start > 1 && ip[start] == '0')) return false;
    ++parts;
    if (i == ip.size()) return parts == 4;
    if (ip[i] != '.' || parts == 4) return false;
    ++i;
  }
}

}  // namespace

std::string base_url(std::string_view ip, int http_port) {
  // An IPv6 address (a sending device typed by the user) goes in brackets; nothing but a
  // plain address may reach the URL's host part.
  bool ipv6 = !is_ipv4(ip) && is_ip_address(ip) && ip.find(':') != std::string_view::npos;
  if (!is_ipv4(ip) && !ipv6) {
    throw ArgumentError("device address is not an IP address: \"" + describe_for_error(Value(std::string(ip))) +
                        "\"");
  }
  if (http_port < 1 || http_port > 65535) {
    throw ArgumentError("service port out of range: " + std::to_string(http_port));
  }
  // An IPv6 address is bracketed so its colons are not read as the port separator.
  std::string host = ipv6 ? "[" + std::string(ip) + "]" : std::string(ip);
  return "http://" + host + ":" + std::to_string(http_port);
}

std::string path_segment(std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Each byte outside the unreserved set becomes %XX in upper-case hex: "a b/c" gives "a%20b%2Fc",
  // and each byte of a multi-byte UTF-8 character is escaped on its own.
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

Value send_json(HttpMethod method, std::string_view ip, HttpSession& session, std::string_view path,
                std::optional<std::string_view> body, int http_port, std::optional<RequestTimeout> timeout) {
  HttpResponse response = session.request(method, base_url(ip, http_port) + std::string(path), body, timeout);
  try {
    return decode_json(response.body, response.status);
  } catch (const NotJsonError& e) {
    throw NotJsonError(std::string(method_name(method)) + " " + std::string(path) + ": " + e.what(),
                       response.status);
  }
}

Value get_json(std::string_view ip, HttpSession& session, std::string_view path, int http_port,
               std::optional<RequestTimeout> timeout) {
  return send_json(HttpMethod::get, ip, session, path, std::nullopt, http_port, timeout);
}

}  // namespace orvo_module
