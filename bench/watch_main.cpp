// The figures of `orvo watch` over a large simulated network: the real orvo binary (beside
// the simulator in the build folder) watching morvek-sim's devices on loopback.
//
//   orvo-bench-watch MORVEK_SIM [ROUNDS_5S [ROUNDS_1S [DEVICES [SILENT_PERCENT]]]]
//
// DEVICES (500) simulated devices, SILENT_PERCENT (10) of them silent (the "hang" fault: a
// connection is taken and never answered); each answering device has a sender, and
// receivers take them so that there are 4 routes per listed device (2000 for 500). The
// simulator runs at nice 19. Then:
//  1. `orvo watch --interval 5 --metrics` for ROUNDS_5S rounds (6): every answering
//     device refreshed in every round (after each round no answering device's last
//     answer is older than the round's start), how long the silent ones take to show "no answer"
//     (target < 11 s), /metrics answered (20 scrapes, the slowest; target < 100 ms), and
//     the CPU time of the watcher alone from the end of round 1, scraped every 5 s
//     (target < 5 % of a core).
//  2. `orvo watch --interval 1` for ROUNDS_1S rounds (600): the resident memory of the
//     watcher after round 1 and at the end (target: growth < 2 MB).
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/http_session.h"
#include "api/stream_creation.h"
#include "client/network.h"
#include "client/network_events.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A child process: `args` run with `niceness`, its standard output read line by line
// until `ready` (when not empty) begins a line.
class Child {
 public:
  Child(const std::vector<std::string>& args, int niceness, const std::string& ready, const std::string& out_file = "") {
    int out[2];
    if (::pipe(out) != 0) std::exit(3);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (niceness) (void)!::nice(niceness);
      if (!out_file.empty()) {
        FILE* f = std::fopen(out_file.c_str(), "w");
        if (f) ::dup2(fileno(f), 1);
      } else {
        ::dup2(out[1], 1);
      }
      ::close(out[0]);
      ::close(out[1]);
      std::vector<std::string> copy = args;
      std::vector<char*> argv;
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(copy[0].c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = ::fdopen(out[0], "r");
    if (!ready.empty()) {
      char line[512];
      while (std::fgets(line, sizeof line, out_)) {
        if (std::string(line).rfind(ready, 0) == 0) {
          ready_ = true;
          break;
        }
      }
    }
  }
  ~Child() { stop(); }
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (out_) std::fclose(out_);
    out_ = nullptr;
  }
  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  bool ready_ = false;
};

// CPU seconds (user + system) of a process, from /proc.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  std::vector<std::string> v;
  while (fields >> f) v.push_back(f);
  if (v.size() < 13) return -1;
  // Fields 14 and 15 of the line (utime, stime): 12 and 13 after the state.
  return (std::stod(v[11]) + std::stod(v[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// The value of every sample of a family in a metrics text, by its labels.
std::map<std::string, double> family(const std::string& text, const std::string& name) {
  std::map<std::string, double> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name, 0) != 0 || (line.size() > name.size() && line[name.size()] != '{' && line[name.size()] != ' ')) {
      continue;
    }
    const std::size_t space = line.rfind(' ');
    out[line.substr(name.size(), space - name.size())] = std::atof(line.c_str() + space + 1);
  }
  return out;
}

