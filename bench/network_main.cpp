// The network view's figures without the window, against simulated devices on loopback:
//
//   orvo-bench-network MORVEK_SIM forty    40 listed devices of which 10 never answer:
//                                          when every answering row is filled (target
//                                          < 2000 ms) and when the silent ones show "no
//                                          answer" (target < 11000 ms)
//   orvo-bench-network MORVEK_SIM memory [ROUNDS] [INTERVAL_MS]
//                                          200 devices read ROUNDS times (100) every
//                                          INTERVAL_MS (5000): resident memory growth
//                                          from the end of round 1 (target < 2 MB)
//   orvo-bench-network MORVEK_SIM scan     a /24 in which 6 addresses answer and the
//                                          rest stay silent (target < 6000 ms)
//
// "Never answers" and "stays silent" are listening sockets whose queue is full, so that
// a connection attempt gets no reply at all, as from an address where nothing is.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/network.h"

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds elapsed on the steady clock, kept as a fraction, so timings are not rounded to
// whole milliseconds.
double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Reads the resident set from the "VmRSS:" line of /proc/self/status. atol starts right after the
// six-character tag, skips the padding and stops at " kB", so the result is in kilobytes. It
// returns -1 when the line is missing.
long rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// morvek-sim with the given --device values, until it has said "ready".
class Sim {
 public:
  // Forks a child whose stdout is the pipe's write end and runs the simulator with --ssh-port 0
  // and one --device per entry. The parent then reads lines until one begins with "ready". If the
  // child exits first, or execv fails and the child leaves with 127, the pipe reaches end of file
  // and ready_ stays false.
  Sim(const std::string& path, const std::vector<std::string>& devices) {
    int out[2];
    if (::pipe(out) != 0) std::exit(3);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      // Runs in the child, so getpid gives the child's own pid and each run gets its own data
      // folder.
      std::string dir = "/tmp/orvo-bench-network-" + std::to_string(::getpid());
      std::vector<std::string> args = {path, "--ssh-port", "0", "--data-dir", dir};
      for (const auto& d : devices) {
        args.push_back("--device");
        args.push_back(d);
      }
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(path.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    FILE* f = ::fdopen(out[0], "r");
    char line[512];
    // A line longer than 511 characters comes back in pieces, and "ready" is matched only at the
    // start of a piece.
    while (std::fgets(line, sizeof line, f)) {
      if (std::string(line).rfind("ready", 0) == 0) {
        ready_ = true;
        break;
      }
    }
    // Keeps the read end open until destruction, so the simulator's later writes to stdout still
    // have a reader.
    out_ = f;
  }
  // Sends SIGTERM and reaps the child before closing the pipe. pid_ stays -1 when fork failed, and
  // then no signal is sent.
  ~Sim() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_) std::fclose(out_);
  }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  bool ready_ = false;
};

// A listener whose queue is full: connection attempts to it get no answer.
struct Silent {
  // Bound to the address on port 50002 and never accepted from.
  int listener = -1;
  // Client connection to the listener that stays in its queue for the object's lifetime.
  int filler = -1;
  // Binds the given loopback address on the same port 50002 as every other silent address, with a
  // backlog of 0. The filler's connect then takes the queue space the listener has, and nothing
  // ever calls accept.
  explicit Silent(const std::string& address) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(50002);
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // A failed bind or listen exits with 3, the same code used when the simulator never gets
    // ready.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 0) != 0) {
      std::fprintf(stderr, "cannot listen on %s\n", address.c_str());
      std::exit(3);
    }
    filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~Silent() {
    ::close(filler);
    ::close(listener);
  }
};

// Raises the soft descriptor limit to the hard limit. The scan mode alone holds 248 Silent objects
// of two descriptors each, 496, besides the reader's own sockets.
void raise_file_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0) {
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
}

