// Pure rules of stream changes and settings writes: bodies, conversions, checks.
#include "client/settings_values.h"
#include <gtest/gtest.h>

#include <tuple>

#include "api/orvo_module.h"
#include "app/orvo_gui.h"

namespace {

using orvo_module::Value;

// level_tenths accepts a whole number, optionally followed by a space and a unit, and returns ten
// times it as text. For example, "-6 dBu" gives "-60" and a bare "12" gives "120". A decimal, a
// missing number, a unit with no space before it and a unit put first all throw.
TEST(ChangesConversions, LevelsGoInTenths) {
  const std::vector<std::pair<std::string, std::string>> good = {
      {"24 dBu", "240"}, {"36 dB", "360"}, {"18 dBu", "180"}, {"0 dB", "0"}, {"-6 dBu", "-60"}, {"12", "120"}};
  for (const auto& [label, tenths] : good) EXPECT_EQ(level_tenths(label), tenths) << label;
  for (const char* bad : {"", " dBu", "18.5 dBu", "18dBu", "dB 18", "x dB"}) {
    EXPECT_ANY_THROW(level_tenths(bad)) << bad;
  }
}

// Device tenths to the label shown: divided by ten and cut toward zero, below zero too.
TEST(ChangesConversions, LevelsFromTenths) {
  // The tenths are divided by ten and cut toward zero, not rounded. So 185 and 189 both give 18,
  // -5 and -9 give 0 rather than -1, and -35 gives -3. Doubles are cut the same way (-199.9 gives
  // -19), and an unsigned Value reads like a signed one.
  const std::vector<std::tuple<Value, std::string, std::string>> cases = {
      {180, " dBu", "18 dBu"},   {185, " dBu", "18 dBu"},   {189, " dBu", "18 dBu"},  {240, " dB", "24 dB"},
      {0, " dB", "0 dB"},        {9, " dBu", "0 dBu"},      {-5, " dBu", "0 dBu"},    {-9, " dB", "0 dB"},
      {-10, " dBu", "-1 dBu"},   {-35, " dBu", "-3 dBu"},   {-39, " dBu", "-3 dBu"},  {-60, " dB", "-6 dB"},
      {-65, " dBu", "-6 dBu"},   {185.0, " dBu", "18 dBu"}, {-35.0, " dBu", "-3 dBu"}, {-5.5, " dB", "0 dB"},
      {-199.9, " dBu", "-19 dBu"}, {Value(185u), " dBu", "18 dBu"},
  };
  for (const auto& [tenths, unit, label] : cases) EXPECT_EQ(level_label(tenths, unit), label) << tenths.dump();
  // Only numeric Values are accepted. Digits held as a string, null, a boolean or an array all
  // throw std::invalid_argument, not some other error.
  for (const Value& bad : {Value("180"), Value(nullptr), Value(true), Value::array({180})}) {
    EXPECT_THROW(level_label(bad, " dBu"), std::invalid_argument) << bad.dump();
  }
}

// The packet times 1000, 250 and 125 each map to their own offset. Any other text, including empty
// and "1000 " with a trailing space, falls back to "2000", the same as 125.
TEST(ChangesConversions, DefaultLinkOffset) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1000", "20000"}, {"250", "4000"}, {"125", "2000"}, {"", "2000"}, {"1000 ", "2000"}};
  for (const auto& [ptime, offset] : cases) EXPECT_EQ(default_link_offset(ptime), offset) << ptime;
}

// Both IPv4 dotted text and IPv6 text are accepted, including compressed forms such as "::" and an
// IPv4 tail after "::ffff:".
TEST(ChangesConversions, IpAddressCheck) {
  for (const char* ok : {"255.255.255.0", "0.0.0.0", "192.168.1.20", "fe80::1", "::", "2001:db8::8a2e:370:7334",
                         "::ffff:10.0.0.1"}) {
    EXPECT_TRUE(is_ip_address_text(ok)) << ok;
  }
  // Refused: a bare number, a host name, three or five IPv4 parts, a part over 255, any leading or
  // trailing space, two "::" in one address, and a prefix suffix.
  for (const char* bad : {"24", "gateway.local", "", "1.2.3", "1.2.3.4.5", "256.1.1.1", " 1.2.3.4", "1.2.3.4 ",
                          "fe80::1::2", "10.0.0.1/24"}) {
    EXPECT_FALSE(is_ip_address_text(bad)) << bad;
  }
  // The string is built with length 8, so the trailing NUL is part of the text; the check must
  // refuse it rather than stop at the NUL.
  EXPECT_FALSE(is_ip_address_text(std::string("1.2.3.4\0", 8)));
}

