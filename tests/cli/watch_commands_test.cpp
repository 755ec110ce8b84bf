// `orvo watch` and `orvo events`: the real binary against simulated devices, its event
// log read back with the client's reader.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/orvo_module.h"
#include "client/event_log.h"
#include "orvo_run.h"
#include "sim_process.h"

using orvo_cli_test::OrvoProcess;
using orvo_cli_test::RunOptions;
using orvo_cli_test::RunResult;
using orvo_test::SimProcess;
using orvo_test::TempDir;
using Json = nlohmann::ordered_json;
using network::Event;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Polls `condition` every 20 ms for at most `limit`.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

std::vector<Event> of_kind(const std::vector<Event>& events, const std::string& kind) {
  std::vector<Event> out;
  for (const Event& e : events) {
    if (e.kind == kind) out.push_back(e);
  }
  return out;
}

// A running `orvo watch` over the list in `dir`, its output in files there.
struct Watcher {
  std::filesystem::path dir;
  std::filesystem::path log;
  std::unique_ptr<OrvoProcess> process;

  Watcher(const std::filesystem::path& folder, int port, std::vector<std::string> extra = {}) : dir(folder) {
    log = dir / "log" / "events.jsonl";
    std::vector<std::string> args = {"--port", std::to_string(port), "--json", "watch", "--interval", "0.3",
                                     "--events", log.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    RunOptions o;
    o.cwd = dir;
    o.stdout_file = dir / "watch.out";
    o.stderr_file = dir / "watch.err";
    process = std::make_unique<OrvoProcess>(args, o);
  }
  std::vector<Event> events() const { return network::read_event_log(log); }
  std::string out() const { return orvo_cli_test::read_file(dir / "watch.out"); }
  std::string err() const { return orvo_cli_test::read_file(dir / "watch.err"); }
  // Waits until the log holds an event that `match` takes.
  bool has(const std::function<bool(const Event&)>& match) const {
    return eventually([&] {
      for (const Event& e : events()) {
        if (match(e)) return true;
      }
      return false;
    });
  }
  // Stops it with `signal`: its exit status, and how long it took to end.
  std::pair<int, std::chrono::milliseconds> stop(int signal) {
    const auto start = std::chrono::steady_clock::now();
    kill(process->pid(), signal);
    const int status = process->wait_exit(std::chrono::seconds(10));
    return {status,
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)};
  }
};

