// A real Prometheus server (Debian's package) on loopback scraping two `orvo watch`
// processes, each over its own device list, asked through its HTTP query API.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/orvo_module.h"
#include "orvo_run.h"
#include "sim_process.h"

using orvo_cli_test::OrvoProcess;
using orvo_cli_test::RunOptions;
using orvo_test::SimProcess;
using orvo_test::TempDir;
using Json = nlohmann::ordered_json;

namespace {

// Polls the condition every 100 ms until the deadline, then checks it once more after the loop, so
// a condition that turns true during the last sleep still counts; it returns false only when that
// final check fails too.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return condition();
}

// Percent-encodes every byte except ASCII letters, digits and "-_.~", writing each other byte as
// '%' plus its high and low nibble in uppercase hex: a space (0x20) becomes "%20" and '=' (0x3D)
// becomes "%3D", so a query such as "orvo_device_up == 0" travels in the URL without breaking it.
std::string url_encoded(const std::string& text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  // Iterating as unsigned char keeps bytes above 127 positive, so std::isalnum gets a valid
  // argument and c >> 4 indexes hex within 0..15.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The series a PromQL query returns now, each as its labels; empty when the server does
// not answer (yet).
std::vector<Json> query(const std::string& server, const std::string& promql) {
  orvo_module::HttpSession session(orvo_module::timed_request);
  try {
    const auto reply = session.get("http://" + server + "/api/v1/query?query=" + url_encoded(promql));
    // A non-200 answer counts as no series, which lets eventually() keep polling while the server
    // is still starting.
    if (reply.status != 200) return {};
    const Json doc = Json::parse(reply.body);
    std::vector<Json> out;
    // Keeps only each result's "metric" label object; the sample values are dropped because the
    // tests compare labels alone.
    for (const Json& r : doc["data"]["result"]) out.push_back(r["metric"]);
    return out;
  } catch (const std::exception&) {
    return {};
  }
}

// A series that lacks the label adds the empty string to the set, so a missing label makes any set
// comparison fail instead of going unnoticed.
std::set<std::string> label_values(const std::vector<Json>& series, const char* label) {
  std::set<std::string> out;
  for (const Json& s : series) out.insert(s.value(label, ""));
  return out;
}

TEST(CliWatchPrometheus, OneServerScrapesTwoWatchers) {
  // Device 0 carries the sender "Mix", device 1 ("Desk" below) receives, and device 2 ("Rack") is
  // only listed.
  SimProcess sim({{"KM7140", {}, ""}, {"KM7110", {}, ""}, {"KM7140", {}, ""}});
  const std::string mix = sim.make_sender(0, "Mix", 5004, "239.37.1");
  TempDir site1, site2, prom;
  const std::string silent1 = orvo_test::random_loopback_address();
  const std::string silent2 = orvo_test::random_loopback_address();
  // Site 1: the sender and a device that never answers; site 2: the receiver, another
  // device and another that never answers. The route crosses the sites, so each list
  // names the sending device too.
  site1.write("devices.json", Json::array({{"Stage", sim.address(0)}, {"Spare 1", silent1}}).dump());
  site2.write("devices.json", Json::array({{"Stage", sim.address(0)},
                                           {"Desk", sim.address(1)},
                                           {"Rack", sim.address(2)},
                                           {"Spare 2", silent2}})
                                  .dump());
  // The route is made from site 2's directory, before any watcher starts, so the first scrapes
  // already see it.
  RunOptions o;
  o.cwd = site2.path();
  ASSERT_EQ(orvo_cli_test::run_orvo({"--port", std::to_string(sim.port(0)), "route", "Stage:Mix", "Desk"}, o).status,
            0);

  // Both metrics endpoints use port 9862, each on its own loopback address, so they stay two
  // distinct scrape targets.
  const std::string metrics1 = orvo_test::random_loopback_address() + ":9862";
  const std::string metrics2 = orvo_test::random_loopback_address() + ":9862";
  std::vector<std::unique_ptr<OrvoProcess>> watchers;
  // Each watcher runs in its site's directory, so it reads that site's devices.json and writes its
  // events file and stderr there.
  for (const auto& [dir, at] : {std::pair<const TempDir*, std::string>{&site1, metrics1}, {&site2, metrics2}}) {
    RunOptions w;
    w.cwd = dir->path();
    w.stderr_file = dir->path() / "watch.err";
    watchers.push_back(std::make_unique<OrvoProcess>(
        std::vector<std::string>{"--port", std::to_string(sim.port(0)), "watch", "--interval", "0.5", "--events",
                                 (dir->path() / "events.jsonl").string(), "--metrics", at},
        w));
  }

  // Each target gets a fixed site label that Prometheus attaches to all its series; the queries
  // below tell the two watchers apart by it.
  const std::string server = orvo_test::random_loopback_address() + ":9090";
  prom.write("prometheus.yml", "global:\n"
                               "  scrape_interval: 1s\n"
                               "  evaluation_interval: 1s\n"
                               "scrape_configs:\n"
                               "  - job_name: orvo\n"
                               "    static_configs:\n"
                               "      - targets: ['" + metrics1 + "']\n"
                               "        labels: {site: 'one'}\n"
                               "      - targets: ['" + metrics2 + "']\n"
                               "        labels: {site: 'two'}\n");
  RunOptions p;
  p.cwd = prom.path();
  p.program = "/usr/bin/prometheus";
  p.stderr_file = prom.path() / "prometheus.log";
  OrvoProcess prometheus({"--config.file=" + (prom.path() / "prometheus.yml").string(),
                          "--storage.tsdb.path=" + (prom.path() / "data").string(), "--web.listen-address=" + server,
                          "--log.level=warn"},
                         p);

  // One query names the silent devices of both sites, and only those.
  std::vector<Json> down;
  // Up to 60 s covers Prometheus start-up and the first scrapes of both targets; on failure the
  // last result and the server log are printed.
  ASSERT_TRUE(eventually(
      [&] {
        down = query(server, "orvo_device_up == 0");
        return label_values(down, "device") == std::set<std::string>{"Spare 1", "Spare 2"};
      },
      std::chrono::seconds(60)))
      << Json(down).dump() << "\n" << orvo_cli_test::read_file(prom.path() / "prometheus.log");
  EXPECT_EQ(label_values(down, "site"), (std::set<std::string>{"one", "two"}));
  EXPECT_EQ(label_values(down, "address"), (std::set<std::string>{silent1, silent2}));
  // "Stage" is in both device lists and so appears in two series, but the set holds it once.
  EXPECT_EQ(label_values(query(server, "orvo_device_up == 1"), "device"),
            (std::set<std::string>{"Stage", "Desk", "Rack"}));
  // Exactly one route series is ok; the checks below show the route series carries site "two".
  EXPECT_EQ(query(server, "orvo_route_ok{state=\"ok\"} == 1").size(), 1u);

  // The route broken on purpose shows in the route's series, with its state, within a
  // few scrapes.
  orvo_module::HttpSession control;
  // Removing the sender "Mix" from device 0 breaks the route on purpose.
  orvo_module::orvo_remove(sim.address(0), control, mix, "senders", sim.port(0));
  std::vector<Json> broken;
  ASSERT_TRUE(eventually(
      [&] {
        broken = query(server, "orvo_route_ok == 0");
        return broken.size() == 1;
      },
      std::chrono::seconds(20)))
      << Json(broken).dump();
  EXPECT_EQ(broken[0]["state"], "sender gone");
  EXPECT_EQ(broken[0]["receiver_device"], "Desk");
  EXPECT_EQ(broken[0]["receiver"], "Mix");
  EXPECT_EQ(broken[0]["site"], "two");

  // Each watcher must stop on SIGTERM with exit status 0 within 5 s.
  for (auto& w : watchers) {
    kill(w->pid(), SIGTERM);
    EXPECT_EQ(w->wait_exit(std::chrono::seconds(5)), 0);
  }
}

}  // namespace