int forty(const std::string& sim_path) {
  std::vector<std::string> devices;
  DeviceList list;
  const char* models[] = {"KM7140", "KM7110", "TolvaX Core", "KM7130", "KM7160", "KM7111"};
  for (int i = 0; i < 30; ++i) {
    const std::string address = "127.0.40." + std::to_string(2 + i);
    devices.push_back(std::string(models[i % 6]) + "@" + address);
    list.push_back({"dev " + std::to_string(i), address});
  }
  std::vector<std::unique_ptr<Silent>> silent;
  for (int i = 0; i < 10; ++i) {
    const std::string address = "127.0.41." + std::to_string(2 + i);
    silent.push_back(std::make_unique<Silent>(address));
    list.push_back({"silent " + std::to_string(i), address});
  }
  Sim sim(sim_path, devices);
  if (!sim.ready()) return 3;

  network::NetworkReader reader;
  reader.set_devices(list);
  const auto started = Clock::now();
  reader.read_all();
  double answering_ms = -1, silent_ms = -1;
  // The loop stops once all silent rows are counted, or after 20 s. If the 30 answering rows are
  // not all online by then, answering_ms stays -1.
  while (ms_since(started) < 20000 && silent_ms < 0) {
    const auto rows = reader.snapshot();
    int online = 0, no_answer = 0;
    for (const auto& r : rows) {
      online += r.state == network::DeviceState::online;
      no_answer += r.state == network::DeviceState::no_answer;
    }
    if (answering_ms < 0 && online == 30) answering_ms = ms_since(started);
    if (silent_ms < 0 && no_answer == 10) silent_ms = ms_since(started);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::printf("answering rows filled, 30 of 40 listed: %.0f ms (target < 2000 ms)\n", answering_ms);
  std::printf("silent rows show no answer, 10 of 40 listed: %.0f ms (target < 11000 ms)\n", silent_ms);
  // A time still at -1 was never reached and fails the run, as does one over its target.
  return answering_ms >= 0 && answering_ms < 2000 && silent_ms >= 0 && silent_ms < 11000 ? 0 : 1;
}

int memory(const std::string& sim_path, int rounds, int interval_ms) {
  std::vector<std::string> devices;
  DeviceList list;
  const char* models[] = {"KM7140", "KM7110", "TolvaX Core", "KM7130", "KM7160", "KM7111"};
  for (int i = 0; i < 200; ++i) {
    const std::string address = "127.0." + std::to_string(42 + i / 100) + "." + std::to_string(2 + i % 100);
    devices.push_back(std::string(models[i % 6]) + "@" + address);
    list.push_back({"dev " + std::to_string(i), address});
  }
  Sim sim(sim_path, devices);
  if (!sim.ready()) return 3;
  network::NetworkReader reader;
  reader.set_devices(list);
  long first = -1;
  double slowest = 0;
  for (int round = 1; round <= rounds; ++round) {
    const auto started = Clock::now();
    reader.read_all();
    if (!reader.wait_idle(std::chrono::seconds(60))) {
      std::printf("round %d did not end\n", round);
      return 1;
    }
    slowest = std::max(slowest, ms_since(started));
    // Something to keep the readings in use, as a window does.
    std::size_t routes = network::match_routes(reader.snapshot()).size();
    // The baseline is taken after round 1, so what the first reading and its routes allocate is
    // not counted as growth.
    if (round == 1) first = rss_kb();
    if (round % 10 == 0) {
      std::printf("round %d: VmRSS %ld kB, %zu routes, slowest round %.0f ms\n", round, rss_kb(), routes, slowest);
      std::fflush(stdout);
    }
    // A round that took 1200 ms of a 5000 ms interval sleeps 3800 ms. The last round does not
    // sleep, so the final memory reading follows it at once.
    const double left = interval_ms - ms_since(started);
    if (left > 0 && round < rounds) std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(left));
  }
  // Kilobytes to megabytes. A shrink is printed as 0 and passes.
  const double growth = (rss_kb() - first) / 1024.0;
  std::printf("memory growth, 200 devices over %d rounds: %.2f MB (target < 2 MB)\n", rounds, growth < 0 ? 0 : growth);
  return growth < 2 ? 0 : 1;
}

int scan(const std::string& sim_path) {
  std::vector<std::string> devices;
  const char* models[] = {"KM7140", "KM7110", "TolvaX Core", "KM7130", "KM7160", "KM7111"};
  const int answering[] = {7, 40, 99, 150, 201, 250};
  std::vector<std::unique_ptr<Silent>> silent;
  for (int host = 1; host <= 254; ++host) {
    const std::string address = "127.0.45." + std::to_string(host);
    bool answers = false;
    for (int i = 0; i < 6; ++i) {
      if (answering[i] == host) {
        devices.push_back(std::string(models[i]) + "@" + address);
        answers = true;
      }
    }
    if (!answers) silent.push_back(std::make_unique<Silent>(address));
  }
  Sim sim(sim_path, devices);
  if (!sim.ready()) return 3;
  const auto addresses = network::expand_range("127.0.45.0/24");
  // Never set here, so the scan runs over every address.
  std::atomic<bool> stop{false};
  const auto started = Clock::now();
  const auto found = network::scan(addresses, {}, stop);
  const double took = ms_since(started);
  std::printf("found %zu of 6 devices in %zu addresses\n", found.size(), addresses.size());
  std::printf("a /24 scan, 6 answering, 248 silent: %.0f ms (target < 6000 ms)\n", took);
  return found.size() == 6 && took < 6000 ? 0 : 1;
}

}  // namespace

// Exit codes: 2 for usage, 3 when setup fails, 1 for a missed target and 0 for a pass. The
// descriptor limit is raised before any socket is made.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: orvo-bench-network <path of morvek-sim> forty|memory [ROUNDS [INTERVAL_MS]]|scan\n");
    return 2;
  }
  raise_file_limit();
  ::signal(SIGPIPE, SIG_IGN);
  const std::string sim = argv[1], mode = argv[2];
  if (mode == "forty") return forty(sim);
  if (mode == "memory") {
    // ROUNDS defaults to 100 and INTERVAL_MS to 5000, read with atoi.
    return memory(sim, argc > 3 ? std::atoi(argv[3]) : 100, argc > 4 ? std::atoi(argv[4]) : 5000);
  }
  if (mode == "scan") return scan(sim);
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
