// Reading many devices at once, making a route between two of them, and finding devices
// in an address range, against simulated devices on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "api/orvo_module.h"
#include "client/network.h"
#include "sim_process.h"

namespace om = orvo_module;
using network::DeviceState;
using network::Json;
using network::RouteState;
using orvo_test::SimDeviceSpec;
using orvo_test::SimProcess;
using Clock = std::chrono::steady_clock;

namespace {

// Polls `done` every 20 ms until it holds or `limit` has passed.
template <class F>
bool wait_for(F done, std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A receiver record referring to `uuid` on the device of `host`.
Json reference_receiver(const std::string& label, const std::string& host, const std::string& uuid, int width) {
  Json ports = Json::array();
  for (int i = 0; i < width; ++i) ports.push_back(Json::array());
  return Json{{"nics", {5, 6}}, {"locked", false}, {"username", label}, {"ports", ports}, {"samplerate", 48000},
              {"linkoffset", 2000}, {"enabled", true},
              {"sender", {{"protocol", "morvek_hca"}, {"hostname", host}, {"url", "/morvek/senders/" + uuid}}}};
}

TEST(NetworkReading, ReadsADeviceAndMakesARouteToIt) {
  SimProcess sim({{"KM7140", {}, ""}, {"TolvaX Combo", {}, ""}, {"TolvaX Core", {}, ""}});
  const std::string mix = sim.make_sender(0, "Mix", 5004, "239.30.1");
  om::HttpSession session(om::timed_request);
  const DeviceEntry plexo{"Plexo", sim.address(0)}, combo{"Combo", sim.address(1)}, core{"Core", sim.address(2)};

  network::DeviceReading source = network::read_device(plexo, session, sim.port(0));
  EXPECT_EQ(source.state, DeviceState::online) << source.problem;
  EXPECT_EQ(source.problem, "");
  EXPECT_EQ(source.model, "KM7140");
  EXPECT_EQ(source.type, "Plexo I/O");
  EXPECT_EQ(source.host_name, om::hostname_from_record(sim.state(0)["morvek"]["hardware"]));
  EXPECT_EQ(source.clock, "SLAVE / PASSIVE") << "the pair as the status bar shows it";
  EXPECT_EQ(source.master, sim.state(0)["morvek"]["sync"]["ptp"]["gmid"].get<std::string>());
  EXPECT_EQ(source.domain, 0);
  ASSERT_EQ(source.senders.size(), 1u);
  EXPECT_EQ(source.senders[0].uuid, mix);
  EXPECT_TRUE(source.receivers.empty());
  EXPECT_TRUE(source.last_answer.has_value());

  network::DeviceReading target = network::read_device(combo, session, sim.port(1));
  ASSERT_EQ(target.state, DeviceState::online) << target.problem;
  const network::RouteDefaults defaults = network::route_defaults(target, source.senders[0]);
  EXPECT_EQ(defaults.label, "Mix");
  EXPECT_EQ(defaults.width, 2);
  EXPECT_EQ(defaults.start_port, 1);
  EXPECT_EQ(defaults.link_offset, 20000) << "the Combo I/O's packet time is 1000";

  network::RouteRequest request;
  request.receiving = combo;
  request.sending = plexo;
  request.sender_uuid = mix;
  request.label = defaults.label;
  request.width = defaults.width;
  request.start_port = defaults.start_port;
  request.link_offset = defaults.link_offset;
  const network::RouteOutcome made = network::create_route(request, session, sim.port(1));
  ASSERT_TRUE(made.created) << made.message;
  EXPECT_EQ(made.message.rfind("Destination stream created: " + sim.base_url(1) + "/morvek/receivers/", 0), 0u);
  const auto puts = [&] {
    std::vector<orvo_test::LoggedRequest> out;
    for (const auto& r : sim.requests_to(1, "/morvek/receivers/")) {
      if (r.method == "PUT") out.push_back(r);
    }
    return out;
  }();
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].body, "{\"nics\": [5, 6], \"locked\": false, \"username\": \"Mix\", \"ports\": [[1], [2]], "
                          "\"samplerate\": 48000, \"linkoffset\": 20000, \"enabled\": true, \"sender\": "
                          "{\"protocol\": \"morvek_hca\", \"hostname\": \"" +
                              source.host_name + "\", \"url\": \"/morvek/senders/" + mix + "\"}, \"ssm\": false}");
  EXPECT_EQ(Json::parse(puts[0].body), made.body);