// The first round records each device once; a sender removed between rounds is a removed
// stream and a broken route; a device that stops is not answering; SIGTERM ends the watch
// at once with exit status 0, every event both in the log and on stdout.
TEST(CliWatch, EventsOfAWatchedNetwork) {
  // The sending device is slow to answer, so that the receiving device's first read ends
  // first: its route must not be counted broken, nor be told broken and whole again, for
  // a sender whose device had not been read yet.
  SimProcess sim({{"KM7140", {"delay=700:/morvek/hardware"}, ""}, {"KM7110", {}, ""}});
  auto third = std::make_unique<SimProcess>("KM7140");
  TempDir dir;
  const std::string silent = orvo_test::random_loopback_address();
  dir.write("devices.json", Json::array({{"Plexo", sim.address(0)},
                                         {"Combo", sim.address(1)},
                                         {"Third", third->address(0)},
                                         {"Gone", silent}})
                                .dump());
  const std::string mix = sim.make_sender(0, "Mix", 5004, "239.35.1");
  RunOptions o;
  o.cwd = dir.path();
  RunResult routed = orvo_cli_test::run_orvo({"--port", std::to_string(sim.port(0)), "route", "Plexo:Mix", "Combo"}, o);
  ASSERT_EQ(routed.status, 0) << routed.err;

  Watcher watch(dir.path(), sim.port(0));
  ASSERT_TRUE(watch.has([](const Event& e) { return e.device.name == "Gone"; })) << watch.err();
  // Let a few more rounds pass: an unchanged network adds nothing.
  const auto first_seen = watch.events().size();
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(watch.dir / "watch.out"); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // rounds of 0.3 s that must add nothing
  std::vector<Event> events = watch.events();
  EXPECT_EQ(events.size(), first_seen);
  ASSERT_EQ(events.size(), 4u) << watch.out();
  const char* names[] = {"Plexo", "Combo", "Third", "Gone"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(events[i].kind, "seen");
    EXPECT_EQ(events[i].device.name, names[i]);
  }
  EXPECT_EQ(events[0].is["state"], "online");
  EXPECT_EQ(events[0].is["senders"], 1);
  EXPECT_EQ(events[1].is["receivers"], 1);
  EXPECT_EQ(events[1].is["broken_routes"], 0);
  EXPECT_EQ(events[3].is, (Json{{"state", "no answer"}}));
  EXPECT_EQ(events[3].device.address, silent);

  // The sender removed: the stream is gone and the route that took it is broken.
  orvo_module::HttpSession session;
  orvo_module::orvo_remove(sim.address(0), session, mix, "senders", sim.port(0));
  ASSERT_TRUE(watch.has([](const Event& e) { return e.kind == "route-broken"; })) << watch.out();
  events = watch.events();
  const auto removed = of_kind(events, "stream-removed");
  ASSERT_EQ(removed.size(), 1u) << watch.out();
  EXPECT_EQ(removed[0].device.name, "Plexo");
  EXPECT_EQ(removed[0].was, (Json{{"direction", "sender"}, {"uuid", mix}, {"label", "Mix"}}));
  const auto broken = of_kind(events, "route-broken");
  ASSERT_EQ(broken.size(), 1u);
  EXPECT_EQ(broken[0].device.name, "Combo");
  EXPECT_EQ(broken[0].was, "ok");
  EXPECT_EQ(broken[0].is, "sender gone");
  EXPECT_EQ(broken[0].subject["receiver"], "Mix");

  // A device stops answering.
  third.reset();
  ASSERT_TRUE(watch.has([](const Event& e) { return e.kind == "device-not-answering"; })) << watch.out();
  const auto stopped = of_kind(watch.events(), "device-not-answering");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].device.name, "Third");
  EXPECT_EQ(stopped[0].was, "online");
  EXPECT_EQ(stopped[0].is, "no answer");

  const auto [status, took] = watch.stop(SIGTERM);
  EXPECT_EQ(status, 0) << watch.err();
  EXPECT_LT(took, std::chrono::milliseconds(1000));
  // Every event was printed as a JSON line, the same as the log's line.
  events = watch.events();
  std::vector<std::string> lines;
  const std::string out = watch.out();
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t end = out.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "every line ended";
    lines.push_back(out.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), events.size()) << out;
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(Json::parse(lines[i]), events[i].json());
  EXPECT_EQ(watch.err(), "");
}

