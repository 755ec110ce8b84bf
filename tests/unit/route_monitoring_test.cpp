// Which route sources a watcher monitors, the events of a monitored stream from its
// counters round after round, and the metrics of monitored streams: rounds made by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "client/route_monitoring.h"
#include "client/watch_metrics.h"

using network::DeviceReading;
using network::DeviceState;
using network::Event;
using network::Json;
using network::NetworkRound;
using network::Route;
using network::RouteState;
using network::StreamSample;
using network::StreamTrack;

namespace {

// The reading is online. Each sender name s gets a record whose "username" is "Out s", and plans
// report that text as the sender label.
DeviceReading device(const std::string& name, const std::string& address, std::vector<std::string> senders = {}) {
  DeviceReading d;
  d.entry = {name, address};
  d.state = DeviceState::online;
  for (const std::string& s : senders) d.senders.push_back({s, Json{{"username", "Out " + s}}});
  return d;
}

// The receiver label is always "In " followed by the UUID. A nullopt sending index means the route
// names no listed sending device.
Route route(std::size_t receiving, const std::string& uuid, std::optional<std::size_t> sending,
            const std::string& sender, RouteState state = RouteState::ok) {
  Route r;
  r.receiving_device = receiving;
  r.receiver_uuid = uuid;
  r.receiver_label = "In " + uuid;
  r.sending_device = sending;
  r.sender_uuid = sender;
  r.state = state;
  return r;
}

// Route by route: the key of the stream it is monitored by, or "-" and the reason.
std::vector<std::string> summary(const network::MonitorPlan& plan) {
  std::vector<std::string> out;
  for (const network::RouteMonitoring& m : plan.routes) {
    // at() throws on an index past the planned streams, so a bad stream index fails the test
    // instead of reading out of bounds.
    out.push_back(m.stream ? plan.streams.at(*m.stream).key() : "- " + m.reason);
  }
  return out;
}

TEST(RouteMonitoring, PlanTakesEachSenderOnceInRouteOrderUpToTheLimit) {
  NetworkRound round;
  round.readings = {device("A", "127.0.0.2", {"s1", "s2", "s3"}), device("B", "127.0.0.3", {"t1"}),
                    device("C", "127.0.0.4")};
  round.readings[2].state = DeviceState::no_answer;  // its senders are not known at all
  round.readings[0].packet_time = "125";             // B's hardware record was not read
  round.routes = {
      route(1, "r1", 0, "s2"),                                        // A/s2
      route(1, "r2", 0, "s1", RouteState::source_changed),            // A/s1, broken but its sender is known
      route(2, "r3", 0, "s2"),                                        // A/s2 again: no further stream
      route(0, "r4", std::nullopt, "", RouteState::none),             // takes nothing
      route(0, "r5", 1, "gone", RouteState::sender_gone),             // B no longer has it
      route(0, "r6", std::nullopt, "x", RouteState::unlisted_source), // no listed device
      route(0, "r7", 1, "t1"),                                        // B/t1: the third stream
      route(1, "r8", 0, "s3"),                                        // over a limit of 3
      route(2, "r9", 0, "s1"),                                        // A/s1 again: monitored
  };
  const network::MonitorPlan plan = network::plan_monitoring(round, 3);
  // Traced with a limit of 3: r1 opens stream 0 (A/s2) and r2 opens stream 1 (A/s1). r3 joins
  // stream 0, and r7 opens stream 2 (B/t1). r8 would need a fourth stream and is refused. r9 joins
  // stream 1, because a sender that already has a stream takes no new place.
  EXPECT_EQ(summary(plan), (std::vector<std::string>{
                               "127.0.0.2/s2", "127.0.0.2/s1", "127.0.0.2/s2", "- no source", "- sender not listed",
                               "- sender not listed", "127.0.0.3/t1", "- over --max-streams", "127.0.0.2/s1"}));
  ASSERT_EQ(plan.streams.size(), 3u);
  EXPECT_EQ(plan.streams[0].device.name, "A");
  EXPECT_EQ(plan.streams[0].sender_label, "Out s2");
  EXPECT_EQ(plan.streams[0].record, (Json{{"username", "Out s2"}}));
  EXPECT_EQ(plan.streams[2].sending_device, 1u);
  // The sending device's packet time goes with each stream (for senders at packet time 0).
  EXPECT_EQ(plan.streams[0].device_packet_time_us, 125);
  EXPECT_EQ(plan.streams[1].device_packet_time_us, 125);
  // Stream 2 comes from B, whose packet_time was never set. Empty text reads as 0, as the device
  // packet time test shows.
  EXPECT_EQ(plan.streams[2].device_packet_time_us, 0);

  // The choice is stable: the same round plans the same streams; a larger limit adds the
  // fourth without moving the others.
  EXPECT_EQ(summary(network::plan_monitoring(round, 3)), summary(plan));
  // With room for 32 streams, r8's sender s3 becomes the fourth stream, at position 7 in the
  // summary.
  const auto wider = network::plan_monitoring(round, 32);
  EXPECT_EQ(wider.streams.size(), 4u);
  EXPECT_EQ(summary(wider)[7], "127.0.0.2/s3");
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(wider.streams[i].key(), plan.streams[i].key());

  // A sender that cannot be received takes no place: the next one is monitored instead.
  std::map<std::string, long long> asked;  // sender label -> the device packet time given
  // The callback gets each candidate sender's record and its device's packet time. An empty string
  // accepts the sender, and any other text is the refusal reason. Refusing s1 leaves room under
  // the limit of 3, so s3 becomes the third stream, after s2 and t1.
  const auto refusing = network::plan_monitoring(round, 3, [&](const Json& record, long long device_us) {
    asked[record["username"].get<std::string>()] = device_us;
    return record["username"] == "Out s1" ? std::string("no codec") : std::string();
  });
  // s3 is now offered, which the limit kept out before. t1 gets 0 because B's packet time was
  // never read.
  EXPECT_EQ(asked, (std::map<std::string, long long>{{"Out s1", 125}, {"Out s2", 125}, {"Out s3", 125}, {"Out t1", 0}}));
  EXPECT_EQ(summary(refusing), (std::vector<std::string>{
                                   "127.0.0.2/s2", "- cannot be received: no codec", "127.0.0.2/s2", "- no source",
                                   "- sender not listed", "- sender not listed", "127.0.0.3/t1", "127.0.0.2/s3",
                                   "- cannot be received: no codec"}));

  // Five of the nine routes are monitored: r1, r2, r3, r7 and r9. The others are named by device
  // and receiver label with their reason. Three are listed here, and r8 is only counted as "and 1
  // more".
  EXPECT_EQ(network::monitoring_text(round, plan, 3),
            "Monitoring 3 streams for 5 of 9 routes; not monitored: A 'In r4' (no source), A 'In r5' (sender not "
            "listed), A 'In r6' (sender not listed), and 1 more");
  EXPECT_EQ(network::monitoring_text(round, wider),
            "Monitoring 4 streams for 6 of 9 routes; not monitored: A 'In r4' (no source), A 'In r5' (sender not "
            "listed), A 'In r6' (sender not listed)");
  // An empty round gives zero counts and no "not monitored" part.
  EXPECT_EQ(network::monitoring_text({}, network::plan_monitoring({}, 32)), "Monitoring 0 streams for 0 of 0 routes");
}

// An event reduced to what the cases compare.
std::string reduced(const Event& e) {
  // Silence and flowing concern the whole stream and carry no path. For those events only the kind
  // and the two states appear.
  std::string out = e.kind;
  if (e.stream.contains("path")) out += " " + e.stream["path"].get<std::string>();
  return out + " " + e.was.dump() + "->" + e.is.dump();
}

// Index 0 of each counter is the primary path and index 1 the secondary, as the path names in the
// expected events show.
StreamSample sample(std::uint64_t received0, std::uint64_t lost0, std::uint64_t received1, std::uint64_t lost1,
                    bool single = false) {
  StreamSample s;
  s.single_path = single;
  s.received = {received0, received1};
  s.lost = {lost0, lost1};
  return s;
}

TEST(RouteMonitoring, DevicePacketTimeFromItsReading) {
  // Only plain non-negative decimal integers are taken. Empty text, letters, a minus sign, a
  // fraction and the eleven-digit value all give 0.
  const std::pair<std::string, long long> cases[] = {{"125", 125}, {"1000", 1000}, {"", 0},      {"abc", 0},
                                                     {"-125", 0},  {"12.5", 0},    {"99999999999", 0}};
  for (const auto& [text, expected] : cases) {
    DeviceReading d = device("A", "127.0.0.2");
    d.packet_time = text;
    EXPECT_EQ(network::device_packet_time_us(d), expected) << '"' << text << '"';
  }
}

// The counters are running totals, and events come from how they change between rounds. The values
// in a loss event are the running lost count, not the round's difference. The secondary begins at
// 50 and ends reporting 80, although round three added only 30. Loss ends in a round where packets
// arrive and the lost count stays still.
TEST(RouteMonitoring, StreamEventsRoundAfterRound) {
  const struct {
    const char* name;
    std::vector<StreamSample> rounds;       // the monitor's counters at the end of each round
    std::vector<std::vector<std::string>> events;  // per round
  } cases[] = {
      {"a clean stream gives nothing",
       {sample(1000, 0, 1000, 0), sample(2000, 0, 2000, 0), sample(3000, 0, 3000, 0)},
       {{}, {}, {}}},
      {"loss on the secondary begins, goes on, ends",
       {sample(1000, 0, 1000, 0), sample(2000, 0, 1950, 50), sample(3000, 0, 2970, 80), sample(4000, 0, 3970, 80)},
       {{},
        {R"(stream-loss-began secondary {"lost":0}->{"lost":50})"},
        {},
        {R"(stream-loss-ended secondary {"lost":80}->{"lost":0})"}}},
      {"loss on both paths at once, told path by path",
       {sample(1000, 3, 1000, 4), sample(2000, 3, 2000, 4)},
       {{R"(stream-loss-began primary {"lost":0}->{"lost":3})", R"(stream-loss-began secondary {"lost":0}->{"lost":4})"},
        {R"(stream-loss-ended primary {"lost":3}->{"lost":0})", R"(stream-loss-ended secondary {"lost":4}->{"lost":0})"}}},
      {"nothing on either path: silent once, then flowing again",
       {sample(1000, 0, 1000, 0), sample(1000, 0, 1000, 0), sample(1000, 0, 1000, 0), sample(1500, 0, 1400, 0)},
       {{}, {R"(stream-silent "flowing"->"silent")"}, {}, {R"(stream-flowing "silent"->"flowing")"}}},
      {"a stream that never arrives is silent after its first round",
       {sample(0, 0, 0, 0), sample(0, 0, 0, 0)},
       {{R"(stream-silent "flowing"->"silent")"}, {}}},
      {"one path stopped is not silence; its loss state waits for packets",
       {sample(1000, 0, 990, 10), sample(2000, 0, 990, 10), sample(3000, 0, 1990, 10)},
       {{R"(stream-loss-began secondary {"lost":0}->{"lost":10})"},
        {},
        {R"(stream-loss-ended secondary {"lost":10}->{"lost":0})"}}},
      {"a single path stream has no secondary",
       {sample(1000, 2, 1000, 2, true), sample(2000, 2, 7, 9, true)},
       {{R"(stream-loss-began primary {"lost":0}->{"lost":2})"}, {R"(stream-loss-ended primary {"lost":2}->{"lost":0})"}}},
      {"a monitor started again counts from zero",
       {sample(5000, 0, 5000, 0), sample(100, 5, 100, 0), sample(200, 5, 200, 0)},
       {{}, {R"(stream-loss-began primary {"lost":0}->{"lost":5})"}, {R"(stream-loss-ended primary {"lost":5}->{"lost":0})"}}},
  };
  // A stream is silent when neither path received anything new, and it stays silent without
  // repeating the event. A stream that receives nothing in its first round is silent at once. When
  // one path stops while the other moves, nothing is reported, and that path's loss state holds
  // until it receives again. When the received count drops below the last round's figure, counting
  // starts again from zero. That is why 100 received with 5 lost after 5000 counts as fresh loss.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.rounds.size(), c.events.size());
    // A fresh track for each case, because the track carries the previous round's counters and
    // states from one call to the next.
    StreamTrack track;
    Event base;
    base.time = "2026-12-17T16:05:03.123Z";
    base.device = {"Stage", "127.0.0.2"};
    base.stream = Json{{"uuid", "u1"}, {"label", "Mix"}};
    for (std::size_t i = 0; i < c.rounds.size(); ++i) {
      std::vector<std::string> got;
      // Each event takes its time, device and stream identity from base. Only kind, path and
      // states differ.
      for (const Event& e : network::stream_events(track, c.rounds[i], base)) {
        EXPECT_EQ(e.device, base.device);
        EXPECT_EQ(e.time, base.time);
        EXPECT_EQ(e.stream["uuid"], "u1");
        got.push_back(reduced(e));
      }
      EXPECT_EQ(got, c.events[i]) << "round " << i;
    }
  }
}

