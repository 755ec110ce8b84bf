// The metrics of a watched network in the Prometheus text format: the series of a small
// round made by hand, label values escaped.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "client/watch_metrics.h"

using network::DeviceReading;
using network::DeviceState;
using network::Json;
using network::NetworkRound;
using network::Route;
using network::RouteState;

namespace {

// Label values escape backslash, double quote and newline as in the Prometheus text format; other
// characters, non-ASCII and braces included, pass unchanged, and a run of mixed escapes keeps its
// order.
TEST(WatchMetrics, LabelValuesAreEscaped) {
  const struct {
    std::string text;
    std::string written;
  } cases[] = {
      {"Stage", "Stage"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"C:\\path", "C:\\\\path"},
      {"two\nlines", "two\\nlines"},
      {"\\\"\n", "\\\\\\\"\\n"},
      {"Bühne {1}", "Bühne {1}"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(network::metric_label_value(c.text), c.written) << c.text;
}

// The samples of a text by their whole series ("name{labels}"), and the families in order.
std::map<std::string, std::string> samples_of(const std::string& text, std::vector<std::string>& families) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // The family name is the word after "# TYPE ", up to the next space; this runs before the skip
    // below because TYPE lines also start with '#'.
    if (line.rfind("# TYPE ", 0) == 0) families.push_back(line.substr(7, line.find(' ', 7) - 7));
    if (line.empty() || line[0] == '#') continue;
    // Split at the last space, since label values such as "Desk: Mix" can hold spaces of their
    // own.
    const std::size_t space = line.rfind(' ');
    // emplace reports false for a series already seen, so a duplicate series fails the test.
    EXPECT_TRUE(out.emplace(line.substr(0, space), line.substr(space + 1)).second) << "twice: " << line;
  }
  return out;
}

TEST(WatchMetrics, SeriesOfARound) {
  const auto now = network::Clock::now();
  // Device a is online with 2 senders, 1 receiver, an answer 1.5 s ago and a locked PTP pair, so
  // it appears in every device family.
  DeviceReading a;
  a.entry = {"Stage \"A\"", "127.0.0.2"};
  a.state = DeviceState::online;
  a.senders = {{"s1", Json::object()}, {"s2", Json::object()}};
  a.receivers = {{"r1", Json::object()}};
  a.last_answer = now - std::chrono::milliseconds(1500);
  a.ptp_status = {"SLAVE", "PASSIVE"};
  DeviceReading b;
  b.entry = {"Desk", "127.0.0.3"};
  b.state = DeviceState::no_answer;
  b.senders = {{"s9", Json::object()}};  // as last read: not shown for a device that does not answer
  b.last_answer = now - std::chrono::seconds(12);
  // c has no last_answer set and, in the expected map, gets no age, stream or PTP series.
  DeviceReading c;
  c.entry = {"Rack", "127.0.0.4"};
  c.state = DeviceState::error;
  c.error_status = 503;
  // d keeps the default state; the expected map gives it no series at all, and it is counted in no
  // state of orvo_devices.
  DeviceReading d;
  d.entry = {"New", "127.0.0.5"};  // not read yet
  // receiving_device is an index into the round's devices, so both routes take device a's name and
  // address as their receiver labels.
  Route whole;
  whole.receiving_device = 0;
  whole.receiver_uuid = "r1";
  whole.receiver_label = "Mix\nin";
  whole.source = "Desk: Mix";
  whole.state = RouteState::ok;
  Route broken = whole;
  broken.receiver_uuid = "r2";
  broken.receiver_label = "Talk";
  broken.source = "Desk: 99";
  // A sender_gone route is written with state "sender gone" and value 0, while an ok route has
  // value 1.
  broken.state = RouteState::sender_gone;
  const NetworkRound round{{a, b, c, d}, {whole, broken}};

  // The second argument gives the round duration, the round count and the start time in seconds;
  // the start time is written with three decimals, as "1797523503.250".
  const std::string text = network::metrics_text(round, {0.25, 7, 1797523503.25}, now);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::vector<std::string> families;
  const auto samples = samples_of(text, families);
  // Families come in a fixed order: the device families, the route family, the device counts, then
  // the watcher's own three.
  EXPECT_EQ(families, (std::vector<std::string>{"orvo_device_up", "orvo_device_state",
                                                "orvo_device_last_answer_age_seconds", "orvo_device_streams",
                                                "orvo_device_ptp_locked", "orvo_route_ok", "orvo_devices", "orvo_watch_round_duration_seconds",
                                                "orvo_watch_rounds_total", "orvo_watch_round_start_time_seconds"}));
  const std::string sa = R"(device="Stage \"A\"",address="127.0.0.2")";
  const std::string sb = R"(device="Desk",address="127.0.0.3")";
  const std::string sc = R"(device="Rack",address="127.0.0.4")";
  // Each device gets one state series per state, 1 for its own and 0 for the other three, and
  // orvo_devices counts the devices in each state.
  const std::map<std::string, std::string> expected = {
      {"orvo_device_up{" + sa + "}", "1"},
      {"orvo_device_up{" + sb + "}", "0"},
      {"orvo_device_up{" + sc + "}", "1"},  // it answers, with an error
      {"orvo_device_state{" + sa + ",state=\"online\"}", "1"},
      {"orvo_device_state{" + sa + ",state=\"no answer\"}", "0"},
      {"orvo_device_state{" + sa + ",state=\"not a Morvek device\"}", "0"},
      {"orvo_device_state{" + sa + ",state=\"error\"}", "0"},
      {"orvo_device_state{" + sb + ",state=\"online\"}", "0"},
      {"orvo_device_state{" + sb + ",state=\"no answer\"}", "1"},
      {"orvo_device_state{" + sb + ",state=\"not a Morvek device\"}", "0"},
      {"orvo_device_state{" + sb + ",state=\"error\"}", "0"},
      {"orvo_device_state{" + sc + ",state=\"online\"}", "0"},
      {"orvo_device_state{" + sc + ",state=\"no answer\"}", "0"},
      {"orvo_device_state{" + sc + ",state=\"not a Morvek device\"}", "0"},
      {"orvo_device_state{" + sc + ",state=\"error\"}", "1"},
      {"orvo_device_last_answer_age_seconds{" + sa + "}", "1.5"},
      {"orvo_device_last_answer_age_seconds{" + sb + "}", "12"},
      {"orvo_device_streams{" + sa + ",direction=\"sender\"}", "2"},
      {"orvo_device_streams{" + sa + ",direction=\"receiver\"}", "1"},
      {"orvo_device_ptp_locked{" + sa + "}", "1"},
      {R"(orvo_route_ok{receiver_device="Stage \"A\"",receiver_address="127.0.0.2",receiver="Mix\nin",)"
       R"(receiver_uuid="r1",source="Desk: Mix",state="ok"})",
       "1"},
      {R"(orvo_route_ok{receiver_device="Stage \"A\"",receiver_address="127.0.0.2",receiver="Talk",)"
       R"(receiver_uuid="r2",source="Desk: 99",state="sender gone"})",
       "0"},
      {"orvo_devices{state=\"online\"}", "1"},
      {"orvo_devices{state=\"no answer\"}", "1"},
      {"orvo_devices{state=\"not a Morvek device\"}", "0"},
      {"orvo_devices{state=\"error\"}", "1"},
      {"orvo_watch_round_duration_seconds", "0.25"},
      {"orvo_watch_rounds_total", "7"},
      {"orvo_watch_round_start_time_seconds", "1797523503.250"},
  };
  EXPECT_EQ(samples, expected) << text;
  // HELP lines are written too, and the rounds count is typed as a counter.
  EXPECT_NE(text.find("# HELP orvo_watch_rounds_total "), std::string::npos);
  EXPECT_NE(text.find("# TYPE orvo_watch_rounds_total counter\n"), std::string::npos);

  // An empty list: the families and the watcher's own series, no device series.
  families.clear();
  const auto empty = samples_of(network::metrics_text({}, {}, now), families);
  // All 10 TYPE lines are written even with nothing to report.
  EXPECT_EQ(families.size(), 10u);
  EXPECT_EQ(empty.size(), 7u) << "four device counts and the three of the rounds";
}

// Locked when a port follows a master or is the master; any other pair is not.
TEST(WatchMetrics, PtpLocked) {
  // A port state matches regardless of case, as the lower-case "slave" shows; LISTENING,
  // UNCALIBRATED, FAULTY, DISABLED and empty strings do not lock.
  const struct {
    std::array<std::string, 2> status;
    bool locked;
  } cases[] = {
      {{"SLAVE", "PASSIVE"}, true},   {{"PASSIVE", "SLAVE"}, true}, {{"MASTER", "MASTER"}, true},
      {{"slave", "disabled"}, true},  {{"LISTENING", "PASSIVE"}, false}, {{"UNCALIBRATED", "LISTENING"}, false},
      {{"FAULTY", "DISABLED"}, false}, {{"", ""}, false},
  };
  for (const auto& c : cases) {
    DeviceReading r;
    // The state is set to online so that only the PTP pair varies between cases.
    r.state = DeviceState::online;
    r.ptp_status = c.status;
    EXPECT_EQ(network::ptp_locked(r), c.locked) << c.status[0] << " / " << c.status[1];
  }
}

}  // namespace
