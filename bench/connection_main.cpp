// Connection time: from the device button to "Successfully connected to {}" with the device
// bar enabled, against a simulated device on loopback. Prints the total, the number of full
// passes, and the tool's own time per pass beyond its fixed 1-second wait (target < 100 ms).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/orvo_gui.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: orvo-bench-connection <path of morvek-sim> [address]\n");
    return 2;
  }
  std::string address = argc > 2 ? argv[2] : "127.0.9.2";
  auto dir = std::filesystem::temp_directory_path() / ("orvo-bench-connection-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::current_path(dir);
  std::string device_arg = "KM7140@" + address;
  pid_t sim = fork();
  if (sim == 0) {
    freopen("/dev/null", "w", stdout);
    execl(argv[1], argv[1], "--device", device_arg.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  save_device_list(dir / "devices.json", {{"Bench", address}});
  auto* gui = new OrvoGui(OrvoGui::Start::build_only);
  auto& ui = gui->ui();
  ui.pump_until([&] { return gui->device_list.size() == 1; }, std::chrono::seconds(5));
  // Let the simulator come up: the tool's own probe of it must not fail on a cold start.
  for (int i = 0; i < 100 && std::system(("curl -s -o /dev/null http://" + address + ":50002/morvek").c_str()) != 0; ++i) {
    usleep(50000);
  }

  int rc = 0;
  for (int round = 1; round <= 3; ++round) {
    gui->update_terminal("");
    int passes = 0;
    std::string last;
    auto start = std::chrono::steady_clock::now();
    gui->tcl().call({".device_frame.device0", "invoke"});
    bool done = ui.pump_until(
        [&] {
          std::string t = gui->terminal_text();
          if (t != last) {
            last = t;
            if (t.rfind("Attempting to connect", 0) == 0) ++passes;
          }
          return t.rfind("Successfully connected", 0) == 0 &&
                 gui->tcl().call({OrvoGui::add_device_button, "cget", "-state"}) == "normal";
        },
        std::chrono::seconds(30));
    double total = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!done) {
      std::printf("round %d: no connection (%s)\n", round, last.c_str());
      rc = 1;
      continue;
    }
    double own = (total - passes * 1000.0) / passes;
    std::printf("round %d: %.0f ms in %d full pass(es); own work %.1f ms per pass (target < 100 ms)\n", round, total,
                passes, own);
  }
  kill(sim, SIGTERM);
  waitpid(sim, nullptr, 0);
  std::filesystem::current_path("/");
  std::filesystem::remove_all(dir);
  std::fflush(stdout);
  std::_Exit(rc);
}