  // The next route from the same sender takes the next free ports and a new label.
  target = network::read_device(combo, session, sim.port(1));
  const network::RouteDefaults again = network::route_defaults(target, source.senders[0]);
  EXPECT_EQ(again.label, "Mix 2");
  EXPECT_EQ(again.start_port, 3);

  // A core takes no port numbers; a route to the sending device itself is refused.
  request.receiving = core;
  request.start_port.reset();
  request.link_offset = 2000;
  const network::RoutePlan plan = network::plan_route(request, session, sim.port(2));
  ASSERT_FALSE(plan.refusal) << *plan.refusal;
  EXPECT_EQ(plan.body["ports"], Json::parse("[[], []]"));
  EXPECT_EQ(plan.body["nics"], Json::parse("[5, 6]"));
  request.receiving = plexo;
  EXPECT_EQ(network::create_route(request, session, sim.port(0)).message, "Cannot use a source from the same device!");

  // The route is ok until its sender is removed and made again.
  auto readings = [&] {
    return std::vector<network::DeviceReading>{network::read_device(plexo, session, sim.port(0)),
                                               network::read_device(combo, session, sim.port(1))};
  };
  auto routes = network::match_routes(readings());
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0].state, RouteState::ok);
  EXPECT_EQ(routes[0].source, "Plexo: Mix");
  om::orvo_remove(sim.address(0), session, mix, "senders", sim.port(0));
  sim.make_sender(0, "Mix", 5004, "239.30.1");
  routes = network::match_routes(readings());
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0].state, RouteState::sender_gone);
}

