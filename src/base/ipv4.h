#pragma once
// IPv4 addresses and address ranges as text: the one reading of them that every part of
// the tool uses (the device list, stream records, SDP, SAP, the monitor, range scans).
// Standard library only.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ipv4 {

// An address in dotted-decimal form: exactly four decimal numbers from 0 to 255,
// separated by single dots, each of one to three digits without a leading zero ("0" is
// fine, "01" is not: a reader that takes it as octal would mean another address). No
// blanks, signs, hexadecimal or shortened forms. The address as a number, the first
// number in the highest byte (host order), or nothing.
std::optional<std::uint32_t> parse_ipv4(std::string_view text);

inline bool is_ipv4(std::string_view text) { return parse_ipv4(text).has_value(); }

// The dotted-decimal text of an address given in host order ("239.1.2.3").
std::string ipv4_text(std::uint32_t address);

// Whether an address (host order) is a multicast group, 224.0.0.0/4.
inline bool is_multicast(std::uint32_t address) { return (address >> 28) == 0xE; }

// A run of addresses, first and last included (host order).
struct Range {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  std::uint64_t size() const { return std::uint64_t{last} - first + 1; }
  bool operator==(const Range&) const = default;
};

// "a.b.c.d/n" (the whole network of prefix length n, 0 to 32, whatever host bits the
// address has) or "first-last" (first not after last). Blanks around the parts are
// allowed. Nothing for anything else; `why` gets the reason then, when given.
std::optional<Range> parse_range(std::string_view text, std::string* why = nullptr);

}  // namespace ipv4
