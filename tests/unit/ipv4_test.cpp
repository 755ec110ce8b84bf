// IPv4 addresses and ranges as text: the one reading that the device list, the stream
// forms, SDP, SAP, the monitor and range scans share.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "api/ipv4_socket.h"
#include "base/ipv4.h"
#include "client/device_list.h"

using ipv4::parse_ipv4;
using ipv4::Range;

TEST(Ipv4, AddressesAreReadByOneRule) {
  const struct {
    const char* text;
    std::optional<std::uint32_t> value;
  } cases[] = {
      {"0.0.0.0", 0u},
      {"127.0.0.1", 0x7F000001u},
      {"239.1.2.3", 0xEF010203u},
      {"255.255.255.255", 0xFFFFFFFFu},
      {"10.0.100.9", 0x0A006409u},
      // Refused
      {"", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1.2.3.", std::nullopt},
      {".1.2.3", std::nullopt},
      {"1..2.3", std::nullopt},
      {"256.1.1.1", std::nullopt},
      {"1.1.1.300", std::nullopt},
      {"1.2.3.4 ", std::nullopt},
      {" 1.2.3.4", std::nullopt},
      {"1.2.3.4\n", std::nullopt},
      {"01.2.3.4", std::nullopt},    // a leading zero: octal to some readers
      {"1.2.3.00", std::nullopt},
      {"1.2.3.0004", std::nullopt},  // four digits
      {"1.2.3.1234", std::nullopt},
      {"+1.2.3.4", std::nullopt},
      {"-1.2.3.4", std::nullopt},
      {"0x7f.0.0.1", std::nullopt},
      {"1.2.3.4/24", std::nullopt},
      {"1.2.3.4:80", std::nullopt},
      {"::1", std::nullopt},
      {"a.b.c.d", std::nullopt},
      {"2130706433", std::nullopt},  // a bare number
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    EXPECT_EQ(parse_ipv4(c.text), c.value);
    EXPECT_EQ(ipv4::is_ipv4(c.text), c.value.has_value());
    // is_ipv4 and the device list's is_valid_ipv4 must agree with parse_ipv4 on every case.
    EXPECT_EQ(is_valid_ipv4(c.text), c.value.has_value()) << "the device list reads addresses by the same rule";
    if (c.value) {
      // Every accepted text here is in canonical form, so formatting the number back must
      // reproduce it exactly.
      EXPECT_EQ(ipv4::ipv4_text(*c.value), c.text) << "the text form reads back";
    }
  }
  // A NUL inside is not the end of the text.
  EXPECT_FALSE(parse_ipv4(std::string_view("1.2.3.4\0", 8)));
  EXPECT_TRUE(ipv4::is_multicast(*parse_ipv4("224.0.0.1")));
  EXPECT_TRUE(ipv4::is_multicast(*parse_ipv4("239.255.255.255")));
  EXPECT_FALSE(ipv4::is_multicast(*parse_ipv4("223.255.255.255")));
  EXPECT_FALSE(ipv4::is_multicast(*parse_ipv4("240.0.0.0")));
}

TEST(Ipv4, SocketAddressesAreFilledInNetworkOrder) {
  in_addr a{};
  ASSERT_TRUE(ipv4::to_in_addr("192.168.1.20", a));
  EXPECT_EQ(a.s_addr, htonl(0xC0A80114u));
  EXPECT_EQ(ipv4::in_addr_text(a), "192.168.1.20");
  const in_addr before = a;
  // When the text is refused, to_in_addr returns false and leaves the address it was given
  // unchanged.
  EXPECT_FALSE(ipv4::to_in_addr("192.168.1", a));
  EXPECT_EQ(a.s_addr, before.s_addr) << "left unchanged";
}

TEST(Ipv4, RangesAreReadByOneRule) {
  const struct {
    const char* text;
    std::optional<Range> range;
    const char* why;  // part of the reason, for a refusal
  } cases[] = {
      {"10.1.2.0/28", Range{0x0A010200u, 0x0A01020Fu}, ""},
      {"10.1.2.77/24", Range{0x0A010200u, 0x0A0102FFu}, ""},  // host bits are ignored
      {" 10.1.2.3/32 ", Range{0x0A010203u, 0x0A010203u}, ""},
      {"0.0.0.0/0", Range{0u, 0xFFFFFFFFu}, ""},
      {"10.0.0.9 - 10.0.1.0", Range{0x0A000009u, 0x0A000100u}, ""},
      {"10.0.0.9-10.0.0.9", Range{0x0A000009u, 0x0A000009u}, ""},
      {"10.1.2.0/33", std::nullopt, "not a prefix length"},
      {"10.1.2.0/", std::nullopt, "not a prefix length"},
      {"10.1.2.0/2x", std::nullopt, "not a prefix length"},
      {"10.1.2.0/024", std::nullopt, "not a prefix length"},
      {"10.1.2/24", std::nullopt, "not an IPv4 address: 10.1.2"},
      {"10.0.0.9-10.0.0.1", std::nullopt, "ends before it starts"},
      {"10.0.0.1-", std::nullopt, "not an IPv4 address"},
      {"10.0.0.01-10.0.0.2", std::nullopt, "not an IPv4 address: 10.0.0.01"},
      {"hello", std::nullopt, "not a range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    std::string why;
    // why must contain the listed reason and is non-empty for every refusal; for accepted cases
    // the empty expected reason always matches.
    EXPECT_EQ(ipv4::parse_range(c.text, &why), c.range);
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
    if (!c.range) {
      EXPECT_FALSE(why.empty());
    }
  }
  // size counts addresses inclusively; /0 covers 2 to the 32nd, which needs 64 bits.
  EXPECT_EQ(ipv4::parse_range("0.0.0.0/0")->size(), std::uint64_t{1} << 32);
}