// SIGINT ends a watch too, also while a device's read waits for a reply that never
// comes; text output is one line per event.
TEST(CliWatch, InterruptEndsARoundThatWaits) {
  SimProcess sim({{"KM7140", {"hang:/morvek/senders"}, ""}, {"KM7110", {}, ""}});
  TempDir dir;
  dir.write("devices.json", Json::array({{"Combo", sim.address(1)}, {"Slow", sim.address(0)}}).dump());
  const auto log = dir.path() / "events.jsonl";
  RunOptions o;
  o.cwd = dir.path();
  o.stdout_file = dir.path() / "out";
  o.stderr_file = dir.path() / "err";
  OrvoProcess watch({"--port", std::to_string(sim.port(0)), "watch", "--events", log.string()}, o);
  // Combo's read ends; the slow device's read hangs.
  auto asked = [&](std::size_t device, const std::string& path) {
    for (const auto& r : sim.requests_to(device)) {
      if (r.path == path) return true;
    }
    return false;
  };
  ASSERT_TRUE(eventually([&] { return asked(0, "/morvek/senders") && asked(1, "/morvek/output"); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // Combo's reading taken, several looks
  const auto start = std::chrono::steady_clock::now();
  kill(watch.pid(), SIGINT);
  EXPECT_EQ(watch.wait_exit(std::chrono::seconds(10)), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  // Nothing is told before every listed device's first read has ended: Combo's routes
  // could not be judged while the slow device's senders were unknown.
  EXPECT_EQ(orvo_cli_test::read_file(dir.path() / "out"), "")
      << "events told before the first round's last read ended";

  // Text lines: one "seen" line per device.
  std::filesystem::remove(log);
  dir.write("devices.json", Json::array({{"Combo", sim.address(1)}}).dump());
  OrvoProcess text({"--port", std::to_string(sim.port(0)), "watch", "--events", log.string()},
                   [&] {
                     RunOptions t = o;
                     t.stdout_file = dir.path() / "text";
                     return t;
                   }());
  ASSERT_TRUE(eventually([&] { return network::read_event_log(log).size() == 1; }));
  ASSERT_TRUE(eventually([&] { return contains(orvo_cli_test::read_file(dir.path() / "text"), "\n"); }));
  const std::string line = orvo_cli_test::read_file(dir.path() / "text");
  EXPECT_TRUE(contains(line, "  seen  Combo (" + sim.address(1) + ")  state online")) << line;
  EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  kill(text.pid(), SIGTERM);
  EXPECT_EQ(text.wait_exit(std::chrono::seconds(10)), 0);
}

// Rounds come every interval whatever the devices do. Devices that take the connection
// and never answer give their places to the others: the answering devices are read every
// round, a slow device is not asked again while its read runs, and the silent devices are
// told "no answer" as soon as their 10 s without data have passed.
TEST(CliWatch, RoundsNeverPileUp) {
  constexpr std::size_t hung = 20;  // more than the watch reads at once
  std::vector<orvo_test::SimDeviceSpec> specs(hung, orvo_test::SimDeviceSpec{"KM7110", {"hang"}, ""});
  specs.push_back({"KM7140", {"delay=1200:/morvek/hardware"}, ""});
  specs.push_back({"KM7110", {}, ""});
  SimProcess sim(specs);
  const std::size_t slow = hung, quick = hung + 1;
  Json list = Json::array();
  for (std::size_t i = 0; i < hung; ++i) list.push_back({"Silent " + std::to_string(i), sim.address(i)});
  list.push_back({"Slow", sim.address(slow)});
  list.push_back({"Quick", sim.address(quick)});
  TempDir dir;
  dir.write("devices.json", list.dump());
  const auto started = std::chrono::system_clock::now();
  Watcher watch(dir.path(), sim.port(0));  // an interval of 0.3 s
  auto reads = [&](std::size_t device) { return sim.requests_to(device, "/morvek/hardware").size(); };

  // The answering devices are read while every silent one still holds its connection.
  ASSERT_TRUE(eventually([&] { return reads(quick) >= 1 && reads(slow) >= 1; }, std::chrono::seconds(10)))
      << watch.err();
  // For three seconds: the quick device is read every round; a read of the slow one
  // (1.2 s) begins only after the one before has ended.
  const auto window_start = std::chrono::steady_clock::now();
  const std::size_t quick_before = reads(quick);
  std::size_t slow_seen = reads(slow);
  std::vector<std::chrono::steady_clock::time_point> slow_starts;
  while (std::chrono::steady_clock::now() - window_start < std::chrono::seconds(3)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::size_t n = reads(slow);
    for (; slow_seen < n; ++slow_seen) slow_starts.push_back(std::chrono::steady_clock::now());
  }
  const double window = std::chrono::duration<double>(std::chrono::steady_clock::now() - window_start).count();
  const double rounds = window / 0.3;
  const double quick_reads = static_cast<double>(reads(quick) - quick_before);
  EXPECT_GE(quick_reads, rounds - 2) << "the quick device is read every round";
  EXPECT_LE(quick_reads, rounds + 2) << "rounds come no faster than the interval";
  EXPECT_GE(slow_starts.size(), 1u) << "the slow device is read again";
  for (std::size_t i = 1; i < slow_starts.size(); ++i) {
    EXPECT_GE(slow_starts[i] - slow_starts[i - 1], std::chrono::milliseconds(1100)) << "two reads of it at once";
  }
  for (std::size_t i = 0; i < hung; ++i) EXPECT_EQ(reads(i), 1u) << "a silent device asked again during its read";

  // Each silent device is told "no answer" within the interval and its 10 s limit, and a
  // second more: seen so, once.
  auto silent_seen = [&] {
    std::vector<Event> out;
    for (const Event& e : of_kind(watch.events(), "seen")) {
      if (e.device.name.rfind("Silent ", 0) == 0 && e.is.is_object() && e.is.value("state", "") == "no answer") {
        out.push_back(e);
      }
    }
    return out;
  };
  ASSERT_TRUE(eventually([&] { return silent_seen().size() == hung; }, std::chrono::seconds(30))) << watch.out();
  for (const Event& e : silent_seen()) {
    const auto at = network::parse_event_time(e.time);
    ASSERT_TRUE(at.has_value()) << e.time;
    EXPECT_LE(*at - started, std::chrono::milliseconds(300 + 10000 + 1000)) << e.device.name;
  }
  const std::vector<Event> events = watch.events();
  EXPECT_EQ(events.size(), hung + 2) << watch.out() << "\nno change, however slow or silent";
  EXPECT_EQ(watch.stop(SIGTERM).first, 0);
}

// The device list is read again on SIGHUP, and when its file changes.
TEST(CliWatch, TheListIsReadAgain) {
  SimProcess sim({{"KM7140", {}, ""}, {"KM7110", {}, ""}});
  TempDir dir;
  const auto list = dir.path() / "devices.json";
  // Two lists of the same length, so that a rewrite in place with the old modification
  // time leaves the file looking unchanged: only the signal can make it read.
  dir.write("devices.json", Json::array({{"Alpha", sim.address(0)}}).dump());
  Watcher watch(dir.path(), sim.port(0));
  ASSERT_TRUE(watch.has([](const Event& e) { return e.device.name == "Alpha"; })) << watch.err();
  struct stat before{};
  ASSERT_EQ(stat(list.c_str(), &before), 0);
  {
    std::FILE* f = std::fopen(list.c_str(), "r+");
    ASSERT_NE(f, nullptr);
    const std::string renamed = Json::array({{"Alphb", sim.address(0)}}).dump();
    std::fwrite(renamed.data(), 1, renamed.size(), f);
    std::fclose(f);
  }
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, list.c_str(), times, 0), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // several rounds that must not see the rename
  for (const Event& e : watch.events()) EXPECT_NE(e.device.name, "Alphb") << "read without being asked";
  kill(watch.process->pid(), SIGHUP);
  ASSERT_TRUE(watch.has([](const Event& e) { return e.device.name == "Alphb"; })) << watch.out() << watch.err();

  // A changed file is read by itself.
  dir.write("devices.json", Json::array({{"Alphb", sim.address(0)}, {"Beta", sim.address(1)}}).dump());
  ASSERT_TRUE(watch.has([](const Event& e) { return e.device.name == "Beta"; })) << watch.out();
  // A list that cannot be read keeps the devices watched, and says so.
  dir.write("devices.json", "{not a list");
  ASSERT_TRUE(eventually([&] { return contains(watch.err(), "watched on"); })) << watch.err();
  EXPECT_EQ(watch.stop(SIGTERM).first, 0);
  std::size_t seen = 0, removed = 0;
  for (const Event& e : watch.events()) {
    seen += e.kind == "seen" ? 1 : 0;
    if (e.kind != "device-removed") continue;
    ++removed;
    EXPECT_EQ(e.device.name, "Alpha");
    EXPECT_EQ(e.was, (Json{{"state", "online"}}));
  }
  EXPECT_EQ(seen, 3u) << "Alpha, Alphb and Beta, each once";
  EXPECT_EQ(removed, 1u) << "Alpha, renamed Alphb, is no longer watched";
  EXPECT_EQ(watch.events().size(), 4u) << watch.out();
}

// --metrics serves the devices and routes in the Prometheus text format, which promtool
// takes: the silent device down, a route broken on purpose broken within a round or two.
TEST(CliWatch, MetricsForPrometheus) {
  // The sending device slow to answer: until it has been read, the route that takes its
  // sender is not shown (it would show as broken, matching no sender).
  SimProcess sim({{"KM7140", {"delay=700:/morvek/hardware"}, ""}, {"KM7110", {}, ""}});
  TempDir dir;
  const std::string silent = orvo_test::random_loopback_address();
  dir.write("devices.json",
            Json::array({{"Plexo", sim.address(0)}, {"Combo \"1\"", sim.address(1)}, {"Gone", silent}}).dump());
  const std::string mix = sim.make_sender(0, "Mix", 5004, "239.36.1");
  RunOptions o;
  o.cwd = dir.path();
  ASSERT_EQ(orvo_cli_test::run_orvo({"--port", std::to_string(sim.port(0)), "route", "Plexo:Mix", "Combo \"1\""}, o)
                .status,
            0);
  const std::string at = orvo_test::random_loopback_address();
  // No port given: the default one.
  Watcher watch(dir.path(), sim.port(0), {"--metrics", at});
  const std::string url = "http://" + at + ":9862/metrics";
  orvo_module::HttpSession session(orvo_module::timed_request);
  auto scrape = [&] {
    try {
      const auto reply = session.get(url);
      return reply.status == 200 ? reply.body : std::string();
    } catch (const std::exception&) {
      return std::string();  // not listening yet
    }
  };
  const std::string route_ok = "orvo_route_ok{receiver_device=\"Combo \\\"1\\\"\",receiver_address=\"" + sim.address(1) +
                               "\",receiver=\"Mix\",";
  std::string text;
  ASSERT_TRUE(eventually([&] { return contains(text = scrape(), route_ok); })) << text << watch.err();
  EXPECT_TRUE(contains(text, "orvo_device_up{device=\"Plexo\",address=\"" + sim.address(0) + "\"} 1\n")) << text;
  EXPECT_TRUE(contains(text, "orvo_device_up{device=\"Gone\",address=\"" + silent + "\"} 0\n")) << text;
  EXPECT_TRUE(contains(text, "orvo_devices{state=\"no answer\"} 1\n")) << text;
  EXPECT_TRUE(contains(text, "state=\"ok\"} 1\n")) << text;
  auto promtool = [&](const std::string& metrics) {
    RunOptions p;
    p.cwd = dir.path();
    p.program = "/usr/bin/promtool";
    p.input = metrics;
    return orvo_cli_test::run_orvo({"check", "metrics"}, p);
  };
  RunResult checked = promtool(text);
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;

  // The route broken on purpose: its series says so, with its state.
  orvo_module::HttpSession control;
  orvo_module::orvo_remove(sim.address(0), control, mix, "senders", sim.port(0));
  ASSERT_TRUE(eventually([&] { return contains(text = scrape(), "state=\"sender gone\"} 0\n"); })) << text;
  EXPECT_TRUE(contains(text, route_ok)) << text;
  checked = promtool(text);
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  // Only /metrics is served.
  EXPECT_EQ(session.get("http://" + at + ":9862/").status, 404);
  EXPECT_EQ(watch.stop(SIGTERM).first, 0);
}

// An even UDP port that other test processes are unlikely to pick.
int random_port() {
  static std::mt19937 generator{std::random_device{}()};
  return 20000 + 2 * static_cast<int>(generator() % 20000);
}

// --monitor-routes receives the senders that routes take, at most --max-streams: a sender
// that loses packets on one path and one that stops are events, their figures metrics,
// and which routes are monitored is told. The senders send to loopback unicast addresses
// (127.0.0.1 and 127.0.0.2), which every machine delivers without a multicast route.
TEST(CliWatch, MonitoredRoutes) {
  SimProcess sim({{"KM7110", {"rtp-loss=5:secondary"}, ""}, {"KM7140", {}, ""}});
  TempDir dir;
  dir.write("devices.json", Json::array({{"Combo", sim.address(0)}, {"Plexo", sim.address(1)}}).dump());
  const int port = random_port();
  const std::map<std::string, std::string> uuids = {{"Tone", sim.make_sender(0, "Tone", port, "127.0.0")},
                                                     {"Other", sim.make_sender(0, "Other", port + 4, "127.0.0")}};
  RunOptions o;
  o.cwd = dir.path();
  for (const char* sender : {"Combo:Tone", "Combo:Other"}) {
    RunResult routed = orvo_cli_test::run_orvo({"--port", std::to_string(sim.port(0)), "route", sender, "Plexo"}, o);
    ASSERT_EQ(routed.status, 0) << routed.err;
  }
  const std::string at = orvo_test::random_loopback_address() + ":9862";
  Watcher watch(dir.path(), sim.port(0), {"--monitor-routes", "--max-streams", "1", "--metrics", at});
  // Told on standard error (standard output holds the events with --json): the route
  // that comes first in the receiving device's order is monitored, the other is not.
  const std::string told = "orvo: Monitoring 1 stream for 1 of 2 routes; not monitored: Plexo '";
  ASSERT_TRUE(eventually([&] { return contains(watch.err(), told); })) << watch.err();
  const std::string err = watch.err();
  const std::string skipped = contains(err, told + "Other' (over --max-streams)\n") ? "Other" : "Tone";
  EXPECT_TRUE(contains(err, told + skipped + "' (over --max-streams)\n")) << err;
  const std::string label = skipped == "Other" ? "Tone" : "Other";
  const std::string uuid = uuids.at(label);
  auto of_monitored = [&](const Event& e, const std::string& kind) {
    return e.kind == kind && e.device.name == "Combo" && e.stream.is_object() && e.stream["uuid"] == uuid &&
           e.stream["label"] == label;
  };
  ASSERT_TRUE(watch.has([&](const Event& e) { return of_monitored(e, "stream-loss-began"); }))
      << watch.out() << watch.err();
  std::vector<Event> events = watch.events();
  const auto began = of_kind(events, "stream-loss-began");
  ASSERT_EQ(began.size(), 1u) << watch.out() << "only the monitored stream";
  EXPECT_EQ(began[0].stream["path"], "secondary") << "the primary loses nothing";
  EXPECT_EQ(began[0].was, (Json{{"lost", 0}}));
  EXPECT_GT(began[0].is["lost"].get<long long>(), 0);
  EXPECT_EQ(began[0].device.address, sim.address(0));
  EXPECT_TRUE(of_kind(events, "stream-silent").empty()) << watch.out();

  // The metrics: its packets by path, the route over the limit not monitored.
  orvo_module::HttpSession session(orvo_module::timed_request);
  auto scrape = [&] {
    try {
      const auto reply = session.get("http://" + at + "/metrics");
      return reply.status == 200 ? reply.body : std::string();
    } catch (const std::exception&) {
      return std::string();
    }
  };
  const std::string labels = "device=\"Combo\",address=\"" + sim.address(0) + "\",sender=\"" + label +
                             "\",sender_uuid=\"" + uuid + "\"";
  std::string text;
  auto value_of = [&](const std::string& series) {
    const std::size_t found = text.find(series + " ");
    return found == std::string::npos ? -1.0 : std::stod(text.substr(found + series.size() + 1));
  };
  // Scraped once the path offset is known and the primary has counted its packets for a while.
  ASSERT_TRUE(eventually([&] {
    text = scrape();
    return contains(text, "orvo_stream_path_offset_seconds{" + labels + "}") &&
           value_of("orvo_stream_received_packets_total{" + labels + ",path=\"primary\"}") > 100;
  })) << text;
  EXPECT_GT(value_of("orvo_stream_received_packets_total{" + labels + ",path=\"primary\"}"), 100) << text;
  EXPECT_EQ(value_of("orvo_stream_lost_packets_total{" + labels + ",path=\"primary\"}"), 0) << text;
  EXPECT_GT(value_of("orvo_stream_lost_packets_total{" + labels + ",path=\"secondary\"}"), 0) << text;
  EXPECT_NEAR(value_of("orvo_stream_peak_dbfs{" + labels + ",channel=\"1\"}"), -6.0, 0.5) << text;
  EXPECT_NEAR(value_of("orvo_stream_peak_dbfs{" + labels + ",channel=\"2\"}"), -12.0, 0.5) << text;
  EXPECT_TRUE(contains(text, "receiver=\"" + skipped + "\",receiver_uuid=")) << text;
  EXPECT_TRUE(contains(text, "reason=\"over --max-streams\"} 0\n")) << text;
  EXPECT_TRUE(contains(text, "reason=\"\"} 1\n")) << text;
  EXPECT_TRUE(contains(text, "orvo_monitored_streams 1\n")) << text;
  EXPECT_EQ(text.find("sender=\"" + skipped + "\""), std::string::npos) << "over the limit: not received";
  RunOptions p;
  p.cwd = dir.path();
  p.program = "/usr/bin/promtool";
  p.input = text;
  RunResult checked = orvo_cli_test::run_orvo({"check", "metrics"}, p);
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;

  // The sender stops: silent; it sends again: flowing.
  sim.patch_state("/senders/" + uuid + "/enabled", false);
  ASSERT_TRUE(watch.has([&](const Event& e) { return of_monitored(e, "stream-silent"); })) << watch.out();
  sim.patch_state("/senders/" + uuid + "/enabled", true);
  ASSERT_TRUE(watch.has([&](const Event& e) { return of_monitored(e, "stream-flowing"); })) << watch.out();
  events = watch.events();
  const auto silent = of_kind(events, "stream-silent");
  ASSERT_EQ(silent.size(), 1u) << watch.out();
  EXPECT_EQ(silent[0].was, "flowing");
  EXPECT_EQ(silent[0].is, "silent");
  EXPECT_FALSE(silent[0].stream.contains("path"));

  const auto [status, took] = watch.stop(SIGTERM);
  EXPECT_EQ(status, 0) << watch.err();
  EXPECT_LT(took, std::chrono::milliseconds(1000));
}

// Wrong usage is exit status 2, a log that cannot be written exit status 1; neither reads
// a device.
TEST(CliWatch, RefusalsAtTheStart) {
  SimProcess sim("KM7140");
  TempDir dir;
  dir.write("devices.json", Json::array({{"Alpha", sim.address(0)}}).dump());
  const std::string file = dir.write("plain", "x");
  RunOptions o;
  o.cwd = dir.path();
  o.limit = std::chrono::seconds(20);
  // An address that another program listens on.
  const std::string busy = orvo_test::random_loopback_address();
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  inet_pton(AF_INET, busy.c_str(), &bound.sin_addr);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t size = sizeof bound;
  getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &size);
  const std::string taken = busy + ":" + std::to_string(ntohs(bound.sin_port));
  const struct {
    std::vector<std::string> args;
    int status;
    std::string says;
  } cases[] = {
      {{"watch", "--interval", "0"}, 2, "--interval"},
      {{"watch", "--interval", "soon"}, 2, "--interval"},
      {{"watch", "--bogus"}, 2, "--bogus"},
      {{"watch", "--events", file + "/events.jsonl"}, 1, file + "/events.jsonl"},
      {{"watch", "--events", dir.path().string()}, 1, "cannot be written"},
      {{"--devices", (dir.path() / "missing.json").string(), "watch", "--events", (dir.path() / "e").string()},
       2,
       "missing.json"},
      {{"watch", "--metrics", "nowhere:80", "--events", (dir.path() / "e").string()}, 2, "--metrics"},
      {{"watch", "--metrics", "127.0.0.1:99999", "--events", (dir.path() / "e").string()}, 2, "--metrics"},
      {{"watch", "--metrics", taken, "--events", (dir.path() / "e").string()}, 1, "cannot serve metrics on " + taken},
      {{"watch", "--monitor-routes", "--max-streams", "0"}, 2, "--max-streams"},
      {{"watch", "--monitor-routes", "--monitor-interface", "no-such-interface", "--events", (dir.path() / "e").string()},
       2,
       "no-such-interface"},
      {{"events", "--kind", "nonsense", "--events", (dir.path() / "e").string()}, 2, "seen, device-answering"},
      {{"events", "--since", "yesterday", "--events", (dir.path() / "e").string()}, 2, "--since"},
      {{"events", "--events", (dir.path() / "none.jsonl").string()}, 1, "none.jsonl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args.back());
    RunResult r = orvo_cli_test::run_orvo(c.args, o);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(contains(r.err, c.says)) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(sim.requests_to(0).empty()) << "no device was read";
  close(listener);
}

// `orvo events` reads the log and its rotated files oldest first, and its filters choose.
TEST(CliEvents, FiltersAndFollow) {
  TempDir dir;
  const auto log = dir.path() / "events.jsonl";
  const auto now = std::chrono::system_clock::now();
  auto event = [&](int n, const std::string& kind, const std::string& device, std::chrono::minutes ago) {
    Event e;
    e.time = network::event_time(now - ago);
    e.kind = kind;
    e.device = {device, device == "Plexo" ? "127.0.0.2" : "127.0.0.3"};
    e.is = n;
    return e;
  };
  const std::size_t line = event(0, "device-not-answering", "Plexo", std::chrono::minutes(0)).json().dump().size() + 1;
  {
    network::EventLog writer(log, 2 * line + 2);  // rotated after two events of this size
    writer.append(event(0, "seen", "Plexo", std::chrono::minutes(300)));
    writer.append(event(1, "seen", "Combo", std::chrono::minutes(300)));
    writer.append(event(2, "route-broken", "Combo", std::chrono::minutes(180)));
    writer.append(event(3, "device-not-answering", "Plexo", std::chrono::minutes(90)));
    writer.append(event(4, "route-whole", "Combo", std::chrono::minutes(30)));
  }
  ASSERT_EQ(network::event_log_files(log).size(), 3u) << "the events lie in three files";
  {
    std::FILE* f = std::fopen(log.c_str(), "a");
    std::fputs("{\"time\":\"2026-", f);  // a torn last line
    std::fclose(f);
  }
  RunOptions o;
  o.cwd = dir.path();
  const std::string since = network::event_time(now - std::chrono::minutes(100));
  const struct {
    std::vector<std::string> options;
    std::vector<int> expected;
  } cases[] = {
      {{}, {0, 1, 2, 3, 4}},
      {{"--device", "Plexo"}, {0, 3}},
      {{"--device", "127.0.0.3"}, {1, 2, 4}},
      {{"--device", "Plexo", "--device", "Combo"}, {0, 1, 2, 3, 4}},
      {{"--device", "Nobody"}, {}},
      {{"--kind", "seen"}, {0, 1}},
      {{"--kind", "route-broken", "--kind", "route-whole"}, {2, 4}},
      {{"--since", "2h"}, {3, 4}},
      {{"--since", "1h"}, {4}},
      {{"--since", "3h30m"}, {2, 3, 4}},
      {{"--since", since}, {3, 4}},
      {{"--since", "4h", "--device", "Combo", "--kind", "route-broken"}, {2}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--json", "events", "--events", log.string()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    SCOPED_TRACE(::testing::PrintToString(c.options));
    RunResult r = orvo_cli_test::run_orvo(args, o);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<int> got;
    for (const Event& e : network::parse_event_lines(r.out)) got.push_back(e.is.get<int>());
    EXPECT_EQ(got, c.expected) << r.out;
    EXPECT_EQ(r.err, "");
  }
  // Text: one line per event, as orvo watch prints it.
  RunResult text = orvo_cli_test::run_orvo({"events", "--events", log.string(), "--kind", "route-broken"}, o);
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, event(2, "route-broken", "Combo", std::chrono::minutes(180)).text() + "\n");
  // The default log lies below $XDG_STATE_HOME.
  const auto state = dir.path() / "state";
  std::filesystem::create_directories(state / "orvo");
  std::filesystem::copy_file(log, state / "orvo" / "events.jsonl");
  RunOptions in_state = o;
  in_state.env["XDG_STATE_HOME"] = state.string();
  RunResult by_default = orvo_cli_test::run_orvo({"--json", "events"}, in_state);
  ASSERT_EQ(by_default.status, 0) << by_default.err;
  EXPECT_EQ(network::parse_event_lines(by_default.out).size(), 1u) << "only the current file was copied";

  // --follow: what is there, then what is written, also across a rotation, until SIGINT.
  RunOptions f = o;
  f.stdout_file = dir.path() / "followed";
  f.stderr_file = dir.path() / "followed.err";
  OrvoProcess follow({"--json", "events", "--follow", "--kind", "route-whole", "--kind", "seen", "--events",
                      log.string()},
                     f);
  auto followed = [&] {
    std::vector<int> got;
    for (const Event& e : network::parse_event_lines(orvo_cli_test::read_file(f.stdout_file))) {
      got.push_back(e.is.get<int>());
    }
    return got;
  };
  ASSERT_TRUE(eventually([&] { return followed() == std::vector<int>{0, 1, 4}; }))
      << orvo_cli_test::read_file(f.stderr_file);
  network::EventLog writer(log, 2 * line + 2);
  writer.append(event(5, "route-whole", "Combo", std::chrono::minutes(0)));  // ends the torn line first
  ASSERT_TRUE(eventually([&] { return followed() == std::vector<int>{0, 1, 4, 5}; }))
      << orvo_cli_test::read_file(f.stdout_file);
  writer.append(event(6, "route-broken", "Combo", std::chrono::minutes(0)));  // not of the kinds; rotates
  writer.append(event(7, "route-whole", "Plexo", std::chrono::minutes(0)));
  ASSERT_NE(std::filesystem::file_size(log.string() + ".1"), 0u);
  EXPECT_EQ(network::parse_event_lines(orvo_cli_test::read_file(log)).front().is, 6) << "rotated before 6";
  ASSERT_TRUE(eventually([&] { return followed() == std::vector<int>{0, 1, 4, 5, 7}; }))
      << orvo_cli_test::read_file(f.stdout_file);
  kill(follow.pid(), SIGINT);
  EXPECT_EQ(follow.wait_exit(std::chrono::seconds(2)), 0);
}

}  // namespace
