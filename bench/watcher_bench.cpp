// Measures the UI-thread time of one field watcher cycle on each page of the real window.
// Build and run with bench/watcher_bench.sh (needs an X display; the script uses Xvfb).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "app/orvo_gui.h"

int main(int argc, char** argv) {
  int cycles = argc > 1 ? std::atoi(argv[1]) : 2000;
  auto dir = std::filesystem::temp_directory_path() / "orvo-watcher-bench";
  std::filesystem::create_directories(dir);
  std::filesystem::current_path(dir);

  Waits waits;
  waits.field_watcher = std::chrono::hours(1);  // the timer stays out of the measurement
  auto* gui = new OrvoGui(OrvoGui::Start::build_only, waits);
  gui->online = true;
  gui->type.set("Plexo I/O");  // the most widgets placed
  gui->ui().pump_until([] { return false; }, std::chrono::milliseconds(300));

  std::printf("%-14s %10s %10s %10s\n", "page", "median us", "p99 us", "max us");
  bool all_fast = true;
  for (const auto& [text, path, key] : gui->tab_table()) {
    gui->set_active_tab(text);
    gui->build_ui(key);
    gui->tcl().call({"update"});
    std::vector<double> us;
    us.reserve(cycles);
    for (int i = 0; i < cycles; ++i) {
      auto start = std::chrono::steady_clock::now();
      gui->field_watcher_cycle();
      auto end = std::chrono::steady_clock::now();
      us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
      if (i % 50 == 0) gui->ui().pump_ready();  // let redraws happen as in the product
    }
    std::sort(us.begin(), us.end());
    double median = us[us.size() / 2], p99 = us[us.size() * 99 / 100], max = us.back();
    std::printf("%-14s %10.1f %10.1f %10.1f\n", text.c_str(), median, p99, max);
    if (median >= 2000.0) all_fast = false;
  }
  std::printf("target: median under 2000 us per cycle: %s\n", all_fast ? "met" : "NOT met");
  std::fflush(stdout);
  std::_Exit(all_fast ? 0 : 1);
}
