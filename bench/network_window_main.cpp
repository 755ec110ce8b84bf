// The Network window under load, in the real window:
//   stalls       200 simulated devices read every 5 s while the main window is in use
//                (tabs switched, the pane written): the UI thread's stalls, seen as the
//                lateness of a 2 ms UI-thread timer, largest and 99th percentile
//   grid-draw    the routing grid of 40 devices of 8 senders each (every device taking a
//                sender of the next): the time to draw it, with Tk's redraw
//   grid-scroll  the same grid scrolled both ways step by step: the longest step, with
//                its redraw
//
//   xvfb-run -a build-release/orvo-bench-network-window [path of morvek-sim] [stalls|grid-draw|grid-scroll]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/orvo_gui.h"
#include "network/network_window.h"

// The process environment, passed on to the spawned simulator.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Spawns the simulator through nice with port 50002 and one KM7110 per address. It polls the
// stdout pipe every 200 ms for up to 60 s until "ready" appears. It returns the pid, or -1 after
// sending SIGTERM if "ready" never came. argv[0] is an absolute path because posix_spawn does not
// search PATH.
pid_t start_sim(const std::string& program, const std::vector<std::string>& addresses) {
  int out[2];
  if (pipe(out) != 0) return -1;
  // The simulated devices stand for other machines: at the lowest priority, their work
  // on this machine's cores is not counted as the window's.
  std::vector<std::string> args{"/usr/bin/nice", "-n", "19", program, "--port", "50002", "--ssh-port", "0"};
  for (const auto& a : addresses) {
    args.push_back("--device");
    args.push_back("KM7110@" + a);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's write end closed, read returns 0 once the child exits, which ends the wait.
  close(out[1]);
  std::string text;
  auto deadline = Clock::now() + std::chrono::seconds(60);
  // The text is gathered across reads, so a "ready" split over two reads is still found.
  while (pid > 0 && text.find("ready") == std::string::npos && Clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    // On a timeout or an interrupted poll, the loop goes back to check the deadline.
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  if (text.find("ready") == std::string::npos) {
    if (pid > 0) kill(pid, SIGTERM);
    return -1;
  }
  return pid;
}

// The lateness of a 2 ms UI-thread timer, in milliseconds, for every firing.
struct StallProbe {
  // Milliseconds by which each firing came later than 2 ms after the previous one.
  std::vector<double> lateness;
  // The time of the previous firing, updated on every firing even while recording is off.
  Clock::time_point last = Clock::now();
  bool on = false;
};

// Each firing reschedules itself 2 ms later on the UI thread, so any busy stretch of that thread
// delays the next firing. For example, 9.5 ms between firings records 7.5 ms, and anything under 2
// ms counts as 0. gui and p are captured by reference.
void probe(OrvoGui& gui, StallProbe& p) {
  gui.ui().after(std::chrono::milliseconds(2), [&gui, &p] {
    const auto now = Clock::now();
    if (p.on) p.lateness.push_back(std::max(0.0, std::chrono::duration<double, std::milli>(now - p.last).count() - 2.0));
    p.last = now;
    probe(gui, p);
  });
}

int stalls(OrvoGui& gui, const std::string& sim_program) {
  std::vector<std::string> addresses;
  const int base = 10 + getpid() % 200;
  for (int i = 0; i < 200; ++i) addresses.push_back("127." + std::to_string(base) + "." + std::to_string(i / 250) + "." +
                                                   std::to_string(2 + i % 250));
  const pid_t sim = start_sim(sim_program, addresses);
  if (sim <= 0) {
    std::fprintf(stderr, "cannot start %s with 200 devices\n", sim_program.c_str());
    return 2;
  }
  auto& ui = gui.ui();
  gui.device_list.clear();
  for (std::size_t i = 0; i < addresses.size(); ++i) gui.device_list.push_back({"Device " + std::to_string(i + 1), addresses[i]});
  gui.update_device_buttons();
  gui.network_window().open();
  // Waits up to 60 s for all 200 readings to be online. The result is printed but does not decide
  // the exit status.
  const bool filled = ui.pump_until(
      [&] {
        const auto& r = gui.network_window().view().readings;
        return r.size() == 200 && std::all_of(r.begin(), r.end(), [](const auto& d) {
                 return d.state == network::DeviceState::online;
               });
      },
      std::chrono::seconds(60));
  std::printf("200 devices online: %s\n", filled ? "yes" : "no");

  StallProbe p;
  probe(gui, p);
  // A 200 ms warm-up while firings are not recorded. last is then reset so the first recorded
  // firing is measured from this moment.
  ui.pump_until([] { return false; }, std::chrono::milliseconds(200));
  p.on = true;
  p.last = Clock::now();
  // 30 s: six rounds, the main window in use meanwhile.
  const auto end = Clock::now() + std::chrono::seconds(30);
  const char* tabs[] = {"add_senders", "add_receivers", "sessions", "settings"};
  int step = 0;
  // Every 100 ms of pumping, the next of the four tabs is invoked through its widget in tab_table,
  // and a line is written to the pane. That comes to about 300 steps in 30 s.
  while (Clock::now() < end) {
    ui.pump_until([] { return false; }, std::chrono::milliseconds(100));
    const int i = step++ % 4;
    gui.tcl().call({gui.tab_table()[i][1], "invoke"});
    gui.update_terminal("step " + std::to_string(step) + " " + tabs[i]);
  }
  p.on = false;
  std::vector<double> l = p.lateness;
  std::sort(l.begin(), l.end());
  const double max = l.empty() ? 0 : l.back();
  // Nearest-rank index: 15000 firings give index 14850. min keeps the index in range for very few
  // firings, so 1 firing gives index 0.
  const double p99 = l.empty() ? 0 : l[std::min(l.size() - 1, l.size() * 99 / 100)];
  std::printf("UI-thread timer firings: %zu\n", l.size());
  std::printf("largest UI stall, 200 devices every 5 s: %.1f ms (target < 50 ms)\n", max);
  std::printf("99th percentile UI stall, 200 devices every 5 s: %.1f ms (target < 16 ms)\n", p99);
  gui.network_window().close();
  kill(sim, SIGTERM);
  waitpid(sim, nullptr, 0);
  return max < 50 && p99 < 16 ? 0 : 1;
}

// 40 devices of 8 senders each; device i has a receiver for sender 0 of device i+1.
void make_grid(OrvoGui& gui) {
  auto& n = gui.network_window().view();
  n.readings.clear();
  for (int d = 0; d < 40; ++d) {
    network::DeviceReading r;
    r.entry = {"Device " + std::to_string(d + 1), "10.0.0." + std::to_string(d + 1)};
    r.state = network::DeviceState::online;
    r.type = "Tolva-X Combo I/O";
    for (int s = 0; s < 8; ++s) {
      r.senders.push_back({"s" + std::to_string(d) + "-" + std::to_string(s),
                           network::Json{{"username", "Sender " + std::to_string(s + 1)}, {"ports", {1, 2}}}});
    }
    n.readings.push_back(std::move(r));
  }
  n.routes.clear();
  // The receiver of device d takes sender 0 of device d+1, and device 39 wraps to device 0.
  // Devices 0, 7, 14, 21, 28 and 35, six routes in all, are marked source_changed.
  for (int d = 0; d < 40; ++d) {
    network::Route route;
    route.receiving_device = static_cast<std::size_t>(d);
    route.receiver_label = "In " + std::to_string(d);
    route.sending_device = static_cast<std::size_t>((d + 1) % 40);
    route.sender_uuid = "s" + std::to_string((d + 1) % 40) + "-0";
    route.state = d % 7 == 0 ? network::RouteState::source_changed : network::RouteState::ok;
    n.routes.push_back(route);
  }
}

// Reopens the window and clears its reader, so only the made-up readings are drawn. It shows the
// grid tab, then times ten draws, each with Tk's pending idle redraw flushed. With scroll set, it
// steps the x and then the y view 150 times by 3 units one way and 150 back, keeping the longest
// step.
int grid(OrvoGui& gui, bool scroll) {
  gui.network_window().open();
  gui.network_window().close();  // no reads: the grid is drawn from made-up readings
  gui.network_window().open();
  gui.network_window().view().reader.reset();  // ends its timer too
  gui.tcl().call({gui.network_window().view().notebook, "select", gui.network_window().view().grid_frame});
  // Processes pending events so the grid tab is shown before any timing.
  gui.tcl().call({"update"});
  make_grid(gui);
  std::vector<double> draws;
  for (int i = 0; i < 10; ++i) {
    const auto start = Clock::now();
    gui.network_window().draw_grid();
    // Flushes the redraws Tk defers to idle time, so they fall inside the measured draw.
    gui.tcl().call({"update", "idletasks"});
    draws.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(draws.begin(), draws.end());
  std::printf("columns %zu, rows %zu, filled cells %zu\n", gui.network_window().view().grid.columns.size(), gui.network_window().view().grid.rows.size(),
              gui.network_window().view().grid.cells.size());
  if (!scroll) {
    std::printf("routing grid draw, 40 devices x 8 senders (median of 10): %.1f ms (target < 200 ms)\n",
                draws[draws.size() / 2]);
    return draws[draws.size() / 2] < 200 ? 0 : 1;
  }
  double worst = 0;
  for (const char* way : {"::orvo_network_grid_xview", "::orvo_network_grid_yview"}) {
    for (const char* direction : {"3", "-3"}) {
      for (int i = 0; i < 150; ++i) {
        const auto start = Clock::now();
        gui.tcl().call({way, "scroll", direction, "units"});
        gui.tcl().call({"update", "idletasks"});
        worst = std::max(worst, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
    }
  }
  std::printf("longest routing grid scroll step, 40 devices x 8 senders: %.1f ms (target < 16 ms)\n", worst);
  return worst < 16 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Without an argument, the simulator is morvek-sim beside this executable.
  const std::string sim_program =
      argc > 1 ? argv[1] : (std::filesystem::absolute(argv[0]).parent_path() / "morvek-sim").string();
  const std::string what = argc > 2 ? argv[2] : "stalls";
  auto dir = std::filesystem::temp_directory_path() / ("orvo-network-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // The GUI runs with a fresh folder named by pid as its working directory, so whatever it writes
  // there is removed at the end.
  std::filesystem::current_path(dir);
  auto* gui = new OrvoGui(OrvoGui::Start::build_only);
  // Waits up to 10 s for the device list to be loaded before anything is measured. Its contents
  // are then replaced or unused.
  gui->ui().pump_until([&] { return gui->device_list_loaded.load(); }, std::chrono::seconds(10));
  int status = 2;
  if (what == "stalls") status = stalls(*gui, sim_program);
  else if (what == "grid-draw") status = grid(*gui, false);
  else if (what == "grid-scroll") status = grid(*gui, true);
  else std::fprintf(stderr, "unknown measurement: %s\n", what.c_str());
  std::error_code ignored;
  // Leaves the folder before removing it.
  std::filesystem::current_path("/", ignored);
  std::filesystem::remove_all(dir, ignored);
  std::fflush(stdout);
  // _Exit skips destructors, so the GUI is never torn down, and it does not flush stdio, which is
  // why stdout is flushed just before.
  std::_Exit(status);
}
