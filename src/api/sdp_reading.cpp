/*
 * Turns SDP text into a sender description in two passes. parse splits the text into lines, and
 * read_line folds each line into a Session: lines before the first "m=" fill session fields, later
 * ones fill the last Section. network_sections picks the primary and secondary audio sections,
 * group_address and udp_port resolve each, and read_format reads the codec. Every string_view in
 * Session and Section points into the caller's text, so read_sdp copies them into strings before
 * it returns. Each failure goes through unreadable, which throws SdpUnreadable.
 */
#include "api/sdp_reading.h"

#include <arpa/inet.h>

#include <optional>
#include <vector>

#include "base/ipv4.h"

namespace orvo_module {
namespace {

// Prefixing sdp_unreadable_head here gives every message the same start, and [[noreturn]] lets
// callers go on after a check without a return value.
[[noreturn]] void unreadable(const std::string& why) {
  throw SdpUnreadable(std::string(sdp_unreadable_head) + why);
}

// SDP text quoted in a message: printable ASCII only, and not too long.
std::string quoted(std::string_view text) {
  // Caps the quoted part so a long line does not flood the message: a 70-character value becomes
  // its first 60 characters plus "...", and "ab\x01" becomes "\"ab?\"".
  constexpr std::size_t most = 60;
  std::string out = "\"";
  for (char c : text.substr(0, most)) out += (c >= 0x20 && c < 0x7F) ? c : '?';
  if (text.size() > most) out += "...";
  return out + "\"";
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Fields separated by runs of blanks.
std::vector<std::string_view> fields_of(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  // Runs of blanks, and blanks at either end, yield no empty field: "  a  b " gives {"a", "b"}.
  while (i < s.size()) {
    while (i < s.size() && is_blank(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !is_blank(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// With no slash, find gives npos and substr keeps the whole text.
std::string_view before_slash(std::string_view s) { return s.substr(0, s.find('/')); }

// A whole number of decimal digits only, at most `most`.
std::optional<long long> digits_number(std::string_view s, long long most) {
  // The 18-digit cap keeps value * 10 + 9 inside long long, since 18 nines are below 9.22e18;
  // leading zeros are accepted, so "007" reads 7.
  if (s.empty() || s.size() > 18) return std::nullopt;
  long long value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > most) return std::nullopt;
  return value;
}

bool is_ip_address_text(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  // Only the characters of an address: a NUL would end the text early for inet_pton.
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '.' && c != ':') return false;
  }
  if (ipv4::is_ipv4(s)) return true;
  // inet_pton needs a NUL-terminated string, so the view is copied first.
  std::string text(s);
  unsigned char buffer[16];
  return inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

// Milliseconds written as digits with an optional fraction, as whole microseconds cut
// toward zero (exact: 0.29 gives 290).
std::optional<long long> milliseconds_as_microseconds(std::string_view s) {
  // Only the first three fraction digits count, each scaled by 100, 10 and 1. For "0.29", us
  // starts at 0 and gains 2*100 and then 9*10, giving 290; "1.2345" gives 1000+200+30+4 = 1234.
  // The nine-digit whole part keeps ms * 1000 within range.
  std::size_t dot = s.find('.');
  std::string_view whole = s.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  if (whole.empty() && fraction.empty()) return std::nullopt;
  if (whole.size() > 9) return std::nullopt;
  for (char c : fraction) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  long long ms = 0;
  if (!whole.empty()) {
    auto w = digits_number(whole, 999'999'999);
    if (!w) return std::nullopt;
    ms = *w;
  }
  long long us = ms * 1000;
  long long scale = 100;
  for (std::size_t i = 0; i < fraction.size() && i < 3; ++i, scale /= 10) us += (fraction[i] - '0') * scale;
  // "0", "0.0004" and "." are refused here or above, because the packet time must be at least one
  // microsecond.
  if (us <= 0) return std::nullopt;
  return us;
}

// Holds one "m=" section's values as views into the SDP text; each optional keeps the first line
// of its kind.
struct Section {
  std::string_view media;
  std::string_view port;  // "/<count>" dropped; empty when the m= line has none
  std::vector<std::string_view> formats;
  std::optional<std::string_view> connection;
  std::optional<std::string_view> filter_group;
  std::optional<std::string_view> ptime;
  std::optional<std::string_view> mid;
  std::optional<std::string_view> rtpmap;  // for the first payload type
};

struct Session {
  std::optional<std::string_view> name;
  std::optional<std::string_view> connection;
  std::optional<std::string_view> filter_group;
  std::optional<std::string_view> ptime;
  // Set from the first session-level "a=group:DUP" only; its fields after "DUP" are the mids.
  std::optional<std::vector<std::string_view>> dup;
  std::vector<Section> sections;
};

// Keeps only the first value offered, so a repeated line of the same kind is ignored.
template <class T>
void first(std::optional<T>& slot, T value) {
  if (!slot) slot = value;
}

// "IN IP4 239.1.2.3/64" -> 239.1.2.3
std::optional<std::string_view> connection_address(std::string_view value) {
  auto f = fields_of(value);
  if (f.size() < 3) return std::nullopt;
  return before_slash(f[2]);
}

// " incl IN IP4 239.1.2.3 192.168.1.10" -> 239.1.2.3 (not for the wildcard "*")
std::optional<std::string_view> filter_group(std::string_view value) {
  auto f = fields_of(value);
  // Needs mode, network type, address type, destination and at least one source; the destination
  // is the fourth field.
  if (f.size() < 5 || (f[0] != "incl" && f[0] != "excl") || f[3] == "*") return std::nullopt;
  return f[3];
}

void read_line(std::string_view line, Session& s) {
  line = trimmed(line);
  if (line.size() < 2 || line[1] != '=') return;
  const char type = line[0];
  const std::string_view value = line.substr(2);
  // A line belongs to the last "m=" section seen, or to the session when no "m=" line has come
  // yet.
  Section* section = s.sections.empty() ? nullptr : &s.sections.back();
  if (type == 'm') {
    auto f = fields_of(value);
    Section next;
    if (!f.empty()) next.media = f[0];
    if (f.size() > 1) next.port = before_slash(f[1]);
    // Fields 1 and 2 are the port and the protocol, so payload types start at field 3.
    for (std::size_t i = 3; i < f.size(); ++i) next.formats.push_back(f[i]);
    s.sections.push_back(std::move(next));
    return;
  }
  // An "s=" line after the first "m=" is ignored.
  if (type == 's' && !section) {
    first(s.name, trimmed(value));
    return;
  }
  if (type == 'c') {
    if (auto address = connection_address(value)) first(section ? section->connection : s.connection, *address);
    return;
  }
  if (type != 'a') return;
  const std::size_t colon = value.find(':');
  const std::string_view name = value.substr(0, colon);
  const std::string_view rest = colon == std::string_view::npos ? std::string_view() : value.substr(colon + 1);
  if (name == "source-filter") {
    if (auto group = filter_group(rest)) first(section ? section->filter_group : s.filter_group, *group);
  } else if (name == "ptime") {
    first(section ? section->ptime : s.ptime, trimmed(rest));
  } else if (name == "rtpmap" && section) {
    auto f = fields_of(rest);
    // Only the rtpmap of the first payload type is kept: with formats {96, 97}, "a=rtpmap:96
    // L24/48000/2" is stored whole as "96 L24/48000/2" and one for 97 is skipped.
    if (!f.empty() && !section->formats.empty() && f[0] == section->formats[0]) first(section->rtpmap, rest);
  } else if (name == "mid" && section) {
    first(section->mid, trimmed(rest));
  } else if (name == "group" && !section && !s.dup) {
    auto f = fields_of(rest);
    if (!f.empty() && f[0] == "DUP") s.dup = std::vector<std::string_view>(f.begin() + 1, f.end());
  }
}

Session parse(std::string_view text) {
  Session s;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    read_line(text.substr(start, i - start), s);
    // CRLF is one line end, while a lone CR or LF each end a line. "a\r\n\r\nb" gives "a", "" and
    // "b", and read_line skips the empty one.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) read_line(text.substr(start), s);
  return s;
}

const Section* audio_with_mid(const Session& s, std::string_view mid) {
  for (const Section& section : s.sections) {
    // Comparing the optional mid with a view never matches a section without "a=mid".
    if (section.media == "audio" && section.mid == mid) return &section;
  }
  return nullptr;
}

// The primary and secondary audio sections (the secondary may be absent).
std::pair<const Section*, const Section*> network_sections(const Session& s) {
  // The DUP mids are used only when the first names an audio section; otherwise the first two
  // audio sections in order are taken. A second mid naming no audio section, or the same one as
  // the first, leaves the stream single-network.
  if (s.dup && !s.dup->empty()) {
    if (const Section* primary = audio_with_mid(s, (*s.dup)[0])) {
      const Section* secondary = s.dup->size() > 1 ? audio_with_mid(s, (*s.dup)[1]) : nullptr;
      return {primary, secondary == primary ? nullptr : secondary};
    }
  }
  std::vector<const Section*> audio;
  for (const Section& section : s.sections) {
    if (section.media == "audio") audio.push_back(&section);
    if (audio.size() == 2) break;
  }
  if (audio.empty()) unreadable("it has no audio section (no \"m=audio\" line)");
  return {audio[0], audio.size() > 1 ? audio[1] : nullptr};
}

// Looks for the address in order from the most specific line to the least: the section's source
// filter, the section's "c=", then the session's source filter and the session's "c=".
std::string group_address(const Session& s, const Section& section, const std::string& which) {
  std::optional<std::string_view> group = section.filter_group;
  if (!group) group = section.connection;
  if (!group) group = s.filter_group;
  if (!group) group = s.connection;
  if (!group) unreadable("the " + which + " audio section has no group address (no \"c=\" or \"a=source-filter\" line)");
  if (!is_ip_address_text(*group)) {
    unreadable("the group address " + quoted(*group) + " of the " + which + " audio section is not an IP address");
  }
  return std::string(*group);
}

long long udp_port(const Section& section, const std::string& which) {
  // The "/<count>" part was already cut off when the "m=" line was read, so "5004/2" is checked as
  // 5004; a port of 0 is refused.
  if (section.port.empty()) unreadable("the " + which + " audio section has no UDP port");
  auto port = digits_number(section.port, 65535);
  if (!port || *port == 0) {
    unreadable("the UDP port " + quoted(section.port) + " of the " + which +
               " audio section is not a number from 1 to 65535");
  }
  return *port;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    // Refuses control characters, blanks, DEL and non-ASCII bytes, as well as '/', which separates
    // the rtpmap parts.
    if (c <= 0x20 || c >= 0x7F || c == '/') return false;
  }
  return true;
}

void read_format(const Section& primary, SdpSender& out) {
  if (primary.formats.empty()) unreadable("the primary audio section names no payload type");
  const std::string_view type = primary.formats[0];
  if (!digits_number(type, 127)) unreadable("the payload type " + quoted(type) + " is not a number from 0 to 127");
  if (!primary.rtpmap) {
    // The static audio types of RFC 3551 that carry linear PCM.
    if (type == "10" || type == "11") {
      out.codec = std::string("L16");
      out.samplerate = 44100;
      out.numchannels = type == "10" ? 2 : 1;
      return;
    }
    unreadable("no \"a=rtpmap\" line for the payload type " + std::string(type) + " of the primary audio section");
  }
  auto f = fields_of(*primary.rtpmap);
  // substr(1) drops the opening quote, so the message shows "a=rtpmap:..." inside a single pair of
  // quotes.
  const std::string line = "the line \"a=rtpmap:" + quoted(*primary.rtpmap).substr(1);
  if (f.size() < 2) unreadable(line + " gives no codec");
  std::vector<std::string_view> parts;
  std::string_view encoding = f[1];
  // Splits at each slash: "L24/48000/2" gives {"L24", "48000", "2"}, while "L24/48000/" leaves an
  // empty third part that fails as a channel count.
  for (std::size_t at; (at = encoding.find('/')) != std::string_view::npos; encoding.remove_prefix(at + 1)) {
    parts.push_back(encoding.substr(0, at));
  }
  parts.push_back(encoding);
  if (parts.size() < 2 || parts.size() > 3 || !is_token(parts[0])) {
    unreadable(line + " is not \"<type> <codec>/<rate>[/<channels>]\"");
  }
  auto rate = digits_number(parts[1], 1'000'000'000);
  if (!rate || *rate == 0) unreadable(line + " gives no sample rate");
  // Without a third part the channel count is 1.
  auto channels = parts.size() == 3 ? digits_number(parts[2], 1'000'000) : std::optional<long long>(1);
  if (!channels || *channels == 0) unreadable(line + " gives no channel count");
  out.codec = std::string(parts[0]);
  out.samplerate = *rate;
  out.numchannels = *channels;
}

}  // namespace

SdpDescription read_sdp(std::string_view sdp) {
  const Session s = parse(sdp);
  const auto [primary, secondary] = network_sections(s);
  SdpDescription out;
  out.session_name = std::string(s.name.value_or(std::string_view()));
  SdpSender& sender = out.sender;
  sender.transportip1 = group_address(s, *primary, "primary");
  sender.udp1 = udp_port(*primary, "primary");
  if (secondary) {
    sender.transportip2 = group_address(s, *secondary, "secondary");
    sender.udp2 = udp_port(*secondary, "secondary");
  } else {
    // A single-network stream repeats the primary's address and port as the secondary.
    sender.transportip2 = sender.transportip1;
    sender.udp2 = sender.udp1;
  }
  read_format(*primary, sender);
  // read_format has already refused a payload type that does not read, so this optional holds a
  // value.
  out.payload_type = static_cast<int>(*digits_number(primary->formats[0], 127));
  // A section's own ptime takes precedence over the session's; without either, 1000 microseconds
  // are used.
  std::optional<std::string_view> ptime = primary->ptime ? primary->ptime : s.ptime;
  if (!ptime) {
    sender.ptime = 1000;
  } else if (auto us = milliseconds_as_microseconds(*ptime)) {
    sender.ptime = *us;
  } else {
    unreadable("the packet time \"a=ptime:" + quoted(*ptime).substr(1) + " is not a positive number of milliseconds");
  }
  return out;
}

}  // namespace orvo_module
