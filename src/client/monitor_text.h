#pragma once
// How the figures of a monitored stream are written, the same in the monitor window and
// in `orvo monitor`: packet rates, times in µs (jitter, offsets, packet time), levels in
// dBFS, SSRCs.
#include <cstdint>
#include <string>

namespace monitor_text {

// `value` with exactly `decimals` decimals ("12.50" for 12.5 and 2).
std::string fixed(double value, int decimals);
// Packets per second, whole: "1000".
std::string rate_text(double packets_per_second);
// A time in microseconds to a tenth: "125.0" (jitter, both-path offsets, packet time).
std::string us_text(double microseconds);
// A level in dBFS to a tenth, with its unit: "-6.0 dBFS"; "silent" for no signal (-inf).
std::string level_text(double dbfs);
// A meter's figure: the level to a tenth, or whole where the meter is narrow; "—" for
// silence.
std::string meter_text(double dbfs, bool silent, bool narrow);
// An RTP SSRC as eight hexadecimal digits: "0x0000BEEF".
std::string ssrc_text(std::uint32_t ssrc);

}  // namespace monitor_text
