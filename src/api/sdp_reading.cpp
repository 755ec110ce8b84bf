#include "api/sdp_reading.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <vector>

namespace orvo_module {
namespace {

// A line that cannot be read ends the reading.
struct Unreadable {};

// Splits at every occurrence of `sep` (an empty part between two separators counts).
std::vector<std::string_view> split(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + sep.size();
  }
}

std::string_view part(const std::vector<std::string_view>& parts, std::size_t index) {
  if (index >= parts.size()) throw Unreadable{};
  return parts[index];
}

bool is_line_break(char c) {
  return c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '\x1c' || c == '\x1d' || c == '\x1e';
}

// Lines split at any line break; "\r\n" is one break. No empty line after a final break.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0, i = 0;
  while (i < text.size()) {
    if (is_line_break(text[i])) {
      lines.push_back(text.substr(start, i - start));
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = ++i;
    } else {
      ++i;
    }
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::string_view trimmed(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || is_line_break(c); };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// A whole number, blanks around it and a sign allowed.
long long whole_number(std::string_view text) {
  std::string_view s = trimmed(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) throw Unreadable{};
  for (char c : s) {
    if (c < '0' || c > '9') throw Unreadable{};
  }
  long long value = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), value);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) throw Unreadable{};
  return negative ? -value : value;
}

// A decimal number of milliseconds as whole microseconds, cut toward zero.
long long milliseconds_as_microseconds(std::string_view text) {
  std::string_view s = trimmed(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) throw Unreadable{};
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
    if (!ok) throw Unreadable{};
  }
  double value = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) throw Unreadable{};
  double us = (negative ? -value : value) * 1000.0;
  if (!std::isfinite(us) || std::fabs(us) >= 9.2e18) throw Unreadable{};
  return static_cast<long long>(std::trunc(us));
}

bool contains(std::string_view line, std::string_view what) { return line.find(what) != std::string_view::npos; }

void read_primary_line(std::string_view line, SdpSender& out) {
  if (contains(line, "a=rtpmap")) {
    out.codec = std::string(split(part(split(line, " "), 1), "/")[0]);
    auto slashes = split(line, "/");
    out.samplerate = whole_number(part(slashes, 1));
    out.numchannels = whole_number(part(slashes, 2));
  } else if (contains(line, "a=ptime")) {
    out.ptime = milliseconds_as_microseconds(part(split(line, "ptime:"), 1));
  } else if (contains(line, "a=source-filter")) {
    out.transportip1 = std::string(part(split(line, " "), 4));
  } else if (contains(line, "m=")) {
    out.udp1 = whole_number(part(split(line, " "), 1));
  }
}

void read_secondary_line(std::string_view line, SdpSender& out) {
  if (contains(line, "a=source-filter")) {
    out.transportip2 = std::string(part(split(line, " "), 4));
  } else if (contains(line, "m=")) {
    out.udp2 = whole_number(part(split(line, " "), 1));
  }
}

}  // namespace

SdpSender read_sdp_sender(std::string_view sdp) {
  SdpSender out;
  auto sections = split(sdp, "a=mid:primary");
  if (sections.size() < 2) return out;
  try {
    for (std::string_view line : lines_of(sections[0])) read_primary_line(line, out);
    for (std::string_view line : lines_of(sections[1])) read_secondary_line(line, out);
  } catch (const Unreadable&) {
    // What was read so far stays; the rest stays 0.
  }
  return out;
}

}  // namespace orvo_module
