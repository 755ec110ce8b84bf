// Stream monitor benchmarks. The streams come from the simulator's RTP sender, run in
// this process on threads of its own, to loopback unicast addresses (every machine
// delivers those; no multicast is needed).
//   orvo-bench-monitor receive [SECONDS]   receive+decode CPU of one stream, 8 ch L24,
//                                          both paths, at 125 µs and at 1 ms
//   orvo-bench-monitor ui [SECONDS]        UI stalls with 8 monitor windows at 20 Hz
//   orvo-bench-monitor ui-record [SECONDS] the same with every window recording to a file
//   orvo-bench-monitor memory [SECONDS]    resident memory over a long run of 8 monitors
//   orvo-bench-monitor sim [SECONDS]       the sender's regularity: 8 streams at 1 ms
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/orvo_gui.h"
#include "monitor/monitor_window.h"
#include "monitor/monitor_window.h"
#include "media/stream_monitor.h"
#include "rtp_sender.h"
#include "sim_device.h"

namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

int base_port() {
  std::mt19937 generator{std::random_device{}()};
  return 20000 + 100 * static_cast<int>(generator() % 400);
}

// A sender record of `channels` L24 channels at `ptime` µs to 127.0.0.1:port and
// 127.0.0.2:port+1.
Json record(const std::string& label, int port, int ptime, int channels) {
  Json ports = Json::array();
  for (int i = 0; i < channels; ++i) ports.push_back(i + 1);
  return Json{{"nics", {1, 2}}, {"locked", false}, {"ports", ports}, {"username", label},
              {"transportips", {"127.0.0.1", "127.0.0.2"}}, {"udpports", {port, port + 1}},
              {"ptime", ptime}, {"mediaclockoffset", 0}, {"enabled", true}, {"codec", "L24"},
              {"samplerate", 48000}, {"dscp", 46}, {"ttl", 64}, {"payloadtype", 97}};
}

// A simulated device holding `records`, sending them.
struct Sending {
  explicit Sending(const std::vector<Json>& records) {
    Json senders = Json::object();
    for (std::size_t i = 0; i < records.size(); ++i) senders["s" + std::to_string(i)] = records[i];
    device = std::make_shared<morvek_sim::SimDevice>(Json{{"morvek", {{"senders", senders}}}});
    std::string error;
    if (!sender.add_device("127.0.0.1", device, {}, error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      std::exit(1);
    }
    sender.start();
  }
  std::shared_ptr<morvek_sim::SimDevice> device;
  morvek_sim::RtpSender sender;
};

// CPU seconds (user + system) of this process's threads named `name`.
double thread_cpu_seconds(const std::string& name) {
  double total = 0;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string n;
    std::getline(comm, n);
    if (n != name) continue;
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::vector<std::string> f((std::istream_iterator<std::string>(rest)), std::istream_iterator<std::string>());
    total += (std::stod(f[11]) + std::stod(f[12])) / tick;  // utime, stime
  }
  return total;
}

double rss_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

