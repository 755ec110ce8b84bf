/*
 * Renders one watch round as Prometheus exposition text. metrics_text first sets aside the devices
 * not read yet, then writes family after family through a Writer, which appends a HELP/TYPE header
 * followed by that family's samples to a single string. Device series come first, then routes,
 * then the monitoring series when a report is given, and last the counts per state and the
 * watcher's round figures. Label values pass through metric_label_value and numbers through
 * number, so infinities and NaN appear as the format spells them.
 */
#include "client/watch_metrics.h"

#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <tuple>
#include <utility>
#include <vector>

namespace network {

// Escapes one character at a time and copies every other character, tabs and carriage returns
// included, unchanged. Example: the text a"b\c comes out as a\"b\\c.
std::string metric_label_value(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Each state is copied, so upper-casing it leaves the reading untouched and the match ignores case
// ("slave" counts too). An empty status list gives false.
bool ptp_locked(const DeviceReading& reading) {
  for (std::string state : reading.ptp_status) {
    for (char& c : state) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (state == "SLAVE" || state == "MASTER") return true;
  }
  return false;
}

namespace {

using Labels = std::vector<std::pair<const char*, std::string>>;

// Writer only appends. Calling family before the samples of that name is what puts each header
// ahead of its samples in the output.
class Writer {
 public:
  void family(const char* name, const char* type, const char* help) {
    text_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  }
  // Without labels the value follows the name directly, e.g. "orvo_monitored_streams 3". Labels
  // appear in the order given, separated by commas without spaces.
  void sample(const char* name, const Labels& labels, const std::string& value) {
    text_ += name;
    if (!labels.empty()) {
      text_ += '{';
      bool first = true;
      for (const auto& [label, v] : labels) {
        text_ += std::string(first ? "" : ",") + label + "=\"" + metric_label_value(v) + "\"";
        first = false;
      }
      text_ += '}';
    }
    text_ += " " + value + "\n";
  }
  // Moves the text out, leaving the Writer's own buffer in a moved-from state. It is called once,
  // at the end of metrics_text.
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

// %.6g keeps six significant digits: 0.0012345678 becomes "0.00123457" and 1234567 becomes
// "1.23457e+06". The explicit checks let a silent channel's level reach the output as -Inf.
std::string number(double v) {
  if (std::isinf(v)) return v < 0 ? "-Inf" : "+Inf";
  if (std::isnan(v)) return "NaN";
  char text[64];
  std::snprintf(text, sizeof text, "%.6g", v);
  return text;
}

// The states a device is counted in; an error of any status is "error".
constexpr std::array<std::pair<DeviceState, const char*>, 4> counted_states = {{
    {DeviceState::online, "online"},
    {DeviceState::no_answer, "no answer"},
    {DeviceState::not_morvek, "not a Morvek device"},
    {DeviceState::error, "error"},
}};

Labels device_labels(const DeviceReading& r) { return {{"device", r.entry.name}, {"address", r.entry.address}}; }

// The series of the monitored streams and of which routes are monitored.
void monitoring_metrics(Writer& w, const NetworkRound& round, const MonitoringReport& m) {
  w.family("orvo_route_monitored", "gauge",
           "Whether the source of a route is monitored (1) or not (0, with the reason: no source, sender not "
           "listed, over --max-streams, cannot be received).");
  // Routes and reasons are walked in step and the walk stops at the shorter list, so reason i
  // belongs to route i. A route whose receiving device index lies beyond the readings is skipped.
  // An empty reason reads as monitored (1).
  for (std::size_t i = 0; i < round.routes.size() && i < m.route_reasons.size(); ++i) {
    const Route& route = round.routes[i];
    if (route.receiving_device >= round.readings.size()) continue;
    const DeviceReading& receiving = round.readings[route.receiving_device];
    w.sample("orvo_route_monitored",
             {{"receiver_device", receiving.entry.name},
              {"receiver_address", receiving.entry.address},
              {"receiver", route.receiver_label},
              {"receiver_uuid", route.receiver_uuid},
              {"reason", m.route_reasons[i]}},
             m.route_reasons[i].empty() ? "1" : "0");
  }
  w.family("orvo_monitored_streams", "gauge", "The streams monitored now.");
  w.sample("orvo_monitored_streams", {}, std::to_string(m.streams.size()));

  auto stream_labels = [](const MonitoredStreamFigures& s) -> Labels {
    return {{"device", s.device.name}, {"address", s.device.address}, {"sender", s.sender}, {"sender_uuid", s.sender_uuid}};
  };
  static const char* const path_names[2] = {"primary", "secondary"};
  // Writes one family: the header once, then a sample per stream and path. The value callback
  // turns one path's figures into the sample text.
  auto per_path = [&](const char* name, const char* type, const char* help, auto value) {
    w.family(name, type, help);
    for (const MonitoredStreamFigures& s : m.streams) {
      // A single-path stream gets only the primary sample, and its paths[1] is never read. A
      // two-path stream gets one sample per path.
      for (std::size_t p = 0; p < (s.single_path ? 1u : 2u); ++p) {
        Labels labels = stream_labels(s);
        labels.emplace_back("path", path_names[p]);
        w.sample(name, labels, value(s.paths[p]));
      }
    }
  };
  per_path("orvo_stream_received_packets_total", "counter",
           "RTP packets of a monitored stream received on a path since its monitor started.",
           [](const StreamPathFigures& f) { return std::to_string(f.received); });
  per_path("orvo_stream_lost_packets_total", "counter",
           "RTP packets of a monitored stream lost on a path since its monitor started.",
           [](const StreamPathFigures& f) { return std::to_string(f.lost); });
  per_path("orvo_stream_out_of_order_packets_total", "counter",
           "RTP packets of a monitored stream that came after a later one on a path, since its monitor started.",
           [](const StreamPathFigures& f) { return std::to_string(f.out_of_order); });
  per_path("orvo_stream_jitter_seconds", "gauge", "Interarrival jitter of a monitored stream on a path (RFC 3550).",
           [](const StreamPathFigures& f) { return number(f.jitter_seconds); });

  w.family("orvo_stream_path_offset_seconds", "gauge",
           "Mean arrival of a monitored stream's packets on the secondary path minus the primary (streams on two "
           "paths, once packets arrived on both).");
  // Streams on one path, or whose offset is not known yet, get no sample in this family.
  for (const MonitoredStreamFigures& s : m.streams) {
    if (!s.single_path && s.offset_seconds) w.sample("orvo_stream_path_offset_seconds", stream_labels(s), number(*s.offset_seconds));
  }
  // The same stream-and-channel walk runs twice, first taking the peak levels and then the RMS
  // levels. Channel labels count from 1.
  for (const auto& [name, help, peak] :
       {std::tuple<const char*, const char*, bool>{"orvo_stream_peak_dbfs",
                                                   "Peak level of a monitored stream's channel over the last 1.5 s, "
                                                   "in dBFS (-Inf: no signal).",
                                                   true},
        std::tuple<const char*, const char*, bool>{"orvo_stream_rms_dbfs",
                                                   "RMS level of a monitored stream's channel, in dBFS (-Inf: no "
                                                   "signal).",
                                                   false}}) {
    w.family(name, "gauge", help);
    for (const MonitoredStreamFigures& s : m.streams) {
      for (std::size_t c = 0; c < s.channels.size(); ++c) {
        Labels labels = stream_labels(s);
        labels.emplace_back("channel", std::to_string(c + 1));
        w.sample(name, labels, number(peak ? s.channels[c].peak_dbfs : s.channels[c].rms_dbfs));
      }
    }
  }
}

}  // namespace

std::string metrics_text(const NetworkRound& round, const WatchFigures& figures, Clock::time_point now,
                         const MonitoringReport* monitoring) {
  Writer w;
  // Pointers into round.readings stay valid only while round lives. Devices in the not_read state
  // are left out of every per-device series and of the orvo_devices counts.
  std::vector<const DeviceReading*> read;
  for (const DeviceReading& r : round.readings) {
    if (r.state != DeviceState::not_read) read.push_back(&r);
  }

  w.family("orvo_device_up", "gauge", "Whether the device answered its last read (1) or not (0).");
  // Every state except no_answer reads as up, including error and "not a Morvek device", since the
  // device did answer.
  for (const DeviceReading* r : read) w.sample("orvo_device_up", device_labels(*r), r->state == DeviceState::no_answer ? "0" : "1");

  w.family("orvo_device_state", "gauge",
           "The device's state after its last read: 1 for the state it is in, 0 for the others.");
  for (const DeviceReading* r : read) {
    // Each device gets four samples, and only its own state's sample is 1. A device whose state is
    // none of the four gets 0 in all of them.
    for (const auto& [state, text] : counted_states) {
      Labels labels = device_labels(*r);
      labels.emplace_back("state", text);
      w.sample("orvo_device_state", labels, r->state == state ? "1" : "0");
    }
  }

  w.family("orvo_device_last_answer_age_seconds", "gauge", "Seconds since the device last answered a read in full.");
  for (const DeviceReading* r : read) {
    if (!r->last_answer) continue;
    // The age runs from the last full answer. A negative age, where now lies before that answer,
    // is clamped to 0. Devices that never answered get no sample at all.
    const double age = std::chrono::duration<double>(now - *r->last_answer).count();
    w.sample("orvo_device_last_answer_age_seconds", device_labels(*r), number(age < 0 ? 0 : age));
  }

  w.family("orvo_device_streams", "gauge", "The streams of an online device, by direction.");
  for (const DeviceReading* r : read) {
    // Only online devices are counted, with two samples each, for senders and for receivers.
    if (r->state != DeviceState::online) continue;
    for (const auto& [direction, count] : {std::pair<const char*, std::size_t>{"sender", r->senders.size()},
                                           std::pair<const char*, std::size_t>{"receiver", r->receivers.size()}}) {
      Labels labels = device_labels(*r);
      labels.emplace_back("direction", direction);
      w.sample("orvo_device_streams", labels, std::to_string(count));
    }
  }

  w.family("orvo_device_ptp_locked", "gauge",
           "Whether an online device's PTP clock is locked (1: a port follows a master or is the master) or not (0).");
  for (const DeviceReading* r : read) {
    if (r->state == DeviceState::online) w.sample("orvo_device_ptp_locked", device_labels(*r), ptp_locked(*r) ? "1" : "0");
  }

  w.family("orvo_route_ok", "gauge",
           "Whether a route (a receiver of an online device and its source) is whole (1) or broken (0); a receiver "
           "without a source counts as whole.");
  // Every route with a valid receiving device index gets a sample. Its state text is a label, and
  // the value is 0 only when is_broken holds.
  for (const Route& route : round.routes) {
    if (route.receiving_device >= round.readings.size()) continue;
    const DeviceReading& receiving = round.readings[route.receiving_device];
    w.sample("orvo_route_ok",
             {{"receiver_device", receiving.entry.name},
              {"receiver_address", receiving.entry.address},
              {"receiver", route.receiver_label},
              {"receiver_uuid", route.receiver_uuid},
              {"source", route.source},
              {"state", route_state_text(route.state)}},
             is_broken(route.state) ? "0" : "1");
  }

  // The monitoring families are written only when a report is given, so without one they are
  // absent entirely rather than shown as zeros.
  if (monitoring) monitoring_metrics(w, round, *monitoring);

  w.family("orvo_devices", "gauge", "The listed devices by state after their last read.");
  // Counts read devices per state. The four counts can add up to fewer than the devices read when
  // some device is in none of the four states.
  for (const auto& [state, text] : counted_states) {
    std::size_t n = 0;
    for (const DeviceReading* r : read) n += r->state == state ? 1 : 0;
    w.sample("orvo_devices", {{"state", text}}, std::to_string(n));
  }

  w.family("orvo_watch_round_duration_seconds", "gauge",
           "How long the last round took until every answering device of it was read.");
  w.sample("orvo_watch_round_duration_seconds", {}, number(figures.round_seconds));
  w.family("orvo_watch_rounds_total", "counter", "Rounds of reads finished since the watcher started.");
  w.sample("orvo_watch_rounds_total", {}, std::to_string(figures.rounds));
  w.family("orvo_watch_round_start_time_seconds", "gauge", "When the last round began, in seconds since the Unix epoch.");
  char started[48];
  // %.3f keeps millisecond resolution. Before any round the value is 0 and is written as 0.000.
  std::snprintf(started, sizeof started, "%.3f", figures.round_start_unix);
  w.sample("orvo_watch_round_start_time_seconds", {}, started);
  return w.take();
}

}  // namespace network
