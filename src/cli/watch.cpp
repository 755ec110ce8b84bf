// `orvo watch` and `orvo events`: the network read every few seconds with the Network
// window's reader, each change an event appended to the event log and printed; and the log
// read back, filtered, or followed as it grows.
#include "cli/watch.h"

#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "cli/metrics_server.h"
#include "cli/route_monitors.h"
#include "client/event_log.h"
#include "client/network.h"
#include "client/network_events.h"
#include "client/watch_metrics.h"

namespace orvo_cli {
namespace {

using SteadyClock = std::chrono::steady_clock;

// SIGINT, SIGTERM and SIGHUP, taken from a signalfd instead of handlers. Made before any
// thread starts, so that every thread inherits the blocked set and the signals wait in
// the descriptor until the command reads them.
class Signals {
 public:
  Signals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    fd_ = signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd_ < 0) throw Failure(std::string("cannot take signals: ") + std::strerror(errno));
  }
  ~Signals() { ::close(fd_); }
  Signals(const Signals&) = delete;
  Signals& operator=(const Signals&) = delete;

  // The next signal that arrives within `limit`, or 0.
  int wait(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, limit.count())));
    if (ready <= 0) return 0;
    signalfd_siginfo info{};
    if (::read(fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return 0;
    return static_cast<int>(info.ssi_signo);
  }

 private:
  sigset_t set_{};
  int fd_ = -1;
};

bool ends(int signal) { return signal == SIGINT || signal == SIGTERM; }

