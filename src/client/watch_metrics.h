#pragma once
// The state of a watched network in the Prometheus text exposition format (version
// 0.0.4): devices, routes and the watcher's own rounds, in base units, with label values
// escaped. No I/O: `orvo watch --metrics` serves what this writes.
#include <cstdint>
#include <string>
#include <string_view>

#include "client/network_events.h"
#include "client/route_monitoring.h"

namespace network {

// A label value as the format writes it between its quotes: backslash, double quote and
// line feed escaped.
std::string metric_label_value(std::string_view text);

// Whether an online device's PTP clock is locked: a port of its PTP state pair follows a
// master ("SLAVE") or is the master itself ("MASTER"); any other pair (listening,
// uncalibrated, passive, faulty, disabled) is not locked.
bool ptp_locked(const DeviceReading& reading);

// What the watcher knows of its own rounds.
struct WatchFigures {
  // How long the last round took: from its start until every device of it that answers
  // was read (reads of silent devices, which give their places away, are not waited for).
  double round_seconds = 0;
  std::uint64_t rounds = 0;  // rounds finished since the start
  double round_start_unix = 0;  // when the last round began, seconds since the Unix epoch (0: none yet)
};

// The metrics of one round (its readings and routes), `now` for the age of the last
// answers. Devices not read yet are left out of the per-device series. With `monitoring`
// (a watch that monitors the routes' sources) also whether each route is monitored, and
// the packets, jitter, path offset and levels of every monitored stream; a channel without
// signal reads -Inf dBFS.
std::string metrics_text(const NetworkRound& round, const WatchFigures& figures, Clock::time_point now,
                         const MonitoringReport* monitoring = nullptr);

// The port that `orvo watch --metrics HOST` listens on when none is given.
inline constexpr int default_metrics_port = 9862;

}  // namespace network