TEST(NetworkReading, BadRepliesAreNamedInTheirRow) {
  orvo_test::TempDir files;
  const std::string garbage = files.write("garbage", "{\"a\": [1, 2");
  const std::string no_model = files.write("no-model", "{\"hello\": \"world\"}");
  // A record beyond what a read takes from one device: 16 reads in flight must not hold
  // 16 replies of the size a single session allows.
  const std::string huge = files.write("huge", "[\"" + std::string(network::NetworkReader::reply_limit, 'x') + "\"]");
  SimProcess sim({{"KM7110", {"reply=" + garbage + ":/morvek/receivers"}, ""},
                  {"KM7110", {"html"}, ""},
                  {"KM7110", {"reply=" + no_model + ":/morvek/hardware"}, ""},
                  {"KM7110", {"status=503:/morvek/senders"}, ""},
                  {"KM7110", {}, ""},
                  {"KM7110", {}, ""},
                  {"KM7110", {"reply=" + huge + ":/morvek/senders"}, ""}});
  // Thousands of receivers on one device, a receiver whose sender has an unknown shape,
  // a reference to its own sender, and a host name that another device reports too.
  Json state = sim.state(4);
  Json& tree = state["morvek"];
  const std::string host = om::hostname_from_record(tree["hardware"]);
  tree["senders"] = Json{{"aaaaaaaa-0000-4000-8000-000000000001",
                          {{"username", "Own"}, {"ports", {1, 2}}, {"transportips", {"239.40.0.1", "239.40.0.2"}},
                           {"udpports", {5004, 5006}}}}};
  Json receivers = Json::object();
  receivers["odd"] = Json{{"username", "Odd"}, {"ports", Json::array()}, {"sender", {{"shape", "unknown"}}}};
  receivers["own"] = reference_receiver("Own", host, "aaaaaaaa-0000-4000-8000-000000000001", 2);
  for (int i = 0; i < 3000; ++i) {
    receivers["r" + std::to_string(i)] = reference_receiver("R" + std::to_string(i), "nowhere.local",
                                                            "bbbbbbbb-0000-4000-8000-000000000001", 2);
  }
  tree["receivers"] = receivers;
  sim.set_state(state, 4);
  sim.patch_state("/hardware/hid", tree["hardware"]["hid"], 5);
  sim.patch_state("/hardware/slot", tree["hardware"]["slot"], 5);

  network::NetworkReader reader;
  DeviceList list;
  for (std::size_t i = 0; i < sim.device_count(); ++i) list.push_back({"d" + std::to_string(i), sim.address(i)});
  list.push_back({"not an address", "300.1.2.3"});
  reader.set_devices(list);
  reader.read_all();
  ASSERT_TRUE(reader.wait_idle(std::chrono::milliseconds(30000)));
  const auto rows = reader.snapshot();
  ASSERT_EQ(rows.size(), list.size());
  // Receivers that are not JSON: the device cannot be shown online with its streams.
  EXPECT_EQ(rows[0].state, DeviceState::not_morvek);
  EXPECT_EQ(rows[0].problem, "receivers: not JSON");
  EXPECT_EQ(rows[0].failure, "GET /morvek/receivers: not JSON");
  EXPECT_EQ(rows[0].clock, "SLAVE / PASSIVE") << "the other records are still read";
  EXPECT_EQ(rows[1].state, DeviceState::not_morvek) << rows[1].problem;
  EXPECT_EQ(rows[2].state, DeviceState::not_morvek);
  EXPECT_EQ(rows[2].problem, "hardware: no model");
  EXPECT_EQ(rows[3].state, DeviceState::error);
  EXPECT_EQ(network::state_text(rows[3]), "error 503");
  EXPECT_EQ(rows[4].state, DeviceState::online) << rows[4].problem;
  EXPECT_EQ(rows[4].receivers.size(), 3002u);
  EXPECT_EQ(rows[5].host_name, rows[4].host_name);
  EXPECT_EQ(rows[6].state, DeviceState::not_morvek);
  EXPECT_NE(rows[6].problem.find("senders: "), std::string::npos) << rows[6].problem;
  EXPECT_NE(rows[6].problem.find("reply larger than 8388608 bytes"), std::string::npos) << rows[6].problem;
  EXPECT_EQ(rows[7].state, DeviceState::no_answer);
  EXPECT_EQ(rows[7].problem, "not an IPv4 address");

  const auto routes = network::match_routes(rows);
  ASSERT_EQ(routes.size(), 3002u);
  const network::Route* odd = nullptr;
  const network::Route* own = nullptr;
  for (const auto& r : routes) {
    if (r.receiver_uuid == "odd") odd = &r;
    if (r.receiver_uuid == "own") own = &r;
  }
  ASSERT_TRUE(odd && own);
  EXPECT_EQ(odd->source, "unreadable");
  EXPECT_NE(odd->problem, "");
  EXPECT_EQ(own->state, RouteState::ok);
  EXPECT_NE(own->problem.find("own device"), std::string::npos) << own->problem;
  EXPECT_NE(own->problem.find("2 listed devices"), std::string::npos) << own->problem;
}