// What tells a file's change: its inode, size and modification time (none when missing).
struct FileStamp {
  bool exists = false;
  ino_t inode = 0;
  off_t size = 0;
  long long modified_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp stamp_of(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {true, st.st_ino, st.st_size, static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}

void print_event(const Globals& g, const network::Event& e) {
  if (g.json) {
    print_raw(json_output(e.json(), -1) + "\n");
  } else {
    print_text(e.text());
  }
}

struct WatchOptions {
  double interval = 5;
  std::string events;
  std::string metrics;  // HOST:PORT, or empty
  bool monitor_routes = false;
  std::size_t max_streams = 32;
  std::string interface;  // for the monitors; empty: the usual rule
};

std::filesystem::path log_path(const std::string& option) {
  return option.empty() ? network::default_event_log_path() : std::filesystem::path(option);
}

int run_watch(const Globals& g, const WatchOptions& o) {
  std::optional<std::pair<std::string, int>> metrics_at;
  if (!o.metrics.empty()) metrics_at = metrics_address(o.metrics);
  // The reads run on many short-lived threads; each would get an allocator arena of its
  // own, and the memory of a watcher that runs for months would follow the most threads
  // it ever had. Two arenas serve them well at a read's few allocations.
  mallopt(M_ARENA_MAX, 2);
  Signals signals;  // before the reader's and the monitors' threads
  std::unique_ptr<RouteMonitors> monitors;
  if (o.monitor_routes) monitors = std::make_unique<RouteMonitors>(o.interface, o.max_streams);
  FileStamp list_stamp = stamp_of(g.devices_file);
  DeviceList list = read_devices(g);
  std::unique_ptr<network::EventLog> log;
  try {
    log = std::make_unique<network::EventLog>(log_path(o.events));
  } catch (const std::runtime_error& e) {
    throw Failure(e.what());
  }
  // What /metrics shows: the latest readings and routes (`current`, below), written only
  // when scraped. The loop changes them with `published_mutex` held.
  std::mutex published_mutex;
  network::NetworkRound current;
  network::WatchFigures published_figures;
  std::shared_ptr<const network::MonitoringReport> published_monitoring;
  std::unique_ptr<MetricsServer> metrics;
  if (metrics_at) {
    metrics = std::make_unique<MetricsServer>(metrics_at->first, metrics_at->second);
    metrics->publish([&] {
      std::lock_guard lock(published_mutex);
      return network::metrics_text(current, published_figures, network::Clock::now(), published_monitoring.get());
    });
  }
  network::WatchFigures figures;

  const auto interval = std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(o.interval));
  network::NetworkReader reader(16, g.port);
  reader.set_devices(list);
  network::ChangeFinder changes;
  bool reread = false;

  auto finish = [&] {
    if (monitors) monitors->stop();
    if (metrics) metrics.reset();  // before what it shows goes
    reader.stop();
    log->close();
    return exit_ok;
  };

  auto emit = [&](const std::vector<network::Event>& events) {
    for (const network::Event& e : events) {
      try {
        log->append(e);
      } catch (const std::runtime_error& failure) {
        if (monitors) monitors->stop();
        metrics.reset();
        reader.stop();
        throw Failure(failure.what());
      }
      print_event(g, e);
    }
  };

  // `current` holds the readings as they are now: every device keeps its last finished
  // reading while it is read again. Copied from the reader only where a reading changed.
  std::vector<std::uint64_t> stamps;
  std::uint64_t taken_generation = 0;
  SteadyClock::time_point round_start{};
  bool round_done = true;

  // Takes the readings that finished since the last look: their events are found and
  // written now, not at the next round, so that a device that stops answering is told as
  // soon as its read gives up. `list_changed`: the device list was set again.
  auto take = [&](bool list_changed) {
    const std::uint64_t generation = reader.generation();
    if (!list_changed && generation == taken_generation) return;
    taken_generation = generation;
    std::unique_lock lock(published_mutex);
    const std::size_t rows_before = current.readings.size();
    const std::size_t copied = reader.update(current.readings, stamps);
    if (!round_done) {
      const network::NetworkReader::Lanes lanes = reader.lanes();
      if (lanes.waiting == 0 && lanes.placed == 0) {
        // Every device of the round that answers has been read (the reads of silent
        // devices, in the stalled lane, are not waited for).
        round_done = true;
        figures.round_seconds = std::chrono::duration<double>(SteadyClock::now() - round_start).count();
        ++figures.rounds;
        published_figures = figures;
      }
    }
    if (copied == 0 && current.readings.size() == rows_before && !list_changed) return;
    // Nothing is judged until every listed device has finished its first read: a route
    // whose sending device has not been read yet matches no sender, and would be told
    // broken, then whole again, and a device's "seen" would count it broken. So the first
    // round's events come together once its last device has been read (a silent one
    // after its 10 s without data), and after a change of the list the events wait so for
    // the new devices. The metrics keep the routes as last matched meanwhile (none at the
    // start); a changed list is matched at once, since the old routes name its rows by
    // their place.
    const bool unread = std::any_of(current.readings.begin(), current.readings.end(), [](const auto& r) {
      return r.state == network::DeviceState::not_read;
    });
    if (!unread || list_changed) current.routes = network::match_routes(current.readings);
    lock.unlock();
    if (unread) return;
    emit(changes.next(current, stamps, std::chrono::system_clock::now()));
  };

  // Whether the device list file changed and has stayed the same for a moment since: a
  // file being written is read whole, not half written (an empty list would drop every
  // device). Signals that come meanwhile are taken: `ended` when one ends the watch.
  auto list_file_changed = [&](bool& ended) {
    const FileStamp now = stamp_of(g.devices_file);
    if (now == list_stamp) return false;
    const int signal = signals.wait(std::chrono::milliseconds(250));
    ended = ends(signal);
    return signal == SIGHUP || stamp_of(g.devices_file) == now;
  };

  for (;;) {
    bool ended = false;
    if (!reread) reread = list_file_changed(ended);
    if (ended) return finish();
    if (reread) {
      reread = false;
      list_stamp = stamp_of(g.devices_file);
      try {
        list = read_devices(g);
        reader.set_devices(list);
        take(true);
      } catch (const UsageError& e) {
        print_error(std::string(e.what()) + "; the devices read before are watched on");
      }
    }
    // A round every interval, whatever the last one left running: a device still being
    // read is not asked again, and keeps its last reading meanwhile.
    const auto start = SteadyClock::now();
    if (!round_done) figures.round_seconds = std::chrono::duration<double>(start - round_start).count();
    round_start = start;
    round_done = false;
    figures.round_start_unix =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // What the readings of the last round freed goes back to the system.
    malloc_trim(0);
    reader.read_all();
    if (monitors) {
      // The monitors follow the routes as the readings show them at each round.
      std::vector<network::Event> stream_events = monitors->next(current, std::chrono::system_clock::now());
      // On standard error with --json, where standard output holds events only.
      if (auto line = monitors->changed_text()) g.json ? print_error(*line) : print_text(*line);
      if (metrics) {
        auto report = std::make_shared<const network::MonitoringReport>(monitors->report());
        std::lock_guard lock(published_mutex);
        published_monitoring = std::move(report);
      }
      emit(stream_events);
    }

    // Until the next round the readings are taken as they finish (looked for every 50 ms;
    // a look that finds none costs next to nothing). A changed device list starts a round
    // now.
    while (!reread && SteadyClock::now() - start < interval) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(interval - (SteadyClock::now() - start));
      const int signal = signals.wait(std::clamp(left, std::chrono::milliseconds(0), std::chrono::milliseconds(50)));
      if (ends(signal)) return finish();
      if (signal == SIGHUP || list_file_changed(ended)) reread = true;
      if (ended) return finish();
      take(false);
    }
  }
}

