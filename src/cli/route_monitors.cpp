/*
 * Keeps one stream monitor for each planned sender, in step with each network round. `next` first
 * samples every running monitor into events and figures, so that a stream about to stop still
 * reports its last events. It then stops the monitors whose streams left the plan or whose
 * reception changed, and starts monitors for the new ones. Entries live in `streams_`, keyed by
 * `PlannedStream::key()`, and each keeps its event track and loss counts from round to round. The
 * report, the route reasons and the text are rebuilt each round, and `changed_text` hands the text
 * out only when it differs from the last one returned.
 */
#include "cli/route_monitors.h"

#include <algorithm>
#include <set>

#include "cli/common.h"

namespace orvo_cli {

namespace {

// Whether two descriptions of a sender are received alike (its label or its being enabled
// may change without the monitor starting again).
bool same_reception(const media::StreamSource& a, const media::StreamSource& b) {
  const media::StreamFormat& x = a.format;
  const media::StreamFormat& y = b.format;
  return a.paths == b.paths && x.codec == y.codec && x.channels == y.channels && x.sample_rate == y.sample_rate &&
         x.packet_time_us == y.packet_time_us && x.payload_type == y.payload_type;
}

}  // namespace

RouteMonitors::RouteMonitors(const std::string& interface, std::size_t max_streams) : max_streams_(max_streams) {
  std::string problem;
  // A false return is a usage error. A true return that still leaves `problem` set is only printed
  // as a warning.
  if (!media::choose_monitor_interface(interface, interface_, problem)) throw UsageError(problem);
  if (!problem.empty()) print_error(problem);
}

RouteMonitors::~RouteMonitors() { stop(); }

void RouteMonitors::stop() {
  // Each monitor is stopped before the map is cleared, so no entry is destroyed while its monitor
  // still runs.
  for (auto& [key, w] : streams_) {
    if (w.monitor) w.monitor->stop();
  }
  streams_.clear();
}

std::size_t RouteMonitors::running() const {
  std::size_t n = 0;
  // Entries whose start failed stay in the map with a failure text and no monitor, so they are not
  // counted.
  for (const auto& [key, w] : streams_) n += w.monitor ? 1 : 0;
  return n;
}

void RouteMonitors::start(Watched& w) {
  media::MonitorInterface on = interface_;
  // With the "system" rule, each stream gets the interface that reaches its first path's address,
  // so monitors may listen on different interfaces. This relies on the source having at least one
  // path.
  if (on.origin == "system") on = media::system_interface_for(w.source.paths[0].address);
  auto monitor = std::make_unique<media::StreamMonitor>(w.source, on);
  std::string error;
  // On success the track and loss counts restart with the new monitor. On failure the entry keeps
  // a null monitor, and `next` tries again on every later round while the stream is still planned.
  if (monitor->start(error)) {
    w.monitor = std::move(monitor);
    w.failure.clear();
    w.track = {};
    w.lost = {};
  } else {
    w.failure = error;
  }
}

std::vector<network::Event> RouteMonitors::next(const network::NetworkRound& round,
                                                std::chrono::system_clock::time_point now) {
  std::vector<network::Event> events;
  const std::string time = network::event_time(now);
  report_.streams.clear();

  const network::MonitorPlan plan =
      network::plan_monitoring(round, max_streams_, [](const network::Json& record, long long device_us) -> std::string {
        try {
          (void)media::stream_source_from_record(record, device_us);
          return {};
        } catch (const media::StreamSourceUnusable& e) {
          return e.what();
        }
      });

  // Events of the streams monitored until now, planned again or not.
  auto sample = [&](Watched& w) {
    const media::MonitorSnapshot s = w.monitor->snapshot();
    network::StreamSample now_sample;
    now_sample.single_path = s.single_path;
    for (std::size_t p = 0; p < 2; ++p) {
      now_sample.received[p] = s.paths[p].figures.received;
      // The kept value only rises: if the monitor reports 5 lost and then 4, 5 is still reported.
      w.lost[p] = std::max(w.lost[p], s.paths[p].figures.lost);
      now_sample.lost[p] = w.lost[p];
    }
    network::Event base;
    base.time = time;
    base.device = w.planned.device;
    base.stream = network::Json{{"uuid", w.planned.sender_uuid}, {"label", w.planned.sender_label}};
    // The track persists in the entry across rounds, and every event built from this sample shares
    // the base's time, device and stream.
    for (network::Event& e : network::stream_events(w.track, now_sample, base)) events.push_back(std::move(e));

    network::MonitoredStreamFigures f;
    f.device = w.planned.device;
    f.sender = w.planned.sender_label;
    f.sender_uuid = w.planned.sender_uuid;
    f.single_path = s.single_path;
    for (std::size_t p = 0; p < 2; ++p) {
      const media::PathFigures& x = s.paths[p].figures;
      // Jitter goes from microseconds to seconds, and the loss is the kept maximum rather than the
      // monitor's current figure.
      f.paths[p] = {x.received, w.lost[p], x.out_of_order, x.jitter_us / 1e6};
    }
    // An offset is given only when both paths are received and at least one pair was measured.
    if (!s.single_path && s.dual.pairs) f.offset_seconds = s.dual.offset_mean_us / 1e6;
    for (const media::ChannelLevel& l : s.channels) f.channels.push_back({l.peak_hold_dbfs, l.rms_dbfs});
    return f;
  };
  std::map<std::string, network::MonitoredStreamFigures> figures;
  for (const network::PlannedStream& p : plan.streams) {
    const auto it = streams_.find(p.key());
    // Figures are kept only for streams that are still planned and running. Those are the only
    // ones the report lists.
    if (it != streams_.end() && it->second.monitor) figures.emplace(p.key(), sample(it->second));
  }
  for (auto& [key, w] : streams_) {
    if (w.monitor && !figures.count(key)) (void)sample(w);  // its last events, before it stops
  }

  // The monitors follow the plan: those of streams no longer planned stop, new ones start,
  // and a sender whose groups or format changed is received anew.
  std::set<std::string> planned;
  for (const network::PlannedStream& p : plan.streams) planned.insert(p.key());
  // `erase` returns the next iterator, so the loop advances by hand only on entries it keeps.
  for (auto it = streams_.begin(); it != streams_.end();) {
    if (planned.count(it->first)) {
      ++it;
      continue;
    }
    if (it->second.monitor) it->second.monitor->stop();
    it = streams_.erase(it);
  }
  for (const network::PlannedStream& p : plan.streams) {
    auto it = streams_.find(p.key());
    // A kept stream whose paths or format changed is stopped and dropped along with this round's
    // figures. The code below then recreates it with a fresh monitor.
    if (it != streams_.end() && !same_reception(it->second.source, media::stream_source_from_record(p.record, p.device_packet_time_us))) {
      if (it->second.monitor) it->second.monitor->stop();
      streams_.erase(it);
      figures.erase(p.key());
      it = streams_.end();
    }
    if (it == streams_.end()) {
      Watched w;
      w.planned = p;
      w.source = media::stream_source_from_record(p.record, p.device_packet_time_us);  // receivable: the plan asked
      it = streams_.emplace(p.key(), std::move(w)).first;
    }
    // Refreshed every round, so a new label or device appears in the events without restarting the
    // monitor.
    it->second.planned = p;
    if (!it->second.monitor) start(it->second);
  }

  report_.route_reasons.assign(plan.routes.size(), std::string());
  for (std::size_t i = 0; i < plan.routes.size(); ++i) {
    const network::RouteMonitoring& m = plan.routes[i];
    if (!m.stream) {
      report_.route_reasons[i] = m.reason;
      continue;
    }
    // Every planned stream is in `streams_` after the loop above, so `at` finds it.
    const Watched& w = streams_.at(plan.streams[*m.stream].key());
    if (!w.monitor) report_.route_reasons[i] = "cannot be received: " + w.failure;
  }
  for (const network::PlannedStream& p : plan.streams) {
    if (const auto it = figures.find(p.key()); it != figures.end()) report_.streams.push_back(std::move(it->second));
  }

  // In the shown copy, routes that carry a reason lose their stream, and only running streams are
  // listed. A failed start is therefore shown as not monitored.
  network::MonitorPlan shown = plan;
  for (std::size_t i = 0; i < shown.routes.size(); ++i) {
    if (!report_.route_reasons[i].empty()) {
      shown.routes[i].stream.reset();
      shown.routes[i].reason = report_.route_reasons[i];
    }
  }
  shown.streams.clear();
  for (const network::PlannedStream& p : plan.streams) {
    if (streams_.at(p.key()).monitor) shown.streams.push_back(p);
  }
  text_ = network::monitoring_text(round, shown);
  return events;
}

std::optional<std::string> RouteMonitors::changed_text() {
  // The first call after a change returns the text. Later calls return nullopt until the text
  // changes again.
  if (text_ == told_) return std::nullopt;
  told_ = text_;
  return text_;
}

}  // namespace orvo_cli
