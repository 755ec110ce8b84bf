// Listening benchmark: Listen's player fed from a stream for SECONDS, on an audio output
// that keeps real time. With no sound card here, that output is a JACK server of its own
// (jackd with its dummy backend, 48 kHz, 256 frames a period), reached through
// PortAudio's JACK host API exactly as the window's player reaches any output. The
// stream, 8 channels of L24 at 1 ms, comes from the simulator's RTP sender in this
// process to loopback unicast addresses on both paths; the monitor's receiving thread
// feeds the player, which plays channel 1.
//   orvo-bench-listen [SECONDS]   (default 600) the underruns counted (buffers the player
//                                 could not fill, and buffers the output said ran dry)
//                                 and the delay it ran at
// jackd comes from Debian's jackd2 (apt-get install jackd2); without it the benchmark
// says so and exits 2.
#include <portaudio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "media/stream_monitor.h"
#include "monitor/audio_listener.h"
#include "rtp_sender.h"
#include "sim_device.h"

extern char** environ;

namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr const char* kJack = "JACK Audio Connection Kit";
constexpr int kRate = 48000;

Json record(int port) {
  Json ports = Json::array();
  for (int i = 0; i < 8; ++i) ports.push_back(i + 1);
  return Json{{"nics", {1, 2}}, {"locked", false}, {"ports", ports}, {"username", "Bench"},
              {"transportips", {"127.0.0.1", "127.0.0.2"}}, {"udpports", {port, port + 2}},
              {"ptime", 1000}, {"mediaclockoffset", 0}, {"enabled", true}, {"codec", "L24"},
              {"samplerate", kRate}, {"dscp", 46}, {"ttl", 64}, {"payloadtype", 97}};
}

// The path of `program` on PATH, empty when it is not there.
std::string on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t at = 0; at <= dirs.size();) {
    std::size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    const std::filesystem::path candidate = std::filesystem::path(dirs.substr(at, end - at)) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    at = end + 1;
  }
  return {};
}

