// The figures of a monitored stream as the monitor window and `orvo monitor` write them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "client/monitor_text.h"

namespace {

// `fixed` rounds half to even as printf does (2.5 → "2") and keeps the sign of a negative that
// rounds to zero. `us_text` gives one decimal. `level_text` shows minus infinity as "silent".
// Either flag of `meter_text` being set changes its form: the first gives a dash, the second drops
// the decimal. `ssrc_text` writes eight upper-case hex digits with zero padding.
TEST(MonitorText, FiguresAreWrittenTheSameWayEverywhere) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string written;
    std::string expected;
  } cases[] = {
      {monitor_text::fixed(12.5, 2), "12.50"},
      {monitor_text::fixed(-0.04, 1), "-0.0"},
      {monitor_text::fixed(2.5, 0), "2"},  // to even, as printf rounds
      {monitor_text::rate_text(999.6), "1000"},
      {monitor_text::rate_text(0), "0"},
      {monitor_text::us_text(125), "125.0"},
      {monitor_text::us_text(3.14159), "3.1"},
      {monitor_text::us_text(-12.25), "-12.2"},
      {monitor_text::level_text(-6.02), "-6.0 dBFS"},
      {monitor_text::level_text(0), "0.0 dBFS"},
      {monitor_text::level_text(-inf), "silent"},
      {monitor_text::meter_text(-18.26, false, false), "-18.3"},
      {monitor_text::meter_text(-18.26, false, true), "-18"},
      {monitor_text::meter_text(-18.26, true, false), "—"},
      {monitor_text::meter_text(-18.26, true, true), "—"},
      {monitor_text::ssrc_text(0xBEEF), "0x0000BEEF"},
      {monitor_text::ssrc_text(0xFFFFFFFFu), "0xFFFFFFFF"},
      {monitor_text::ssrc_text(0), "0x00000000"},
  };
  // `written` was produced when the table was built, so each check only compares strings.
  for (const Case& c : cases) EXPECT_EQ(c.written, c.expected);
}

}  // namespace