TEST(ChangesConversions, SdpLines) {
  using V = std::vector<std::string>;
  // Lines are split at "\n" with one "\r" just before it dropped. Text ending in a line end
  // therefore yields a final empty element.
  EXPECT_EQ(sdp_lines("v=0\r\ns=x\r\n"), (V{"v=0", "s=x", ""}));
  EXPECT_EQ(sdp_lines("v=0\ns=x"), (V{"v=0", "s=x"}));
  // A lone "\r" in the middle of a line is kept: "b\rc" stays one line, and "\r\n\n" gives one
  // empty line between "a" and "b".
  EXPECT_EQ(sdp_lines("a\r\n\nb\rc\n"), (V{"a", "", "b\rc", ""}));
  // Empty text gives one empty line, not an empty list.
  EXPECT_EQ(sdp_lines(""), (V{""}));
}

TEST(ChangesConversions, StreamUpdateBodies) {
  struct Case {
    const char* param;
    std::string value;
    std::optional<Value> pair;
    std::string member, body;
  };
  // pair stands for the current transport addresses: Primary replaces element 0 and Secondary
  // element 1, keeping the other. "Transport IPs" needs no pair and writes the value into both.
  const Value pair = Value::array({"239.1.1.1", "239.1.1.2"});
  const std::vector<Case> cases = {
      {"Label", "Desk 1", std::nullopt, "username", "\"Desk 1\""},
      {"lAbEl", "Mötley \"1\"", std::nullopt, "username", R"("M\u00f6tley \"1\"")"},
      {"Primary Transport IP", "239.1.1.9", pair, "transportips", R"(["239.1.1.9", "239.1.1.2"])"},
      {"Secondary Transport IP", "239.1.1.9", pair, "transportips", R"(["239.1.1.1", "239.1.1.9"])"},
      {"Transport IPs", "239.1.1.5", std::nullopt, "transportips", R"(["239.1.1.5", "239.1.1.5"])"},
      {"Primary UDP Port", "710", std::nullopt, "udpports/0", "710"},
      {"Secondary UDP Port", "abc", std::nullopt, "udpports/1", "abc"},
      {"CODEC", "L32", std::nullopt, "codec", "\"L32\""},
      {"Packet Time", "125", std::nullopt, "ptime", "125"},
      {"dscp", "46", std::nullopt, "dscp", "46"},
      {"Ttl", "8", std::nullopt, "ttl", "8"},
      {"Link Offset", "4000", std::nullopt, "linkoffset", "4000"},
  };
  for (const Case& c : cases) {
    auto update = orvo_module::stream_update(c.param, c.value, c.pair);
    EXPECT_EQ(update.member, c.member) << c.param;
    EXPECT_EQ(update.body, c.body) << c.param;
  }
  // A current value that is not a two-element array throws ReplyShapeError, whether it is an
  // object or an array of one.
  EXPECT_THROW(orvo_module::stream_update("Primary Transport IP", "1.2.3.4", Value::object()),
               orvo_module::ReplyShapeError);
  EXPECT_THROW(orvo_module::stream_update("Primary Transport IP", "1.2.3.4", Value::array({"1.1.1.1"})),
               orvo_module::ReplyShapeError);
  // Names must match whole: a trailing space, the member names themselves, an empty name or an
  // unknown parameter all throw ArgumentError.
  for (const char* unknown : {"", "username", "Label ", "transportips", "Sample Rate"}) {
    EXPECT_THROW(orvo_module::stream_update(unknown, "x"), orvo_module::ArgumentError) << unknown;
  }
}

// With two values "running_levels" throws, and "sync" throws with nine values; with seven and the
// third argument true it returns seven writes. A kind not recognised here returns no writes rather
// than throwing.
TEST(ChangesConversions, GlobalWritesNeedTheirValues) {
  EXPECT_THROW(orvo_module::global_writes("running_levels", {"180", "360"}), orvo_module::ArgumentError);
  EXPECT_THROW(orvo_module::global_writes("sync", std::vector<Value>(9, "0")), orvo_module::ArgumentError);
  EXPECT_EQ(orvo_module::global_writes("sync", std::vector<Value>(7, "0"), true).size(), 7u);
  EXPECT_TRUE(orvo_module::global_writes("other", {}).empty());
}

}  // namespace
