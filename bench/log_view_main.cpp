// Measures a "View Log" of 10000 lines in the real window against morvek-sim's SSH shell:
// the time from the button press to the log shown, and the longest stretch the UI thread
// was busy meanwhile (seen as the largest delay of a 2 ms UI-thread timer).
//
//   xvfb-run -a build/orvo-bench-log-view [runs] [path of morvek-sim]
// (morvek-sim defaults to the one beside this program).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/orvo_gui.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
const char* const kPassword = "bench-password";

struct Sim {
  pid_t pid = -1;
  int ssh_port = -1;
};

Sim start_sim(const std::string& program, const std::string& address, const std::filesystem::path& data) {
  int out[2];
  if (pipe(out) != 0) return {};
  std::vector<std::string> args{program,        "--port", "0", "--ssh-port", "0", "--ssh-password", kPassword,
                                "--data-dir",   data.string(), "--device",   "KM7140@" + address};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  Sim sim;
  if (posix_spawn(&sim.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) sim.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  auto deadline = Clock::now() + std::chrono::seconds(15);
  while (sim.pid > 0 && text.find("ready\n") == std::string::npos && Clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[1024];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  if (auto at = text.find(" ssh="); at != std::string::npos) sim.ssh_port = std::stoi(text.substr(at + 5));
  return sim;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  std::string sim_program =
      argc > 2 ? argv[2] : (std::filesystem::absolute(argv[0]).parent_path() / "morvek-sim").string();
  auto dir = std::filesystem::temp_directory_path() / ("orvo-log-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::current_path(dir);

  const std::string address = "127.0.9." + std::to_string(2 + getpid() % 250);
  Sim sim = start_sim(sim_program, address, dir / "sim-data");
  if (sim.ssh_port <= 0) {
    std::fprintf(stderr, "cannot start %s\n", sim_program.c_str());
    return 2;
  }
  ssh_access::save_ssh_settings({"root", sim.ssh_port});

  auto* gui = new OrvoGui(OrvoGui::Start::build_only);
  auto& ui = gui->ui();
  ui.pump_until([] { return false; }, std::chrono::milliseconds(300));
  gui->ip.set(address);
  gui->online = true;
  gui->tcl().call({gui->tabs.settings_tab, "invoke"});

  // The busy probe: a 2 ms timer on the UI thread; its largest lateness is the longest
  // time the UI thread could not run it.
  std::atomic<long long> max_gap_us{0};
  auto last = std::make_shared<Clock::time_point>(Clock::now());
  ui.every(std::chrono::milliseconds(2), [&max_gap_us, last] {
    auto now = Clock::now();
    long long gap = std::chrono::duration_cast<std::chrono::microseconds>(now - *last).count();
    *last = now;
    if (gap > max_gap_us) max_gap_us = gap;
  });

  // The first read asks for the login; answer it, then measure the reads that follow.
  gui->tcl().call({gui->pages.view_hca_log, "invoke"});
  bool asked = ui.pump_until([&] { return gui->tcl().call({"winfo", "exists", gui->ssh_login_dialog.window}) == "1"; },
                             std::chrono::seconds(20));
  if (!asked) {
    std::fprintf(stderr, "no login dialog\n");
    return 2;
  }
  gui->tcl().call({gui->ssh_login_dialog.password_field, "insert", "0", kPassword});
  gui->tcl().call({gui->ssh_login_dialog.ok_button, "invoke"});
  ui.pump_until([&] { return !gui->flags.is_log_being_viewed.load(); }, std::chrono::seconds(60));

  std::printf("%-5s %14s %16s %12s\n", "run", "press->shown ms", "longest busy ms", "lines");
  double worst_busy = 0;
  for (int i = 1; i <= runs; ++i) {
    gui->update_terminal("");
    ui.pump_until([] { return false; }, std::chrono::milliseconds(100));
    max_gap_us = 0;
    *last = Clock::now();
    auto start = Clock::now();
    gui->tcl().call({gui->pages.view_hca_log, "invoke"});
    // The worker sets the flag first thing and clears it once the log is in the pane.
    ui.pump_until([&] { return gui->flags.is_log_being_viewed.load(); }, std::chrono::seconds(10));
    ui.pump_until([&] { return !gui->flags.is_log_being_viewed.load(); }, std::chrono::seconds(60));
    double shown_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    double busy_ms = max_gap_us / 1000.0 - 2.0;
    worst_busy = std::max(worst_busy, busy_ms);
    std::string text = gui->terminal_text();
    long lines = std::count(text.begin(), text.end(), '\n');
    std::printf("%-5d %14.1f %16.1f %12ld\n", i, shown_ms, busy_ms, lines);
  }
  // The pane's replacement alone, timed directly on the UI thread, with its redraw.
  {
    std::string log = gui->terminal_text();
    gui->update_terminal("");
    gui->tcl().call({"update"});
    auto start = Clock::now();
    gui->update_terminal(log);
    gui->tcl().call({"update", "idletasks"});
    std::printf("replacing the pane with the log (%zu bytes) and redrawing: %.1f ms\n", log.size(),
                std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::printf("longest UI-thread busy stretch: %.1f ms (target under 150 ms)\n", worst_busy);

  kill(sim.pid, SIGTERM);
  waitpid(sim.pid, nullptr, 0);
  std::error_code ignored;
  std::filesystem::current_path("/", ignored);
  std::filesystem::remove_all(dir, ignored);
  std::fflush(stdout);
  std::_Exit(worst_busy < 150 ? 0 : 1);
}
