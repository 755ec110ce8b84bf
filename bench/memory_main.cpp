// Memory: peak resident memory of the tool idle after connecting to a simulated device on
// loopback. Connects through the device button, waits until the device has had no request
// for a second (the settings load is over), lets the window idle two more seconds, then
// prints VmHWM (peak) and VmRSS (now) of this process from /proc (target: peak < 40 MB).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/orvo_gui.h"

namespace {

// A "VmXXX:   1234 kB" line of /proc/self/status, in kB; -1 when missing.
long status_kb(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

// The simulated device's request count, from its control path; -1 when it does not answer.
long sim_requests(const std::string& address) {
  std::string command = "curl -s --max-time 2 http://" + address + ":50002/sim/stats";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return -1;
  std::string text;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) text += buffer;
  pclose(pipe);
  auto at = text.find("\"requests\":");
  return at == std::string::npos ? -1 : std::atol(text.c_str() + at + 11);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: orvo-bench-memory <path of morvek-sim> [address]\n");
    return 2;
  }
  std::string address = argc > 2 ? argv[2] : "127.0.9.3";
  auto dir = std::filesystem::temp_directory_path() / ("orvo-bench-memory-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::current_path(dir);
  std::string device = "KM7140@" + address;
  pid_t sim = fork();
  if (sim == 0) {
    freopen("/dev/null", "w", stdout);
    execl(argv[1], argv[1], "--device", device.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  auto finish = [&](int rc) {
    kill(sim, SIGTERM);
    waitpid(sim, nullptr, 0);
    std::filesystem::current_path("/");
    std::filesystem::remove_all(dir);
    std::fflush(stdout);
    std::_Exit(rc);
  };
  save_device_list(dir / "devices.json", {{"Bench", address}});
  auto* gui = new OrvoGui(OrvoGui::Start::build_only);
  auto& ui = gui->ui();
  ui.pump_until([&] { return gui->device_list.size() == 1; }, std::chrono::seconds(5));
  for (int i = 0; i < 100 && sim_requests(address) < 0; ++i) usleep(50000);

  gui->tcl().call({".device_frame.device0", "invoke"});
  bool connected = ui.pump_until(
      [&] {
        return gui->terminal_text().rfind("Successfully connected", 0) == 0 &&
               gui->tcl().call({OrvoGui::add_device_button, "cget", "-state"}) == "normal";
      },
      std::chrono::seconds(30));
  if (!connected) {
    std::printf("no connection: %s\n", gui->terminal_text().c_str());
    finish(1);
  }
  // Idle: the device has seen no request but these reads for a whole second (at most 15 s of waiting).
  long last = sim_requests(address);
  auto quiet_since = std::chrono::steady_clock::now();
  auto give_up = quiet_since + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < give_up &&
         std::chrono::steady_clock::now() - quiet_since < std::chrono::seconds(1)) {
    ui.pump_until([] { return false; }, std::chrono::milliseconds(200));
    long now = sim_requests(address);
    if (now != last + 1) quiet_since = std::chrono::steady_clock::now();  // +1: this read itself
    last = now;
  }
  ui.pump_until([] { return false; }, std::chrono::seconds(2));

  long hwm = status_kb("VmHWM"), rss = status_kb("VmRSS");
  std::printf("peak resident memory idle after connecting: %.1f MB (VmHWM; VmRSS %.1f MB) (target < 40 MB)\n",
              hwm / 1024.0, rss / 1024.0);
  finish(hwm >= 0 && hwm < 40 * 1024 ? 0 : 1);
}