// The JACK server this benchmark starts and ends.
class JackServer {
 public:
  JackServer(const std::string& jackd, const std::string& name, bool realtime) {
    std::vector<std::string> args{jackd, "-n", name, realtime ? "--realtime" : "--no-realtime", "-d", "dummy", "-r",
                                  std::to_string(kRate), "-p", "256"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, jackd.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~JackServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 50; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(100ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  JackServer(const JackServer&) = delete;
  JackServer& operator=(const JackServer&) = delete;
  bool started() const { return pid_ > 0; }
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

// Whether PortAudio finds the JACK server's output (it does not start a server itself).
bool jack_output_ready() {
  if (Pa_Initialize() != paNoError) return false;
  bool ready = false;
  for (PaHostApiIndex i = 0; i < Pa_GetHostApiCount(); ++i) {
    const PaHostApiInfo* api = Pa_GetHostApiInfo(i);
    if (api && api->name && std::string(api->name) == kJack && api->defaultOutputDevice != paNoDevice) ready = true;
  }
  Pa_Terminate();
  return ready;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 600;
  const std::string jackd = on_path("jackd");
  if (jackd.empty()) {
    std::fprintf(stderr,
                 "orvo-bench-listen: jackd is not installed; it is the paced audio output this benchmark plays on.\n"
                 "  Install it with: sudo DEBIAN_FRONTEND=noninteractive apt-get install -y jackd2\n");
    return 2;
  }
  // A server of this run's own name, which this process's JACK clients (PortAudio's) use.
  const std::string server = "orvo-bench-" + std::to_string(::getpid());
  ::setenv("JACK_DEFAULT_SERVER", server.c_str(), 1);
  ::setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
  // Real-time scheduling, as JACK runs on an audio workstation; where this user may not
  // have it, the server runs without (and says so below).
  auto up = [](const JackServer& jack) {
    const auto wait_until = std::chrono::steady_clock::now() + 15s;
    while (!jack_output_ready()) {
      if (!jack.running() || std::chrono::steady_clock::now() > wait_until) return false;
      std::this_thread::sleep_for(200ms);
    }
    return true;
  };
  bool realtime = true;
  auto jack = std::make_unique<JackServer>(jackd, server, true);
  if (!up(*jack)) {
    realtime = false;
    jack = std::make_unique<JackServer>(jackd, server, false);
    if (!up(*jack)) {
      std::fprintf(stderr, "orvo-bench-listen: the JACK server (%s -d dummy) did not come up\n", jackd.c_str());
      return 1;
    }
  }
  std::printf("JACK server \"%s\": dummy backend, 48 kHz, 256 frames a period, %s\n", server.c_str(),
              realtime ? "real-time scheduling" : "no real-time scheduling (not permitted here)");

  std::mt19937 generator{std::random_device{}()};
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
  const media::StreamSource source = media::stream_source_from_record(r);
  media::MonitorInterface lo;
  media::find_interface("lo", lo, error);
  media::StreamMonitor monitor(source, lo);
  auto listener = std::make_shared<AudioListener>(source.format, std::vector<int>{0});
  if (!listener->start(error, kJack)) {
    std::fprintf(stderr, "orvo-bench-listen: %s\n", error.c_str());
    return 1;
  }
  monitor.add_tap(listener);
  if (!monitor.start(error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  // Playing begins once the first packets have primed the player; the count starts a
  // second later, when the output's start (JACK activating the new client) is behind.
  const auto begun_by = std::chrono::steady_clock::now() + 10s;
  while (listener->played() == 0) {
    if (std::chrono::steady_clock::now() > begun_by) {
      std::fprintf(stderr, "orvo-bench-listen: nothing was played within 10 s\n");
      return 1;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(1s);
  const double output_ms = listener->latency_ms() - AudioListener::kTargetMs;  // the output's own
  const auto t0 = std::chrono::steady_clock::now();
  const std::uint64_t played0 = listener->played();
  const std::uint64_t underruns0 = listener->underruns(), underflows0 = listener->output_underflows();
  std::printf("in the first second of playing: %llu underruns, %llu output underflows (not counted below)\n",
              static_cast<unsigned long long>(underruns0), static_cast<unsigned long long>(underflows0));
  double buffered_sum = 0, buffered_most = 0;
  std::uint64_t samples = 0;
  auto next_line = t0 + std::min(10.0, seconds) * 1s;
  while (std::chrono::steady_clock::now() - t0 < std::chrono::duration<double>(seconds)) {
    std::this_thread::sleep_for(100ms);
    const double buffered_ms = 1000.0 * static_cast<double>(listener->buffered()) / kRate;
    buffered_sum += buffered_ms;
    buffered_most = std::max(buffered_most, buffered_ms);
    ++samples;
    if (std::chrono::steady_clock::now() >= next_line) {
      next_line += 10s;
      std::printf("%6.0f s: played %.1f s, underruns %llu, output underflows %llu, ring %.1f ms (most %.1f ms)\n",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
                  static_cast<double>(listener->played() - played0) / kRate,
                  static_cast<unsigned long long>(listener->underruns() - underruns0),
                  static_cast<unsigned long long>(listener->output_underflows() - underflows0), buffered_ms,
                  buffered_most);
      std::fflush(stdout);
    }
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double played_s = static_cast<double>(listener->played() - played0) / kRate;
  const std::uint64_t underruns = listener->underruns() - underruns0;
  const std::uint64_t underflows = listener->output_underflows() - underflows0;
  const double delay_mean = output_ms + (samples ? buffered_sum / static_cast<double>(samples) : 0);
  const double delay_most = output_ms + buffered_most;
  monitor.remove_tap(listener);
  listener->stop();
  monitor.stop();
  sender.stop();
  std::printf("listen 1 of 8 ch L24 at 1 ms on JACK's dummy output at 48 kHz, 256 frames a period, underruns "
              "over %.0f s: %llu buffers (target <= 0)\n",
              wall, static_cast<unsigned long long>(underruns + underflows));
  std::printf("  of them, buffers the player could not fill: %llu; buffers the output said ran dry: %llu\n",
              static_cast<unsigned long long>(underruns), static_cast<unsigned long long>(underflows));
  std::printf("listen delay, mean: %.1f ms (target < 100 ms)\n", delay_mean);
  std::printf("listen delay, most: %.1f ms (target < 100 ms)\n", delay_most);
  std::printf("  the output's %.1f ms and the player's ring, mean %.1f ms, most %.1f ms (sampled every 100 ms)\n",
              output_ms, delay_mean - output_ms, buffered_most);
  std::printf("played %.1f s of audio in %.1f s\n", played_s, wall);
  return underruns + underflows == 0 && delay_mean < 100 && delay_most < 100 ? 0 : 1;
}