std::string address_of(int i) { return "127.0." + std::to_string(60 + i / 200) + "." + std::to_string(2 + i % 200); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: orvo-bench-watch <path of morvek-sim> [ROUNDS_5S [ROUNDS_1S [DEVICES [SILENT_PERCENT]]]]\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0) {
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
  const std::string sim_path = argv[1];
  const std::string orvo = (fs::path(sim_path).parent_path() / "orvo").string();
  const int rounds_5s = argc > 2 ? std::atoi(argv[2]) : 6;
  const int rounds_1s = argc > 3 ? std::atoi(argv[3]) : 600;
  const int count = argc > 4 ? std::atoi(argv[4]) : 500;
  const int silent = count * (argc > 5 ? std::atoi(argv[5]) : 10) / 100;
  const int answering = count - silent;
  const fs::path dir = fs::temp_directory_path() / ("orvo-bench-watch-" + std::to_string(::getpid()));
  fs::create_directories(dir);

  // The simulator: the answering devices first, then the silent ones.
  std::vector<std::string> args = {sim_path, "--ssh-port", "0", "--data-dir", (dir / "sim").string()};
  for (int i = 0; i < count; ++i) {
    args.push_back("--device");
    args.push_back("KM7140@" + address_of(i) + (i >= answering ? ",hang" : ""));
  }
  std::printf("starting morvek-sim at nice 19 with %d devices (%d silent)...\n", count, silent);
  std::fflush(stdout);
  Child sim(args, 19, "ready");
  if (!sim.ready()) {
    std::printf("the simulator did not start\n");
    return 3;
  }

  // A sender on every answering device; receivers taking the senders of the next devices.
  const auto made = Clock::now();
  std::vector<std::string> senders(answering);
  std::atomic<int> failures{0};
  auto in_parallel = [&](auto work) {
    std::vector<std::jthread> workers;
    std::atomic<int> next{0};
    for (int w = 0; w < 4; ++w) {
      workers.emplace_back([&] {
        orvo_module::HttpSession session(orvo_module::timed_request);
        for (int i = next++; i < answering; i = next++) work(i, session);
      });
    }
  };
  in_parallel([&](int i, orvo_module::HttpSession& session) {
    orvo_module::SourceParams s;
    s.label = "Out " + std::to_string(i);
    s.ports = {1};
    s.transport_ip = "239.60." + std::to_string(i / 200) + "." + std::to_string(1 + i % 200);
    s.sec_transport_ip = "239.61." + std::to_string(i / 200) + "." + std::to_string(1 + i % 200);
    s.udp_port = 5004;
    s.sec_udp_port = 5004;
    s.codec = "L24";
    s.nics = {5, 6};
    const std::string message = orvo_module::orvo_create_source(address_of(i), session, s, 50002);
    if (message.rfind("Source stream created: ", 0) != 0) {
      ++failures;
      return;
    }
    senders[i] = message.substr(message.rfind('/') + 1);
  });
  const int routes_wanted = 4 * count;
  std::atomic<int> routes{0};
  in_parallel([&](int i, orvo_module::HttpSession& session) {
    // Device i takes routes_wanted / answering receivers, the first ones one more.
    const int mine = routes_wanted / answering + (i < routes_wanted % answering ? 1 : 0);
    for (int k = 0; k < mine; ++k) {
      const int from = (i + 1 + k) % answering;
      if (senders[from].empty()) continue;
      network::RouteRequest q;
      q.receiving = {"dev " + std::to_string(i), address_of(i)};
      q.sending = {"dev " + std::to_string(from), address_of(from)};
      q.sender_uuid = senders[from];
      q.label = "In " + std::to_string(k);
      q.width = 1;
      q.start_port = k + 1;
      try {
        if (network::create_route(q, session, 50002).created) {
          ++routes;
          continue;
        }
      } catch (const std::exception&) {
      }
      ++failures;
    }
  });
  std::printf("made %d senders and %d routes in %.1f s (%d failures)\n", answering, routes.load(), seconds_since(made),
              failures.load());

  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (int i = 0; i < count; ++i) list.push_back({"dev " + std::to_string(i), address_of(i)});
  std::ofstream(dir / "devices.json") << list.dump();
  const std::string metrics_at = "127.0.59.1:9862";
  const std::string url = "http://" + metrics_at + "/metrics";

  // 1. At a 5 s interval.
  bool ok = true;
  {
    Child watch({orvo, "--devices", (dir / "devices.json").string(), "watch", "--interval", "5", "--metrics", metrics_at,
                 "--events", (dir / "events.jsonl").string()},
                0, "", (dir / "watch.out").string());
    const auto started = Clock::now();
    const auto started_wall = std::chrono::system_clock::now();
    orvo_module::HttpSession session(orvo_module::timed_request);
    auto scrape = [&](double* took = nullptr) {
      const auto t = Clock::now();
      try {
        const auto reply = session.get(url);
        if (took) *took = seconds_since(t) * 1000;
        return reply.status == 200 ? reply.body : std::string();
      } catch (const std::exception&) {
        return std::string();
      }
    };
    double silent_after = -1;
    double last_rounds = -1;
    int rounds_seen = 0, rounds_refreshed = 0;
    double cpu_start = -1;
    Clock::time_point cpu_from;
    std::vector<double> durations;
    std::size_t body = 0;
    while (rounds_seen < rounds_5s && seconds_since(started) < 60.0 * (rounds_5s + 2)) {
      // Every 100 ms until the first round has ended, then every 5 s as a Prometheus
      // scraping at 5 s would (scrapes cost the watcher CPU time too).
      std::this_thread::sleep_for(std::chrono::milliseconds(rounds_seen == 0 ? 100 : 5000));
      const std::string text = scrape();
      if (text.empty()) continue;
      const double rounds = family(text, "orvo_watch_rounds_total")[""];
      if (rounds <= last_rounds || rounds < 1) continue;
      last_rounds = rounds;
      // A round ended since the last look: every answering device was read since it began.
      const double duration = family(text, "orvo_watch_round_duration_seconds")[""];
      durations.push_back(duration);
      const double since_start = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() -
                                 family(text, "orvo_watch_round_start_time_seconds")[""];
      const auto up = family(text, "orvo_device_up");
      const auto ages = family(text, "orvo_device_last_answer_age_seconds");
      int fresh = 0;
      for (const auto& [labels, value] : up) {
        if (value != 1) continue;
        const auto it = ages.find(labels);
        fresh += it != ages.end() && it->second <= since_start + 0.1 ? 1 : 0;
      }
      ++rounds_seen;
      rounds_refreshed += fresh == answering ? 1 : 0;
      body = text.size();
      std::printf("round %.0f: %.2f s, %d of %d answering devices read in it\n", rounds, duration, fresh, answering);
      std::fflush(stdout);
      if (rounds_seen == 1) {
        cpu_start = cpu_seconds(watch.pid());
        cpu_from = Clock::now();
      }
    }
    const double cpu = (cpu_seconds(watch.pid()) - cpu_start) / seconds_since(cpu_from) * 100;
    // When each silent device was told "no answer": the time of its first event, as the
    // watcher printed it (the scrapes above come every 5 s, too seldom to tell).
    {
      std::ifstream out(dir / "watch.out");
      std::string line;
      int told = 0;
      double last = -1, first_silent = -1, first_event = -1;
      while (std::getline(out, line)) {
        const auto at = network::parse_event_time(line.substr(0, line.find(' ')));
        if (!at) continue;
        const double after = std::chrono::duration<double>(*at - started_wall).count();
        if (first_event < 0) first_event = after;
        if (line.find("  seen  ") == std::string::npos || line.find("state no answer") == std::string::npos) continue;
        ++told;
        if (first_silent < 0) first_silent = after;
        last = std::max(last, after);
      }
      silent_after = told >= silent ? last : -1;
      std::printf("first event %.2f s after the start; silent devices told from %.2f s to %.2f s\n", first_event,
                  first_silent, last);
    }
    std::vector<double> scrapes;
    for (int i = 0; i < 20; ++i) {
      double took = 0;
      if (!scrape(&took).empty()) scrapes.push_back(took);
    }
    std::sort(scrapes.begin(), scrapes.end());
    std::sort(durations.begin(), durations.end());
    const double slowest = scrapes.empty() ? -1 : scrapes.back();
    const std::size_t route_series = [&] {
      std::string text = scrape();
      return family(text, "orvo_route_ok").size();
    }();
    std::printf("rounds at a 5 s interval: %d, median round %.2f s (until every answering device was read)\n",
                rounds_seen, durations.empty() ? -1 : durations[durations.size() / 2]);
    std::printf("rounds in which an answering device was not read: %d (of %d; target <= 0)\n",
                rounds_seen - rounds_refreshed, rounds_seen);
    std::printf("silent devices show no answer: %.1f s after the start, the last of them (target < 11 s)\n",
                silent_after);
    std::printf("/metrics of %d devices and %zu routes (%zu bytes), slowest of %zu scrapes: %.1f ms (target < 100 ms)\n",
                count, route_series, body, scrapes.size(), slowest);
    std::printf("watcher CPU, %d devices at 5 s: %.2f %% of a core (target < 5 %%)\n", count, cpu);
    std::fflush(stdout);
    ok = ok && rounds_refreshed == rounds_seen && rounds_seen > 0 && silent_after >= 0 && silent_after < 11 &&
         slowest >= 0 && slowest < 100 && cpu < 5;
  }

  // 2. Memory at a 1 s interval.
  if (rounds_1s > 0) {
    Child watch({orvo, "--devices", (dir / "devices.json").string(), "watch", "--interval", "1", "--metrics", metrics_at,
                 "--events", (dir / "events-1s.jsonl").string()},
                0, "", (dir / "watch-1s.out").string());
    orvo_module::HttpSession session(orvo_module::timed_request);
    const auto started = Clock::now();
    long first = -1, last = -1;
    double rounds = 0;
    while (rounds < rounds_1s + 1 && seconds_since(started) < 40.0 * (rounds_1s + 2)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
      std::string text;
      try {
        const auto reply = session.get(url);
        if (reply.status == 200) text = reply.body;
      } catch (const std::exception&) {
      }
      const double now_rounds = family(text, "orvo_watch_rounds_total")[""];
      if (now_rounds >= 1 && first < 0) first = rss_kb(watch.pid());
      if (now_rounds != rounds && static_cast<long>(now_rounds) % 10 == 0) {
        std::printf("round %.0f: VmRSS %ld kB\n", now_rounds, rss_kb(watch.pid()));
        std::fflush(stdout);
      }
      rounds = now_rounds;
    }
    last = rss_kb(watch.pid());
    const double growth = (last - first) / 1024.0;
    std::printf("watcher memory growth over %.0f rounds at a 1 s interval: %.2f MB (from %ld kB; target < 2 MB)\n",
                rounds - 1, growth < 0 ? 0 : growth, first);
    ok = ok && growth < 2;
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return ok ? 0 : 1;
}