// A stream event in JSON and as a line: the stream named beside the device.
TEST(RouteMonitoring, StreamEventJsonAndText) {
  StreamTrack track;
  Event base;
  base.time = "2026-12-17T16:05:03.123Z";
  base.device = {"Stage", "127.0.0.2"};
  base.stream = Json{{"uuid", "u1"}, {"label", "Mix"}};
  // This is the first round for the track, so the secondary's 20 lost gives loss-began at once.
  const auto events = network::stream_events(track, sample(900, 0, 880, 20), base);
  ASSERT_EQ(events.size(), 1u);
  const Json j = events[0].json();
  EXPECT_EQ(j.dump(), R"({"time":"2026-12-17T16:05:03.123Z","kind":"stream-loss-began",)"
                      R"("device":{"name":"Stage","address":"127.0.0.2"},"was":{"lost":0},"is":{"lost":20},)"
                      R"("stream":{"uuid":"u1","label":"Mix","path":"secondary"}})");
  // Reading the JSON back and writing it again gives identical JSON, path member included.
  const auto back = Event::from_json(j);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->json(), j);
  EXPECT_EQ(events[0].text(), "2026-12-17T16:05:03.123Z  stream-loss-began  Stage (127.0.0.2)  sender 'Mix' "
                              "secondary: lost 0 -> lost 20");
  // The same counters again mean no new packets on either path, so the stream falls silent. The
  // secondary's loss does not end, because no packets arrived to show it.
  const auto silent = network::stream_events(track, sample(900, 0, 880, 20), base);
  ASSERT_EQ(silent.size(), 1u);
  EXPECT_EQ(silent[0].text(), "2026-12-17T16:05:03.123Z  stream-silent  Stage (127.0.0.2)  sender 'Mix': flowing -> silent");
}