int receive(double seconds) {
  int failed = 0;
  for (int ptime : {125, 1000}) {
    const int port = base_port();
    const Json r = record("Bench", port, ptime, 8);
    Sending sending(std::vector<Json>{r});
    media::MonitorInterface lo;
    std::string error;
    media::find_interface("lo", lo, error);
    media::StreamMonitor monitor(media::stream_source_from_record(r), lo);
    if (!monitor.start(error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    std::this_thread::sleep_for(1s);  // the sender starts, the monitor settles
    const double cpu0 = thread_cpu_seconds("orvo-monitor");
    const auto s0 = monitor.snapshot();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = thread_cpu_seconds("orvo-monitor") - cpu0;
    const auto s1 = monitor.snapshot();
    monitor.stop();
    const double packets = static_cast<double>(s1.paths[0].figures.received - s0.paths[0].figures.received +
                                               s1.paths[1].figures.received - s0.paths[1].figures.received);
    const double share = 100.0 * cpu / wall;
    const double limit = ptime == 125 ? 10 : 2;
    std::printf("receive+decode at %d us, 8 ch L24, both paths: %.2f %% of one core (target < %.0f %%); "
                "%.0f packets/s received, %llu lost\n",
                ptime, share, limit, packets / wall,
                static_cast<unsigned long long>(s1.paths[0].figures.lost + s1.paths[1].figures.lost));
    if (!(share < limit)) failed = 1;
  }
  return failed;
}

// 8 streams of 8 channels at 1 ms, each in a monitor window.
struct EightWindows {
  EightWindows() {
    const int port = base_port();
    for (int i = 0; i < 8; ++i) records.push_back(record("Stream " + std::to_string(i + 1), port + 2 * i, 1000, 8));
    sending = std::make_unique<Sending>(records);
    gui = new OrvoGui(OrvoGui::Start::build_only);
    gui->ui().pump_until([&] { return gui->tcl().call({"winfo", "ismapped", "."}) == "1"; }, 10s);
    for (std::size_t i = 0; i < records.size(); ++i) {
      gui->open_sender_monitor("Bench", "127.0.0.1", "s" + std::to_string(i), records[i].dump());
    }
  }
  std::vector<Json> records;
  std::unique_ptr<Sending> sending;
  OrvoGui* gui = nullptr;  // ends with the process
};

int ui(double seconds, bool recording) {
  EightWindows w;
  w.gui->ui().pump_until([] { return false; }, 2s);  // windows mapped, meters moving
  // Each window's Record..., as its button starts it, to a file of its own.
  const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                       ("orvo-bench-record-" + std::to_string(::getpid()));
  if (recording) {
    std::filesystem::create_directories(folder);
    int n = 0;
    for (auto& [key, window] : w.gui->monitor_windows().windows()) {
      w.gui->monitor_windows().start_recording(key, (folder / ("stream" + std::to_string(++n) + ".wav")).string());
    }
  }
  const char* what = recording ? "8 monitors recording" : "8 monitors";
  // A 5 ms timer on the UI thread: how late each tick comes is how long the thread was busy.
  std::vector<double> stalls;
  auto last = std::chrono::steady_clock::now();
  bool measuring = true;
  w.gui->ui().every(5ms, [&] {
    const auto now = std::chrono::steady_clock::now();
    if (measuring) stalls.push_back(std::max(0.0, std::chrono::duration<double, std::milli>(now - last).count() - 5.0));
    last = now;
  });
  w.gui->ui().pump_until([] { return false; }, std::chrono::milliseconds(static_cast<long long>(seconds * 1000)));
  measuring = false;
  const double p99 = percentile(stalls, 0.99), most = percentile(stalls, 1.0);
  std::uint64_t received = 0;
  for (auto& [key, window] : w.gui->monitor_windows().windows()) received += window->monitor->snapshot().paths[0].figures.received;
  std::printf("UI stalls with %s at 20 Hz, p99: %.2f ms (target < 16 ms)\n", what, p99);
  std::printf("UI stalls with %s at 20 Hz, max: %.2f ms (target < 50 ms)\n", what, most);
  std::printf("%zu ticks; %zu monitor windows; %llu packets received on their primaries\n", stalls.size(),
              w.gui->monitor_windows().windows().size(), static_cast<unsigned long long>(received));
  if (recording) {
    std::uintmax_t bytes = 0;
    int files = 0;
    for (auto& [key, window] : w.gui->monitor_windows().windows()) {
      if (!window->recorder) continue;
      bytes += window->recorder->figures().bytes;
      ++files;
    }
    std::printf("%d recordings running, %.1f MB written\n", files, static_cast<double>(bytes) / 1e6);
    std::filesystem::remove_all(folder);
  }
  std::fflush(stdout);
  std::_Exit(p99 < 16 && most < 50 ? 0 : 1);
}

int memory(double seconds) {
  EightWindows w;
  // The first minute (or tenth of the run) settles: buffers, Tcl's caches, the allocator.
  const double settle = std::min(60.0, seconds / 10);
  w.gui->ui().pump_until([] { return false; }, std::chrono::milliseconds(static_cast<long long>(settle * 1000)));
  const double start = rss_mb();
  double most = start;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  while (std::chrono::steady_clock::now() < end) {
    w.gui->ui().pump_until([] { return false; }, 5s);
    most = std::max(most, rss_mb());
  }
  const double growth = most - start;
  std::printf("resident memory growth over %.0f s of 8 monitors: %.2f MB (target < 2 MB); from %.1f MB to %.1f MB\n",
              seconds, growth, start, rss_mb());
  std::fflush(stdout);
  std::_Exit(growth < 2 ? 0 : 1);
}

// The machine's own floor for the figure below: how late a thread that does nothing but
// sleep to a 1 ms grid wakes (p99, µs), under the sending thread's conditions (no timer
// slack; the real-time class where allowed). A virtual machine whose host is busy can
// wake its idle processor milliseconds late, and no sender on it keeps a finer grid.
double bare_wakeup_p99(double seconds) {
  double p99 = 0;
  std::thread probe([&] {
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    sched_param realtime{};
    realtime.sched_priority = 1;
    (void)::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &realtime);
    auto now = [] {
      timespec t{};
      ::clock_gettime(CLOCK_MONOTONIC, &t);
      return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
    };
    std::vector<double> late;
    const std::int64_t end = now() + static_cast<std::int64_t>(seconds * 1e9);
    for (std::int64_t due = now() + 1'000'000; due < end; due += 1'000'000) {
      timespec until{static_cast<time_t>(due / 1'000'000'000), static_cast<long>(due % 1'000'000'000)};
      ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
      late.push_back(static_cast<double>(now() - due) / 1000.0);
    }
    p99 = percentile(late, 0.99);
  });
  probe.join();
  return p99;
}

int sim(double seconds) {
  const double floor_us = bare_wakeup_p99(3);
  const int port = base_port();
  std::vector<Json> records;
  for (int i = 0; i < 8; ++i) records.push_back(record("Sim " + std::to_string(i + 1), port + 2 * i, 1000, 8));
  // Raw receivers of the primaries, time-stamped by the kernel, with room for a second
  // of packets so that a stall of this thread loses none.
  std::vector<int> fds;
  for (int i = 0; i < 8; ++i) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
    int room = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port + 2 * i));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fds.push_back(fd);
  }
  const auto started = std::chrono::steady_clock::now();
  Sending sending(records);
  // Per stream: each packet's arrival and its RTP timestamp (its place in the stream).
  struct Arrival {
    std::int64_t at_ns;
    std::uint32_t timestamp;
  };
  std::vector<std::vector<Arrival>> arrivals(8);
  std::vector<pollfd> polls;
  for (int fd : fds) polls.push_back({fd, POLLIN, 0});
  const auto end = std::chrono::steady_clock::now() + 500ms + std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  while (std::chrono::steady_clock::now() < end) {
    if (::poll(polls.data(), polls.size(), 100) <= 0) continue;
    for (std::size_t i = 0; i < polls.size(); ++i) {
      if (!(polls[i].revents & POLLIN)) continue;
      unsigned char buffer[2048];
      char control[256];
      iovec v{buffer, sizeof buffer};
      msghdr h{};
      h.msg_iov = &v;
      h.msg_iovlen = 1;
      h.msg_control = control;
      h.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(fds[i], &h, MSG_DONTWAIT);
      if (n < 12) continue;
      const std::uint32_t timestamp = std::uint32_t{buffer[4]} << 24 | std::uint32_t{buffer[5]} << 16 |
                                      std::uint32_t{buffer[6]} << 8 | buffer[7];
      for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          timespec t{};
          std::memcpy(&t, CMSG_DATA(c), sizeof t);
          arrivals[i].push_back({std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec, timestamp});
        }
      }
    }
  }
  // The sending thread starts with the sender, so all its time is this run's.
  const double cpu = thread_cpu_seconds("sim-rtp-send") /
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Each packet against its place on the stream's grid, which its RTP timestamp gives
  // (48 samples a millisecond), so that a packet lost or skipped shifts none after it.
  // The stream's first 500 ms are left out; the grid's origin is the median of
  // (arrival - place), so that one late packet does not move it.
  std::vector<double> deviations;
  std::size_t packets = 0, missing = 0;
  for (const auto& a : arrivals) {
    if (a.size() < 1000) continue;
    const std::size_t from = 500;
    std::vector<double> origins;
    std::int64_t last = -1;
    for (std::size_t k = from; k < a.size(); ++k) {
      const auto samples = static_cast<std::int32_t>(a[k].timestamp - a[from].timestamp);
      const std::int64_t place = std::int64_t{samples} * 1'000'000'000 / 48000;
      origins.push_back(static_cast<double>(a[k].at_ns - a[from].at_ns - place));
      if (last >= 0 && samples / 48 > last + 1) missing += static_cast<std::size_t>(samples / 48 - last - 1);
      last = samples / 48;
    }
    const double origin = percentile(origins, 0.5);
    for (double o : origins) deviations.push_back(std::abs(o - origin) / 1000.0);
    packets += a.size();
  }
  const double p99 = percentile(deviations, 0.99), most = percentile(deviations, 1.0);
  std::printf("simulator regularity, 8 streams at 1 ms, p99 deviation from the grid: %.1f us (target < 200 us)\n", p99);
  std::printf("simulator regularity, largest deviation: %.1f us; %zu packets, %zu missing; %llu sends more than 200 us late; "
              "sending thread %.1f %% of one core\n",
              most, packets, missing, static_cast<unsigned long long>(sending.sender.late()), 100 * cpu);
  std::printf("simulator regularity, the machine's floor: a bare 1 ms sleep loop wakes %.1f us late at p99\n", floor_us);
  return p99 < 200 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const double seconds = argc > 2 ? std::atof(argv[2]) : 0;
  if (mode == "receive") return receive(seconds > 0 ? seconds : 10);
  if (mode == "ui") return ui(seconds > 0 ? seconds : 20, false);
  if (mode == "ui-record") return ui(seconds > 0 ? seconds : 20, true);
  if (mode == "memory") return memory(seconds > 0 ? seconds : 600);
  if (mode == "sim") return sim(seconds > 0 ? seconds : 10);
  std::fprintf(stderr, "usage: orvo-bench-monitor receive|ui|ui-record|memory|sim [SECONDS]\n");
  return 2;
}