// "2h", "90m", "1h30m", "45s", "1d" before now, or a time ("2026-12-17T16:05:03Z").
std::chrono::system_clock::time_point since_time(const std::string& text) {
  if (auto t = network::parse_event_time(text)) return *t;
  long long seconds = 0;
  std::size_t at = 0;
  bool any = false;
  while (at < text.size()) {
    std::size_t end = at;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    if (end == at || end == text.size() || end - at > 9) {
      any = false;
      break;
    }
    const long long n = std::stoll(text.substr(at, end - at));
    const char unit = text[end];
    const long long scale = unit == 's' ? 1 : unit == 'm' ? 60 : unit == 'h' ? 3600 : unit == 'd' ? 86400 : 0;
    if (scale == 0) {
      any = false;
      break;
    }
    seconds += n * scale;
    any = true;
    at = end + 1;
  }
  if (!any) {
    throw UsageError("--since: expected a time span (2h, 30m, 1h30m, 45s, 1d) or a time "
                     "(2026-12-17T16:05:03Z), not '" + text + "'");
  }
  return std::chrono::system_clock::now() - std::chrono::seconds(seconds);
}

struct EventsOptions {
  std::string since;
  std::vector<std::string> devices;
  std::vector<std::string> kinds;
  bool follow = false;
  std::string events;
};

// Which events are shown.
struct EventFilter {
  std::optional<std::chrono::system_clock::time_point> since;
  std::vector<std::string> devices;  // a name or an address
  std::set<std::string> kinds;

  bool takes(const network::Event& e) const {
    if (!kinds.empty() && !kinds.count(e.kind)) return false;
    if (!devices.empty() && std::none_of(devices.begin(), devices.end(), [&](const std::string& d) {
          return d == e.device.name || d == e.device.address;
        })) {
      return false;
    }
    if (since) {
      const auto t = network::parse_event_time(e.time);
      if (!t || *t < *since) return false;
    }
    return true;
  }
};

// Follows the current file of a log as it grows and is rotated: the whole lines written
// since the last look.
class LogFollower {
 public:
  explicit LogFollower(std::filesystem::path path) : path_(std::move(path)) {}
  ~LogFollower() { close(); }
  LogFollower(const LogFollower&) = delete;
  LogFollower& operator=(const LogFollower&) = delete;

  // Opens the current file, to be read from its start.
  void start() { open(); }

  // The lines added since the last call, whole lines only.
  std::string next() {
    std::string out;
    if (fd_ < 0) {
      open();  // the log did not exist yet: it is read from its start
      if (fd_ < 0) return out;
    }
    drain(out);
    // Rotated (or replaced): the rest of the old file was read above; the new one is
    // read from its start.
    struct stat now{};
    if (::stat(path_.c_str(), &now) == 0 && now.st_ino != inode_) {
      close();
      open();
      if (fd_ >= 0) drain(out);
    }
    const std::size_t end = pending_.rfind('\n');
    if (end != std::string::npos) {
      out = pending_.substr(0, end + 1);
      pending_.erase(0, end + 1);
    }
    return out;
  }

 private:
  void open() {
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return;
    struct stat st{};
    inode_ = fstat(fd_, &st) == 0 ? st.st_ino : 0;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void drain(std::string&) {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  std::filesystem::path path_;
  int fd_ = -1;
  ino_t inode_ = 0;
  std::string pending_;
};

int run_events(const Globals& g, const EventsOptions& o) {
  EventFilter filter;
  if (!o.since.empty()) filter.since = since_time(o.since);
  filter.devices = o.devices;
  for (const std::string& k : o.kinds) {
    const auto& known = network::event_kinds();
    if (std::find(known.begin(), known.end(), k) == known.end()) {
      std::string all;
      for (const std::string& name : known) all += std::string(all.empty() ? "" : ", ") + name;
      throw UsageError("--kind: unknown kind '" + k + "'; the kinds are " + all);
    }
    filter.kinds.insert(k);
  }
  const std::filesystem::path path = log_path(o.events);
  std::optional<Signals> signals;
  if (o.follow) signals.emplace();
  if (!o.follow) {
    if (network::event_log_files(path).empty()) {
      throw Failure("there is no event log " + path.string() + " (orvo watch writes it)");
    }
    for (const network::Event& e : network::read_event_log(path)) {
      if (filter.takes(e)) print_event(g, e);
    }
    return exit_ok;
  }
  // Following: the current file is opened first and read through the follower, so that
  // no line is shown twice or missed between the first read and the next ones.
  LogFollower follower(path);
  follower.start();
  for (const std::filesystem::path& file : network::event_log_files(path)) {
    if (file == path) continue;
    std::ifstream in(file, std::ios::binary);  // a file rotated away meanwhile reads as empty
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const network::Event& e : network::parse_event_lines(text)) {
      if (filter.takes(e)) print_event(g, e);
    }
  }
  for (;;) {
    for (const network::Event& e : network::parse_event_lines(follower.next())) {
      if (filter.takes(e)) print_event(g, e);
    }
    if (ends(signals->wait(std::chrono::milliseconds(200)))) return exit_ok;
  }
}

}  // namespace