TEST(NetworkReader, BoundedNeverTwiceAndStopsAtOnce) {
  // Five devices that take every request and never answer, and one that answers.
  std::vector<SimDeviceSpec> specs(5, SimDeviceSpec{"KM7110", {"hang"}, ""});
  specs.push_back({"KM7140", {}, ""});
  SimProcess sim(specs);
  DeviceList list;
  for (std::size_t i = 0; i < sim.device_count(); ++i) list.push_back({"d" + std::to_string(i), sim.address(i)});

  // Two places and room for one stalled read: d0 and d1 take the places, d0 stalls into
  // the lane and d2 takes its place; d1 and d2 stall too but find no room, and keep theirs.
  network::NetworkReader reader(2, sim.port(0), 1);
  reader.set_devices(list);
  const auto before = reader.generation();
  reader.read_all();
  auto asked = [&] {
    std::size_t n = 0;
    for (std::size_t i = 0; i < 5; ++i) n += sim.requests_to(i).size();
    return n;
  };
  ASSERT_TRUE(wait_for([&] {
    const auto lanes = reader.lanes();
    return asked() == 3 && lanes.placed == 2 && lanes.stalled == 1;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // two more turns of the stall limit
  EXPECT_EQ(asked(), 3u) << "two places and one stalled read at most";
  EXPECT_EQ(reader.lanes().waiting, 3u);
  for (const auto& r : reader.snapshot()) EXPECT_TRUE(r.reading) << "read or waiting: " << r.entry.name;

  // A new round asks nobody again.
  reader.read_all();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(asked(), 3u);

  // Removing the stalled device and one with a place frees both at once: d3 takes the
  // place, stalls into the lane, and d4 takes its place.
  DeviceList rest(list.begin() + 2, list.end());
  reader.set_devices(rest);
  EXPECT_EQ(reader.snapshot().size(), rest.size()) << "the list change shows at once";
  EXPECT_GT(reader.generation(), before);
  ASSERT_TRUE(wait_for([&] { return asked() == 5; }));

  // Stopping with three reads hanging ends them within a second and joins every worker.
  const auto started = Clock::now();
  reader.stop();
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(1));
  for (const auto& r : reader.snapshot()) EXPECT_FALSE(r.reading);
}

// Devices that take the connection and never answer do not hold the places of those
// that answer: a read with no data for stall_after gives its place away, and a device
// that did not answer last time is read in the stalled lane from the start.
TEST(NetworkReader, SilentDevicesGiveTheirPlacesAway) {
  constexpr std::size_t hung = 20, answering = 5;
  std::vector<SimDeviceSpec> specs(hung, SimDeviceSpec{"KM7110", {"hang"}, ""});
  for (std::size_t i = 0; i < answering; ++i) specs.push_back({"KM7140", {}, ""});
  SimProcess sim(specs);
  DeviceList list;  // the silent devices first, so that they take every place
  for (std::size_t i = 0; i < sim.device_count(); ++i) list.push_back({"d" + std::to_string(i), sim.address(i)});
  network::NetworkReader reader(4, sim.port(0));
  reader.set_devices(list);
  auto answering_online = [&] {
    const auto rows = reader.snapshot();
    return std::all_of(rows.begin() + hung, rows.end(),
                       [](const network::DeviceReading& r) { return r.state == DeviceState::online; });
  };
  auto hung_asked = [&] {
    std::size_t n = 0;
    for (std::size_t i = 0; i < hung; ++i) n += sim.requests_to(i, "/morvek/hardware").size();
    return n;
  };

  // First round: nothing is known of any device. Four silent devices take the places and
  // give them up after stall_after, wave after wave: the answering devices wait five
  // such turns, not the silent ones' 10 s limit.
  const auto start = Clock::now();
  reader.read_all();
  ASSERT_TRUE(wait_for(answering_online, std::chrono::seconds(30)));
  const auto first_round = Clock::now() - start;
  EXPECT_LT(first_round, std::chrono::seconds(8)) << "the answering devices waited for the silent ones' limit";
  // The last silent devices still give their places up.
  EXPECT_TRUE(wait_for([&] {
    const auto lanes = reader.lanes();
    return lanes.stalled == hung && lanes.placed == 0;
  }, std::chrono::seconds(5)));
  EXPECT_EQ(hung_asked(), hung);
  // 10 s without data end the silent reads: no answer.
  ASSERT_TRUE(reader.wait_idle(std::chrono::seconds(60)));
  for (std::size_t i = 0; i < hung; ++i) EXPECT_EQ(reader.snapshot()[i].state, DeviceState::no_answer) << i;

  // Second round: the silent devices go to the stalled lane from the start; the answering
  // ones have every place and are read at once.
  std::vector<std::size_t> reads_before(answering);
  for (std::size_t i = 0; i < answering; ++i) reads_before[i] = sim.requests_to(hung + i, "/morvek/output").size();
  const std::size_t hung_before = hung_asked();
  const auto second = Clock::now();
  reader.read_all();
  ASSERT_TRUE(wait_for([&] {
    for (std::size_t i = 0; i < answering; ++i) {
      if (sim.requests_to(hung + i, "/morvek/output").size() == reads_before[i]) return false;
    }
    return true;
  }, std::chrono::seconds(10)));
  EXPECT_LT(Clock::now() - second, std::chrono::seconds(1)) << "answering devices read within a second";
  ASSERT_TRUE(wait_for([&] { return hung_asked() == hung_before + hung; }));
  // (An answering read slow enough to be moved to the stalled lane, as under a sanitizer
  // on a busy machine, soon leaves it.)
  EXPECT_TRUE(wait_for([&] {
    const auto lanes = reader.lanes();
    return lanes.placed == 0 && lanes.stalled == hung;
  })) << "a silent device takes no place";
  const auto stopped = Clock::now();
  reader.stop();
  EXPECT_LT(Clock::now() - stopped, std::chrono::seconds(1));
}

TEST(NetworkReader, RoundsRepeatAndSilenceBecomesNoAnswer) {
  SimProcess sim({{"KM7140", {}, ""}, {"KM7110", {"hang:/morvek/sync"}, ""}});
  // An address on which nothing listens.
  const std::string nobody = orvo_test::random_loopback_address();
  network::NetworkReader reader(16, sim.port(0));
  reader.set_devices({{"a", sim.address(0)}, {"silent", sim.address(1)}, {"nobody", nobody}});
  reader.read_all();
  ASSERT_TRUE(wait_for([&] {
    const auto rows = reader.snapshot();
    return rows[0].state == DeviceState::online && rows[2].state == DeviceState::no_answer;
  }));
  EXPECT_TRUE(reader.snapshot()[1].reading);
  // The silent device shows "no answer" after the 10 s without data, keeping its type.
  ASSERT_TRUE(wait_for([&] { return reader.snapshot()[1].state == DeviceState::no_answer; },
                       std::chrono::milliseconds(40000)));
  const auto silent = reader.snapshot()[1];
  EXPECT_EQ(silent.type, "Tolva-X Combo I/O");
  EXPECT_NE(silent.problem.find("PTP"), std::string::npos) << silent.problem;
  EXPECT_FALSE(silent.last_answer.has_value());

  // A window's copy, brought up to date after each change, matches a fresh snapshot:
  // through rounds, and through a list change that moves and removes devices.
  std::vector<network::DeviceReading> copy;
  std::vector<std::uint64_t> stamps;
  auto matches_snapshot = [&] {
    reader.update(copy, stamps);
    const auto rows = reader.snapshot();
    if (copy.size() != rows.size()) return testing::AssertionFailure() << copy.size() << " rows, not " << rows.size();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto& a = copy[i];
      const auto& b = rows[i];
      if (!(a.entry == b.entry) || a.state != b.state || a.reading != b.reading || a.problem != b.problem ||
          a.senders.size() != b.senders.size() || a.last_answer != b.last_answer) {
        return testing::AssertionFailure() << "row " << i << " (" << b.entry.name << ") differs";
      }
    }
    return testing::AssertionSuccess();
  };
  EXPECT_TRUE(matches_snapshot());
  sim.make_sender(0, "New");
  const std::size_t first = sim.requests_to(0, "/morvek/hardware").size();
  reader.read_all();
  EXPECT_TRUE(matches_snapshot()) << "while the round runs";
  ASSERT_TRUE(reader.wait_idle(std::chrono::milliseconds(30000)));
  EXPECT_EQ(sim.requests_to(0, "/morvek/hardware").size(), first + 1);
  EXPECT_TRUE(matches_snapshot()) << "after the round";
  EXPECT_EQ(copy[0].senders.size(), 1u);
  reader.set_devices({{"nobody", nobody}, {"a", sim.address(0)}});
  EXPECT_TRUE(matches_snapshot()) << "after the list changed";
  EXPECT_EQ(copy[1].entry.name, "a");
  EXPECT_EQ(copy[1].senders.size(), 1u);

  // A round that finds what the one before found copies nothing; the time of the last
  // answer still follows.
  const auto answered = copy[1].last_answer;
  reader.read_all();
  ASSERT_TRUE(reader.wait_idle(std::chrono::milliseconds(30000)));
  EXPECT_EQ(reader.update(copy, stamps), 0u);
  EXPECT_TRUE(matches_snapshot()) << "after a round without a change";
  EXPECT_GT(copy[1].last_answer, answered);
  // A change is copied.
  sim.make_sender(0, "Newer");
  reader.read_all();
  ASSERT_TRUE(reader.wait_idle(std::chrono::milliseconds(30000)));
  EXPECT_EQ(reader.update(copy, stamps), 1u);
  EXPECT_EQ(copy[1].senders.size(), 2u);
}

// A listening socket that never accepts: its connection attempts complete into the
// queue, and nothing ever answers.
// A TCP socket listening on `address`:`port`, or -1.
int listening_socket(const std::string& address, int port, int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct SilentListener {
  int fd = -1;
  explicit SilentListener(const std::string& address, int port) : fd(listening_socket(address, port, 16)) {}
  ~SilentListener() {
    if (fd >= 0) ::close(fd);
  }
};

// Accepts every connection and never answers, counting the connections open at once: the
// probes a scan has in flight against it.
struct HoldingListener {
  int fd = -1;
  std::atomic<int> open{0};
  std::atomic<int> most{0};
  std::atomic<bool> ending{false};
  std::thread thread;
  HoldingListener(const std::string& address, int port) : fd(listening_socket(address, port, 512)) {
    if (fd >= 0) thread = std::thread([this] { serve(); });
  }
  void serve() {
    std::vector<pollfd> fds{{fd, POLLIN, 0}};
    while (!ending.load()) {
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (std::size_t i = fds.size(); i-- > 1;) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buffer[4096];
        if (::recv(fds[i].fd, buffer, sizeof buffer, 0) > 0) continue;  // the request: never answered
        ::close(fds[i].fd);
        fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
        --open;
      }
      if (fds[0].revents & POLLIN) {
        const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          fds.push_back({c, POLLIN, 0});
          most = std::max(most.load(), ++open);
        }
      }
    }
    for (std::size_t i = 1; i < fds.size(); ++i) ::close(fds[i].fd);
  }
  ~HoldingListener() {
    ending = true;
    if (thread.joinable()) thread.join();
    if (fd >= 0) ::close(fd);
  }
};

