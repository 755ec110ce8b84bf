// Start-up time: from the moment the launcher took its time stamp (argv[1], nanoseconds of
// the realtime clock) to the first idle moment of the mapped main window.
//
// With --wish-script FILE it instead writes the window's widgets at start as a wish script
// that builds them with default options and prints its own start-up time the same way
// (its argument: the launcher's time stamp), for the comparison with plain Tk.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/orvo_gui.h"
#include "startup_widget_script.h"

namespace {

// Ends the wish script: from its own launch to the first idle moment of its mapped window.
const char* kTimedTrailer = R"TCL(
set ::orvo_start_us [expr {[lindex $argv 0] / 1000}]
bind . <Map> {if {"%W" eq "."} {set ::orvo_mapped 1}}
if {![winfo ismapped .]} { vwait ::orvo_mapped }
after idle {
  puts [format %.1f [expr {([clock microseconds] - $::orvo_start_us) / 1000.0}]]
  flush stdout
  exit 0
}
)TCL";

}  // namespace

int main(int argc, char** argv) {
  const bool script = argc == 3 && std::string(argv[1]) == "--wish-script";
  if (argc != 2 && !script) {
    std::fprintf(stderr, "usage: orvo-bench-startup <start time in ns>\n"
                         "       orvo-bench-startup --wish-script FILE\n");
    return 2;
  }
  auto* gui = new OrvoGui(OrvoGui::Start::build_only);
  bool idle = false;
  std::string mark = gui->tcl().callback([&] { idle = true; }, "idle mark");
  gui->ui().pump_until([&] { return gui->tcl().call({"winfo", "ismapped", "."}) == "1"; }, std::chrono::seconds(10));
  gui->tcl().call({"after", "idle", mark});
  gui->ui().pump_until([&] { return idle; }, std::chrono::seconds(10));
  long long now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  if (script) {
    gui->tcl().eval_trusted("namespace eval ::orvo_dump { variable defaults 1 }");
    std::ofstream out(argv[2], std::ios::binary);
    out << "# The widgets of the tool's window at start, built by plain Tk with default options.\n"
        << gui->tcl().eval_trusted(kDumpScript) << "\n"
        << kTimedTrailer;
    out.close();
    std::_Exit(out ? 0 : 1);
  }
  std::printf("%.1f\n", (now_ns - std::atoll(argv[1])) / 1e6);
  std::fflush(stdout);
  std::_Exit(0);
}
