// Recording benchmark: one stream of 8 channels of L24 at 125 µs (8000 packets/s on each
// of its two paths) from the simulator's RTP sender, run in this process, to loopback
// unicast addresses; the monitor's receiving thread feeds a StreamRecorder writing a WAV
// file in a temporary folder.
//   orvo-bench-record [SECONDS]   (default 600) the receiving thread's CPU with the
//                                 recorder, and the resident memory every 10 s
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "media/stream_monitor.h"
#include "media/stream_recorder.h"
#include "rtp_sender.h"
#include "sim_device.h"

namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

Json record(int port) {
  Json ports = Json::array();
  for (int i = 0; i < 8; ++i) ports.push_back(i + 1);
  return Json{{"nics", {1, 2}}, {"locked", false}, {"ports", ports}, {"username", "Bench"},
              {"transportips", {"127.0.0.1", "127.0.0.2"}}, {"udpports", {port, port + 1}},
              {"ptime", 125}, {"mediaclockoffset", 0}, {"enabled", true}, {"codec", "L24"},
              {"samplerate", 48000}, {"dscp", 46}, {"ttl", 64}, {"payloadtype", 97}};
}

// Adds utime and stime for every thread whose comm equals name, in seconds, and returns 0 if none
// match. Parsing starts after the last ')' because comm may hold spaces. The fields then begin at
// the state field, so f[11] and f[12] are utime and stime. The kernel cuts comm to 15 characters.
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
    total += (std::stod(f[11]) + std::stod(f[12])) / tick;
  }
  return total;
}

// VmRSS in kilobytes divided by 1024, or 0 when the line is missing.
double rss_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 600;
  std::mt19937 generator{std::random_device{}()};
  // A random port from 20000 to 59900 in steps of 100. Its neighbour port + 1 carries the second
  // path.
  const int port = 20000 + 100 * static_cast<int>(generator() % 400);
  const Json r = record(port);
  auto device = std::make_shared<morvek_sim::SimDevice>(Json{{"morvek", {{"senders", {{"s0", r}}}}}});
  morvek_sim::RtpSender sender;
  std::string error;
  if (!sender.add_device("127.0.0.1", device, {}, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  sender.start();
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("orvo-bench-record-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const media::StreamSource source = media::stream_source_from_record(r);
  media::RecorderOptions options;
  options.path = (folder / "bench.wav").string();
  options.description = "bench";
  auto recorder = std::make_shared<media::StreamRecorder>(source.format, options);
  if (!recorder->open(error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  media::MonitorInterface lo;
  media::find_interface("lo", lo, error);
  media::StreamMonitor monitor(source, lo);
  auto tap = std::make_shared<media::RecorderTap>(recorder);
  monitor.add_tap(tap);
  if (!monitor.start(error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::this_thread::sleep_for(2s);  // the sender starts, the recorder's buffers fill once
  // CPU and memory baselines are taken after the warm-up, so starting up is not counted.
  const double cpu0 = thread_cpu_seconds("orvo-monitor");
  const auto t0 = std::chrono::steady_clock::now();
  const double rss0 = rss_mb();
  double rss_most = rss0;
  // Sleeps 10 s at a time, or the whole length if it is shorter. The check comes before each
  // sleep, so 25 s runs three sleeps and ends near 30 s.
  while (std::chrono::steady_clock::now() - t0 < std::chrono::duration<double>(seconds)) {
    std::this_thread::sleep_for(std::min(10.0, seconds) * 1s);
    const double now = rss_mb();
    rss_most = std::max(rss_most, now);
    std::printf("%6.0f s: RSS %.1f MB, file %.1f MB, lost on both paths %llu\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), now,
                static_cast<double>(recorder->figures().bytes) / 1e6,
                static_cast<unsigned long long>(recorder->figures().lost_packets));
    std::fflush(stdout);
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = thread_cpu_seconds("orvo-monitor") - cpu0;
  // The tap is removed and the monitor stopped before the recorder finishes its file.
  monitor.remove_tap(tap);
  const auto snapshot = monitor.snapshot();
  monitor.stop();
  recorder->finish();
  // 12 s of thread CPU over 600 s of wall time is 2 %.
  const double share = 100.0 * cpu / wall;
  std::printf("record 8 ch L24 at 125 us, both paths (%.0f packets/s each): receive+decode+record %.2f %% of one "
              "core (target < 10 %%)\n",
              static_cast<double>(snapshot.paths[0].figures.packets_per_second), share);
  std::printf("RSS from %.1f MB to at most %.1f MB over %.0f s (target: flat)\n", rss0, rss_most, wall);
  std::printf("file %.1f MB, %llu packets lost on both paths\n", static_cast<double>(recorder->figures().bytes) / 1e6,
              static_cast<unsigned long long>(recorder->figures().lost_packets));
  std::filesystem::remove_all(folder);
  // Passes with under 10 % of a core and under 5 MB of growth above the starting resident size.
  return share < 10 && rss_most - rss0 < 5 ? 0 : 1;
}