void add_watch_commands(CLI::App& app, Globals& g, Command& run) {
  auto w = std::make_shared<WatchOptions>();
  CLI::App* watch = add_command(
      app, "watch",
      "Watches the listed devices until stopped: every --interval seconds every device is read as the Network window "
      "reads it (16 at a time, the same limits), and every change since the round before is one event: a device that "
      "stops or starts answering or changes state, a PTP clock state or master that changes, a stream added or "
      "removed, a route broken or whole again, a device taken off the list. The first round records each device once (\"seen\", with its starting "
      "state). Events are appended to the event log (--events, default $XDG_STATE_HOME/orvo/events.jsonl, rotated at "
      "10 MiB, three old files kept) and printed, one line each (JSON lines with --json), as each device's read "
      "finishes, once every listed device's first read has ended. A round begins every interval whatever the last one left running: a device still being read is "
      "not asked again and keeps its last reading, and a device that does not answer never delays the others. SIGHUP, or a change of the device list file, reads the list again; "
      "SIGINT or SIGTERM ends the watch with exit status 0. --metrics also serves the state of every device and "
      "route as Prometheus metrics. --monitor-routes also receives the stream each route takes (its sender, on both "
      "paths), at most --max-streams at once in route order: a stream that begins or stops losing packets, or stops "
      "or starts arriving, is an event too, and the metrics count its packets and show its jitter, path offset and "
      "levels. Which routes are monitored, and why others are not, is told at the start and when it changes. An "
      "event log that cannot be written, or a metrics address that cannot be "
      "listened on, is refused at the start with exit status 1.");
  watch->add_option("--interval", w->interval, "Seconds from the start of one round to the start of the next")
      ->check(CLI::Range(0.1, 86400.0))
      ->capture_default_str();
  watch->add_option("--events", w->events,
                    "The event log (default: $XDG_STATE_HOME/orvo/events.jsonl, else "
                    "~/.local/state/orvo/events.jsonl)")
      ->type_name("FILE");
  watch->add_option("--metrics", w->metrics,
                    "Serve Prometheus metrics at http://HOST:PORT/metrics (HOST an IPv4 address or localhost; "
                    "port 9862 when none is given; \":PORT\" listens on every address)")
      ->type_name("HOST:PORT");
  watch->add_flag("--monitor-routes", w->monitor_routes,
                  "Receive the source stream of each route (both paths) and tell its losses and silences");
  watch->add_option("--max-streams", w->max_streams, "With --monitor-routes: the most streams received at once")
      ->check(CLI::Range(1, 1024))
      ->capture_default_str();
  watch->add_option("--monitor-interface", w->interface,
                    "With --monitor-routes: the interface to receive on, its name or IPv4 address (default: "
                    "ORVO_MONITOR_INTERFACE, else ORVO_SAP_INTERFACE, else the system's choice)")
      ->type_name("IF");
  watch->callback([&g, &run, w] { run = [&g, w] { return run_watch(g, *w); }; });

  auto e = std::make_shared<EventsOptions>();
  CLI::App* events = add_command(
      app, "events",
      "Shows the events of the event log that orvo watch writes, oldest first, including its rotated files: one line "
      "each, or JSON lines with --json. --since, --device and --kind choose which; --follow then shows new events as "
      "they are written, until SIGINT or SIGTERM. A torn last line (a watcher killed while it wrote) is skipped.");
  events->add_option("--since", e->since, "Only events since this long ago (2h, 30m, 1h30m, 45s, 1d) or this time "
                                          "(2026-12-17T16:05:03Z)")
      ->type_name("SPAN|TIME");
  events->add_option("--device", e->devices, "Only events of this device (its name or address); may be repeated")
      ->type_name("NAME")
      ->allow_extra_args(false);
  events->add_option("--kind", e->kinds, "Only events of this kind (seen, device-not-answering, route-broken, ...); "
                                         "may be repeated")
      ->type_name("KIND")
      ->allow_extra_args(false);
  events->add_flag("--follow", e->follow, "Show new events as they are written");
  events->add_option("--events", e->events, "The event log (default: as orvo watch)")->type_name("FILE");
  events->callback([&g, &run, e] { run = [&g, e] { return run_events(g, *e); }; });
}

}  // namespace orvo_cli