TEST(NetworkScan, KeepsAtMost64ProbesInFlight) {
  // 300 addresses that all take the connection and never answer: the scan holds 64 of them
  // open at once, never more, and a stop ends it.
  std::mt19937 rng(std::random_device{}());
  const std::string address = "127." + std::to_string(16 + rng() % 200) + "." + std::to_string(rng() % 256) + "." +
                              std::to_string(1 + rng() % 250);
  const int port = 20000 + static_cast<int>(rng() % 20000);
  HoldingListener holder(address, port);
  ASSERT_GE(holder.fd, 0);
  std::atomic<bool> stop{false};
  std::thread scanning([&] { network::scan(std::vector<std::string>(300, address), {}, stop, {}, port); });
  // Every worker's probe is open once 64 are; a scan without its cap would pass that at once.
  const bool reached = wait_for([&] { return holder.open.load() >= 64; }, std::chrono::milliseconds(15000));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // room for more than the cap to show
  stop = true;
  scanning.join();
  EXPECT_TRUE(reached) << "at most " << holder.most.load() << " probes in flight";
  EXPECT_EQ(holder.most.load(), 64);
}

TEST(NetworkScan, FindsTheMorvekDevicesOfASubnet) {
  // A /28 of loopback addresses: two Morvek devices, a web server, a JSON service that is
  // no Morvek device, a silent listener; the other addresses refuse.
  std::mt19937 rng(std::random_device{}());
  const std::string net = "127." + std::to_string(16 + rng() % 200) + "." + std::to_string(rng() % 256) + ".";
  const int base = 16 * static_cast<int>(rng() % 15);
  auto at = [&](int host) { return net + std::to_string(base + host); };
  orvo_test::TempDir files;
  const std::string other = files.write("other", "{\"status\": \"ok\"}");
  SimProcess sim({{"KM7140", {}, at(3)},
                  {"KM7110", {"html=200"}, at(5)},
                  {"KM7110", {"reply=" + other}, at(6)},
                  {"TolvaX Core", {}, at(9)}});
  SilentListener silent(at(11), sim.port(0));
  ASSERT_GE(silent.fd, 0);

  const auto addresses = network::expand_range(net + std::to_string(base) + "/28");
  ASSERT_EQ(addresses.size(), 14u);
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> last_done{0};
  std::atomic<std::size_t> total_seen{0};
  const auto started = Clock::now();
  const auto found = network::scan(addresses, {{"Known", at(9)}}, stop,
                                   [&](std::size_t done, std::size_t total) {
                                     std::size_t seen = last_done.load();
                                     while (seen < done && !last_done.compare_exchange_weak(seen, done)) {
                                     }
                                     total_seen = total;
                                   },
                                   sim.port(0));
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(6));
  EXPECT_EQ(last_done.load(), 14u);
  EXPECT_EQ(total_seen.load(), 14u);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].address, at(3));
  EXPECT_EQ(found[0].model, "KM7140");
  EXPECT_EQ(found[0].type, "Plexo I/O");
  EXPECT_EQ(found[0].host_name, om::hostname_from_record(sim.state(0)["morvek"]["hardware"]));
  EXPECT_FALSE(found[0].listed);
  EXPECT_EQ(found[1].address, at(9));
  EXPECT_TRUE(found[1].listed);
  for (std::size_t i = 0; i < sim.device_count(); ++i) {
    for (const auto& r : sim.requests_to(i)) {
      EXPECT_EQ(r.method, "GET") << "a scan never writes";
      EXPECT_EQ(r.path, "/morvek/hardware");
    }
  }

  // Stop ends a scan that waits on silent addresses within a second.
  // (Sanitizers slow the start and end of 64 workers down several times.)
#if defined(ORVO_UNDER_TSAN) || defined(__SANITIZE_ADDRESS__)
  const auto stop_limit = std::chrono::milliseconds(3000);
#else
  const auto stop_limit = std::chrono::milliseconds(1000);
#endif
  std::atomic<bool> stop_now{false};
  std::atomic<Clock::rep> stopped_at{0};
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stopped_at = Clock::now().time_since_epoch().count();
    stop_now = true;
  });
  const std::vector<std::string> silent_many(200, at(11));
  network::scan(silent_many, {}, stop_now, {}, sim.port(0));
  const auto ended = Clock::now();
  stopper.join();
  EXPECT_LT(ended - Clock::time_point(Clock::duration(stopped_at.load())), stop_limit);
}

}  // namespace