std::map<std::string, std::string> samples_of(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // The split is at the last space, so label values containing spaces, such as "no source", stay
    // inside the series name.
    const std::size_t space = line.rfind(' ');
    out.emplace(line.substr(0, space), line.substr(space + 1));
  }
  return out;
}

// The figures are built by hand instead of measured. The route series show 1 for a route with an
// empty reason and 0 for one given a reason.
TEST(RouteMonitoring, MetricsOfMonitoredStreams) {
  NetworkRound round;
  round.readings = {device("A", "127.0.0.2", {"s1"}), device("B", "127.0.0.3")};
  round.routes = {route(1, "r1", 0, "s1"), route(1, "r2", std::nullopt, "", RouteState::none)};
  network::MonitoringReport report;
  report.route_reasons = {"", "no source"};
  network::MonitoredStreamFigures dual;
  dual.device = {"A", "127.0.0.2"};
  dual.sender = "Out \"1\"";
  dual.sender_uuid = "s1";
  // The figures in order are received, lost, out-of-order and jitter in seconds, matching the
  // expected series below.
  dual.paths[0] = {1000, 2, 1, 0.0000021};
  dual.paths[1] = {998, 4, 0, 0.0000035};
  dual.offset_seconds = 0.000012;
  // Each channel pair is peak then RMS in dBFS. Negative infinity is written as "-Inf".
  dual.channels = {{-6.02, -9.03}, {-std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}};
  // The single-path copy keeps the primary figures but yields no secondary path, no offset series
  // and only its first channel.
  network::MonitoredStreamFigures single = dual;
  single.sender = "Solo";
  single.sender_uuid = "s2";
  single.single_path = true;
  single.offset_seconds.reset();
  single.channels.resize(1);
  report.streams = {dual, single};

  const auto samples = samples_of(network::metrics_text(round, {}, network::Clock::now(), &report));
  // The quote inside the sender label is written escaped as \" in the label set.
  const std::string a = R"(device="A",address="127.0.0.2",sender="Out \"1\"",sender_uuid="s1")";
  const std::string s = R"(device="A",address="127.0.0.2",sender="Solo",sender_uuid="s2")";
  const std::map<std::string, std::string> expected = {
      {R"(orvo_route_monitored{receiver_device="B",receiver_address="127.0.0.3",receiver="In r1",receiver_uuid="r1",reason=""})", "1"},
      {R"(orvo_route_monitored{receiver_device="B",receiver_address="127.0.0.3",receiver="In r2",receiver_uuid="r2",reason="no source"})", "0"},
      {"orvo_monitored_streams", "2"},
      {"orvo_stream_received_packets_total{" + a + ",path=\"primary\"}", "1000"},
      {"orvo_stream_received_packets_total{" + a + ",path=\"secondary\"}", "998"},
      {"orvo_stream_received_packets_total{" + s + ",path=\"primary\"}", "1000"},
      {"orvo_stream_lost_packets_total{" + a + ",path=\"primary\"}", "2"},
      {"orvo_stream_lost_packets_total{" + a + ",path=\"secondary\"}", "4"},
      {"orvo_stream_lost_packets_total{" + s + ",path=\"primary\"}", "2"},
      {"orvo_stream_out_of_order_packets_total{" + a + ",path=\"primary\"}", "1"},
      {"orvo_stream_out_of_order_packets_total{" + a + ",path=\"secondary\"}", "0"},
      {"orvo_stream_out_of_order_packets_total{" + s + ",path=\"primary\"}", "1"},
      {"orvo_stream_jitter_seconds{" + a + ",path=\"primary\"}", "2.1e-06"},
      {"orvo_stream_jitter_seconds{" + a + ",path=\"secondary\"}", "3.5e-06"},
      {"orvo_stream_jitter_seconds{" + s + ",path=\"primary\"}", "2.1e-06"},
      {"orvo_stream_path_offset_seconds{" + a + "}", "1.2e-05"},
      {"orvo_stream_peak_dbfs{" + a + ",channel=\"1\"}", "-6.02"},
      {"orvo_stream_peak_dbfs{" + a + ",channel=\"2\"}", "-Inf"},
      {"orvo_stream_peak_dbfs{" + s + ",channel=\"1\"}", "-6.02"},
      {"orvo_stream_rms_dbfs{" + a + ",channel=\"1\"}", "-9.03"},
      {"orvo_stream_rms_dbfs{" + a + ",channel=\"2\"}", "-Inf"},
      {"orvo_stream_rms_dbfs{" + s + ",channel=\"1\"}", "-9.03"},
  };
  for (const auto& [series, value] : expected) {
    const auto it = samples.find(series);
    ASSERT_NE(it, samples.end()) << series;
    EXPECT_EQ(it->second, value) << series;
  }
  std::size_t streams = 0;
  // rfind with position 0 is a prefix test. The three route and count entries are not
  // "orvo_stream_" series, hence the subtraction.
  for (const auto& [series, value] : samples) streams += series.rfind("orvo_stream_", 0) == 0 ? 1 : 0;
  EXPECT_EQ(streams, expected.size() - 3) << "no stream series beyond these";

  // Without monitoring, none of these families.
  const std::string plain = network::metrics_text(round, {}, network::Clock::now());
  EXPECT_EQ(plain.find("orvo_stream_"), std::string::npos);
  EXPECT_EQ(plain.find("orvo_route_monitored"), std::string::npos);
}

}  // namespace
