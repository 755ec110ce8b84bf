#include "client/watch_metrics.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <utility>
#include <vector>

namespace network {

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

bool ptp_locked(const DeviceReading& reading) {
  for (std::string state : reading.ptp_status) {
    for (char& c : state) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (state == "SLAVE" || state == "MASTER") return true;
  }
  return false;
}

namespace {

using Labels = std::vector<std::pair<const char*, std::string>>;

class Writer {
 public:
  void family(const char* name, const char* type, const char* help) {
    text_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  }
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
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

std::string number(double v) {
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

}  // namespace

std::string metrics_text(const NetworkRound& round, const WatchFigures& figures, Clock::time_point now) {
  Writer w;
  std::vector<const DeviceReading*> read;
  for (const DeviceReading& r : round.readings) {
    if (r.state != DeviceState::not_read) read.push_back(&r);
  }

  w.family("orvo_device_up", "gauge", "Whether the device answered its last read (1) or not (0).");
  for (const DeviceReading* r : read) w.sample("orvo_device_up", device_labels(*r), r->state == DeviceState::no_answer ? "0" : "1");

  w.family("orvo_device_state", "gauge",
           "The device's state after its last read: 1 for the state it is in, 0 for the others.");
  for (const DeviceReading* r : read) {
    for (const auto& [state, text] : counted_states) {
      Labels labels = device_labels(*r);
      labels.emplace_back("state", text);
      w.sample("orvo_device_state", labels, r->state == state ? "1" : "0");
    }
  }

  w.family("orvo_device_last_answer_age_seconds", "gauge", "Seconds since the device last answered a read in full.");
  for (const DeviceReading* r : read) {
    if (!r->last_answer) continue;
    const double age = std::chrono::duration<double>(now - *r->last_answer).count();
    w.sample("orvo_device_last_answer_age_seconds", device_labels(*r), number(age < 0 ? 0 : age));
  }

  w.family("orvo_device_streams", "gauge", "The streams of an online device, by direction.");
  for (const DeviceReading* r : read) {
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

  w.family("orvo_devices", "gauge", "The listed devices by state after their last read.");
  for (const auto& [state, text] : counted_states) {
    std::size_t n = 0;
    for (const DeviceReading* r : read) n += r->state == state ? 1 : 0;
    w.sample("orvo_devices", {{"state", text}}, std::to_string(n));
  }

  w.family("orvo_watch_round_duration_seconds", "gauge", "How long the last round of reads took.");
  w.sample("orvo_watch_round_duration_seconds", {}, number(figures.round_seconds));
  w.family("orvo_watch_rounds_total", "counter", "Rounds of reads finished since the watcher started.");
  w.sample("orvo_watch_rounds_total", {}, std::to_string(figures.rounds));
  return w.take();
}

}  // namespace network
