/*
 * Parses dotted-decimal IPv4 addresses strictly, formats them back, and reads address ranges in
 * prefix or first-last form. `parse_range` trims the text and its parts, then hands each address
 * to `parse_ipv4`, reporting the reason for any refusal through `refuse`.
 */
#include "base/ipv4.h"

namespace ipv4 {

namespace {

// Strips only spaces and tabs at the front, but also CR and LF at the back.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::nullopt_t refuse(std::string* why, const std::string& reason) {
  if (why) *why = reason;
  return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  std::uint32_t address = 0;
  std::size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
    const std::size_t start = i;
    unsigned value = 0;
    // The three-digit cap leaves a fourth digit unread; for example, "1234.0.0.0" then fails on
    // the missing dot, and "1.2.3.4567" fails at the final length check. Three digits reach at
    // most 999, which `unsigned` holds.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    const std::size_t digits = i - start;
    if (digits == 0 || value > 255) return std::nullopt;
    if (digits > 1 && text[start] == '0') return std::nullopt;
    address = (address << 8) | value;
  }
  if (i != text.size()) return std::nullopt;  // a fourth digit, a fifth part, anything after
  return address;
}

std::string ipv4_text(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." + std::to_string((a >> 8) & 0xFF) +
         "." + std::to_string(a & 0xFF);
}

std::optional<Range> parse_range(std::string_view text, std::string* why) {
  const std::string_view range = trimmed(text);
  // The slash is looked for before the dash, so any text with a slash is read only as the prefix
  // form.
  if (const auto slash = range.find('/'); slash != std::string_view::npos) {
    const std::string_view address = trimmed(range.substr(0, slash));
    const std::string_view bits = trimmed(range.substr(slash + 1));
    bool digits = !bits.empty() && bits.size() <= 2;
    for (char c : bits) digits = digits && c >= '0' && c <= '9';
    if (!digits) return refuse(why, "not a prefix length: " + std::string(bits));
    const int prefix = bits.size() == 1 ? bits[0] - '0' : (bits[0] - '0') * 10 + (bits[1] - '0');
    if (prefix > 32) return refuse(why, "not a prefix length: " + std::string(bits));
    const std::optional<std::uint32_t> a = parse_ipv4(address);
    if (!a) return refuse(why, "not an IPv4 address: " + std::string(address));
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    return Range{*a & mask, (*a & mask) | ~mask};
  }
  if (const auto dash = range.find('-'); dash != std::string_view::npos) {
    const std::string_view from = trimmed(range.substr(0, dash));
    const std::string_view to = trimmed(range.substr(dash + 1));
    const std::optional<std::uint32_t> first = parse_ipv4(from);
    if (!first) return refuse(why, "not an IPv4 address: " + std::string(from));
    const std::optional<std::uint32_t> last = parse_ipv4(to);
    if (!last) return refuse(why, "not an IPv4 address: " + std::string(to));
    // Equal ends are accepted and give a one-address range.
    if (*last < *first) return refuse(why, "the range ends before it starts: " + std::string(range));
    return Range{*first, *last};
  }
  return refuse(why, "not a range (a.b.c.d/n or first-last): " + std::string(range));
}

}  // namespace ipv4
