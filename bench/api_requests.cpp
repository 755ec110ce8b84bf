// Benchmark: N sequential GETs of "/morvek/hardware" through one HttpSession,
// against one curl process fetching the same N URLs over its one kept-alive
// connection. Both talk to a morvek-sim started for the run. Prints the time per
// request of each and their ratio. Not a timed test: run it by hand
// (bench/api_requests [N]).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "api/orvo_module.h"
#include "sim_process.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Runs curl once for `count` URLs; returns the wall time of the whole process.
double run_curl(const std::string& url, int count, const std::string& config_path) {
  {
    std::ofstream config(config_path);
    for (int i = 0; i < count; ++i) config << "url = \"" << url << "\"\noutput = \"/dev/null\"\n";
  }
  std::string command = "curl --silent --show-error --fail --config '" + config_path + "'";
  auto start = Clock::now();
  if (std::system(command.c_str()) != 0) {
    std::cerr << "curl failed\n";
    std::exit(1);
  }
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  if (n < 10) n = 10;
  orvo_test::SimProcess sim("KM7140");
  std::string url = sim.base_url() + "/morvek/hardware";
  orvo_test::TempDir dir;
  std::string config = (dir.path() / "curl.cfg").string();

  // Warm both paths once.
  orvo_module::HttpSession session;
  orvo_module::get_json(sim.address(), session, "/morvek/hardware", sim.port());
  run_curl(url, 10, config);

  double best_session = 1e9, best_curl = 1e9;
  for (int round = 0; round < 3; ++round) {
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      auto reply = session.get(url);
      if (reply.status != 200) {
        std::cerr << "unexpected status " << reply.status << "\n";
        return 1;
      }
    }
    best_session = std::min(best_session, seconds_since(start) / n);
    // Process start-up is taken out by the difference of a long and a short run.
    double curl_long = run_curl(url, n, config);
    double curl_short = run_curl(url, 1, config);
    best_curl = std::min(best_curl, (curl_long - curl_short) / (n - 1));
  }
  std::size_t connections = sim.connections().size();
  std::printf("requests per run:          %d\n", n);
  std::printf("HttpSession per request:   %.1f us\n", best_session * 1e6);
  std::printf("curl (one process):        %.1f us\n", best_curl * 1e6);
  std::printf("ratio session / curl:      %.2f (target 1.20 or less)\n", best_session / best_curl);
  std::printf("connections, all runs:      %zu (one for the session, one per curl process)\n", connections);
  return 0;
}
