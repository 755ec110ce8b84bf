// Start-up time: from the moment the launcher took its time stamp (argv[1], nanoseconds of
// the realtime clock) to the first idle moment of the mapped main window.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "app/orvo_gui.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: orvo-bench-startup <start time in ns>\n");
    return 2;
  }
  long long start_ns = std::atoll(argv[1]);
  auto* gui = new OrvoGui(OrvoGui::Start::build_only);
  bool idle = false;
  std::string mark = gui->tcl().callback([&] { idle = true; }, "idle mark");
  gui->ui().pump_until([&] { return gui->tcl().call({"winfo", "ismapped", "."}) == "1"; }, std::chrono::seconds(10));
  gui->tcl().call({"after", "idle", mark});
  gui->ui().pump_until([&] { return idle; }, std::chrono::seconds(10));
  long long now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  std::printf("%.1f\n", (now_ns - start_ns) / 1e6);
  std::fflush(stdout);
  std::_Exit(0);
}
