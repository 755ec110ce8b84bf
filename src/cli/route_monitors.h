#pragma once
// The stream monitors of `orvo watch --monitor-routes`: round after round the senders that
// the routes take (at most so many) are received, each by a monitor of its own, started
// as its routes appear and stopped when they go. Owned and driven by the watch's thread;
// each monitor's receiving thread is joined when it stops.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/route_monitoring.h"
#include "media/stream_monitor.h"

namespace orvo_cli {

class RouteMonitors {
 public:
  // `interface`: the interface given on the command line (empty: the usual rule). Throws
  // UsageError when it names no interface.
  RouteMonitors(const std::string& interface, std::size_t max_streams);
  ~RouteMonitors();
  RouteMonitors(const RouteMonitors&) = delete;
  RouteMonitors& operator=(const RouteMonitors&) = delete;

  // One round: the events of every monitored stream since the round before (stamped
  // `now`), then the monitors follow the routes of `round`.
  std::vector<network::Event> next(const network::NetworkRound& round, std::chrono::system_clock::time_point now);
  // Which routes of the last round are monitored, and the figures of each stream.
  const network::MonitoringReport& report() const { return report_; }
  // The line that tells which routes are monitored, when it differs from the one returned
  // before; std::nullopt when it does not.
  std::optional<std::string> changed_text();
  // Stops every monitor.
  void stop();

  std::size_t running() const;

 private:
  struct Watched {
    network::PlannedStream planned;
    media::StreamSource source;
    std::unique_ptr<media::StreamMonitor> monitor;
    std::string failure;  // why it could not be started
    network::StreamTrack track;
    std::array<std::uint64_t, 2> lost{};  // the highest loss counted (a late packet lowers the monitor's)
  };
  void start(Watched& w);

  media::MonitorInterface interface_;
  std::size_t max_streams_;
  std::map<std::string, Watched> streams_;  // by PlannedStream::key()
  network::MonitoringReport report_;
  std::string text_;
  std::string told_;
};

}  // namespace orvo_cli
