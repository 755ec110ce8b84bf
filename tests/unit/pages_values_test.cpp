// The PTP interval maps and the reading of typed whole numbers.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "app/pages.h"

namespace {

// The announce map holds six entries starting at "-2"/"250ms". The sync map holds fifteen, running
// from "-7"/"7.8125ms" to "7"/"128s". A lookup in either direction gives nullopt for a key or a
// label the map lacks, such as announce key "4" or label "16s".
TEST(IntervalMaps, OrderLookupBothWaysAndAgreement) {
  ASSERT_EQ(announce_values.size(), 6u);
  ASSERT_EQ(sync_values.size(), 15u);
  EXPECT_EQ(announce_values.front(), (std::pair<std::string, std::string>{"-2", "250ms"}));
  EXPECT_EQ(sync_values.front(), (std::pair<std::string, std::string>{"-7", "7.8125ms"}));
  EXPECT_EQ(sync_values.back(), (std::pair<std::string, std::string>{"7", "128s"}));
  EXPECT_EQ(interval_label(sync_values, "4"), "16s");
  // Labels are matched as stored, so "31.250ms" with its trailing zero is the text that finds key
  // "-5".
  EXPECT_EQ(interval_key(sync_values, "31.250ms"), "-5");
  EXPECT_EQ(interval_key(announce_values, "8s"), "3");
  EXPECT_EQ(interval_label(announce_values, "4"), std::nullopt);
  EXPECT_EQ(interval_key(announce_values, "16s"), std::nullopt);
  // No label appears twice within a map, so a lookup by label can only give the key it was stored
  // under.
  for (const auto* map : {&announce_values, &sync_values}) {
    std::set<std::string> labels;
    for (const auto& [key, label] : *map) {
      EXPECT_TRUE(labels.insert(label).second) << label;
      EXPECT_EQ(interval_key(*map, label), key);
    }
  }
  // Every announce entry has the same label in the sync map, so the announce map is a subset of
  // the sync map.
  for (const auto& [key, label] : announce_values) EXPECT_EQ(interval_label(sync_values, key), label);
}

TEST(WholeNumbers, AcceptedAndRefused) {
  EXPECT_EQ(parse_whole_number("5004"), 5004);
  EXPECT_EQ(parse_whole_number(" 42 "), 42);
  EXPECT_EQ(parse_whole_number("+7"), 7);
  EXPECT_EQ(parse_whole_number("-3"), -3);
  EXPECT_EQ(parse_whole_number("0065535"), 65535);
  // The lowest int64 value is read even though its magnitude, 9223372036854775808, is out of range
  // when it is written without the minus sign.
  EXPECT_EQ(parse_whole_number("-9223372036854775808"), INT64_MIN);
  // Each refusal here is invalid_argument. A lone sign, a space after the sign, and full-width
  // digits fail the same way as letters, decimals, exponents and hex.
  for (const char* bad : {"", " ", "50o4", "12.0", "1e3", "0x10", "+", "- 1", "１２"}) {
    EXPECT_THROW(parse_whole_number(bad), std::invalid_argument) << bad;
  }
  EXPECT_THROW(parse_whole_number("9223372036854775808"), std::out_of_range);
}

}  // namespace
