/*
 * Formats stream figures as text, mostly through fixed, which prints a double with the given
 * number of decimals by snprintf. Levels read infinity as silence, meters take a separate silent
 * flag and drop decimals when narrow, and SSRCs print as upper-case hex padded to eight digits.
 */
#include "client/monitor_text.h"

#include <cmath>
#include <cstdio>

namespace monitor_text {

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string rate_text(double packets_per_second) { return fixed(packets_per_second, 0); }

std::string us_text(double microseconds) { return fixed(microseconds, 1); }

std::string level_text(double dbfs) { return std::isinf(dbfs) ? "silent" : fixed(dbfs, 1) + " dBFS"; }

std::string meter_text(double dbfs, bool silent, bool narrow) {
  if (silent) return "—";
  return fixed(dbfs, narrow ? 0 : 1);
}

std::string ssrc_text(std::uint32_t ssrc) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(ssrc));
  return text;
}

}  // namespace monitor_text
