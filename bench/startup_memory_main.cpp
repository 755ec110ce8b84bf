// Start-up memory against plain Tk: the peak resident memory of the tool's window after
// start, beside that of a plain wish script that builds the same widgets.
//
// The tool starts in an empty working folder (no device list), runs until its window is
// mapped and idle and then one second more, and reads its peak (VmHWM). It then writes
// its own widget tree as a wish script: every widget of the same class with the options
// that differ from their defaults (callbacks left out), the same geometry management,
// menu entries, named fonts and window geometry. wish runs that script under the same
// display, idles the same second and reports its own peak. Printed: both figures, their
// ratio (target 1.5 or less), and the mappings that are resident in the tool and not in
// wish, largest first.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/orvo_gui.h"
#include "startup_widget_script.h"

namespace {

long status_kb(const std::string& file, const std::string& key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

// Resident kB per mapped file (or [heap], [stack], anonymous) from /proc/<pid>/smaps.
std::map<std::string, long> resident_by_mapping(const std::string& smaps) {
  std::map<std::string, long> out;
  std::ifstream in(smaps);
  std::string line, current = "[anonymous]";
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line.rfind("Rss:", 0) == 0) {
      out[current] += std::atol(line.c_str() + 4);
    } else if (std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 17) {
      std::istringstream fields(line);
      std::string range, perms, offset, dev, inode, name;
      fields >> range >> perms >> offset >> dev >> inode;
      std::getline(fields >> std::ws, name);
      current = name.empty() ? "[anonymous]" : std::filesystem::path(name).filename().string();
      if (name.size() > 0 && name[0] == '[') current = name;
    }
  }
  return out;
}

const char* kWishTrailer = R"TCL(
proc ::orvo_peak {} {
  set f [open /proc/self/status]
  set text [read $f]
  close $f
  regexp {VmHWM:\s+(\d+)} $text -> kb
  proc ::orvo_count {w} {set n 1; foreach c [winfo children $w] {incr n [::orvo_count $c]}; return $n}
  puts "wish-widgets [::orvo_count .]"
  puts "wish-peak-kb $kb"
  set f [open /proc/self/smaps]
  set smaps [read $f]
  close $f
  puts "wish-smaps-begin"
  puts -nonewline $smaps
  puts "wish-smaps-end"
  flush stdout
  exit 0
}
update
after idle {after 1000 ::orvo_peak}
)TCL";

std::string run_wish(const std::filesystem::path& script) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], 1);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    execlp("wish", "wish", script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipe_fds[1]);
  std::string out;
  char buffer[65536];
  ssize_t n;
  while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  close(pipe_fds[0]);
  waitpid(pid, nullptr, 0);
  return out;
}

}  // namespace

int main() {
  auto dir = std::filesystem::temp_directory_path() / ("orvo-bench-startup-memory-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::current_path(dir);
  auto finish = [&](int rc) {
    std::filesystem::current_path("/");
    std::filesystem::remove_all(dir);
    std::fflush(stdout);
    std::_Exit(rc);
  };

  auto* gui = new OrvoGui(OrvoGui::Start::build_only);
  bool idle = false;
  std::string mark = gui->tcl().callback([&] { idle = true; }, "idle mark");
  gui->ui().pump_until([&] { return gui->tcl().call({"winfo", "ismapped", "."}) == "1"; }, std::chrono::seconds(10));
  gui->tcl().call({"after", "idle", mark});
  gui->ui().pump_until([&] { return idle; }, std::chrono::seconds(10));
  gui->ui().pump_until([] { return false; }, std::chrono::seconds(1));
  long tool_kb = status_kb("/proc/self/status", "VmHWM");
  auto tool_maps = resident_by_mapping("/proc/self/smaps");
  int widgets = std::atoi(gui->tcl()
                              .eval_trusted("proc ::orvo_count {w} {set n 1; foreach c [winfo children $w] "
                                            "{incr n [::orvo_count $c]}; return $n}; ::orvo_count .")
                              .c_str());

  auto script_file = dir / "same_widgets.tcl";
  {
    std::ofstream out(script_file, std::ios::binary);
    out << "# The widgets of the tool's window at start, built by plain Tk.\n"
        << gui->tcl().eval_trusted(kDumpScript) << "\n"
        << kWishTrailer;
  }
  std::string wish_out = run_wish(script_file);
  long wish_kb = -1;
  if (auto at = wish_out.find("wish-peak-kb "); at != std::string::npos) wish_kb = std::atol(wish_out.c_str() + at + 13);
  if (wish_kb <= 0) {
    std::printf("wish did not report its memory:\n%s\n", wish_out.c_str());
    finish(1);
  }
  std::map<std::string, long> wish_maps;
  if (auto b = wish_out.find("wish-smaps-begin\n"), e = wish_out.find("wish-smaps-end"); b != std::string::npos &&
                                                                                        e != std::string::npos) {
    auto smaps = dir / "wish.smaps";
    std::ofstream(smaps) << wish_out.substr(b + 17, e - b - 17);
    wish_maps = resident_by_mapping(smaps);
  }

  int wish_widgets = -1;
  if (auto at = wish_out.find("wish-widgets "); at != std::string::npos) wish_widgets = std::atoi(wish_out.c_str() + at + 13);
  std::printf("widgets: %d in the window, %d built by wish\n", widgets, wish_widgets);
  if (wish_widgets != widgets) {
    std::printf("wish did not build the same widgets\n");
    finish(1);
  }
  std::printf("tool window peak after start: %.1f MB (VmHWM)\n", tool_kb / 1024.0);
  std::printf("plain wish, same widgets:     %.1f MB (VmHWM)\n", wish_kb / 1024.0);
  std::printf("resident now, by mapping (tool minus wish, kB), largest first:\n");
  std::vector<std::pair<long, std::string>> diff;
  for (const auto& [name, kb] : tool_maps) {
    long other = wish_maps.count(name) ? wish_maps[name] : 0;
    if (kb - other >= 64) diff.emplace_back(kb - other, name);
  }
  std::sort(diff.rbegin(), diff.rend());
  for (std::size_t i = 0; i < diff.size() && i < 15; ++i) {
    std::printf("  %7ld  %s%s\n", diff[i].first, diff[i].second.c_str(), wish_maps.count(diff[i].second) ? "" : " (tool only)");
  }
  double ratio = static_cast<double>(tool_kb) / static_cast<double>(wish_kb);
  std::printf("start-up memory against plain wish: %.2f x (target 1.5 x or less)\n", ratio);
  finish(ratio <= 1.5 ? 0 : 1);
}
