#pragma once
// Runs the real `orvo` binary (ORVO_PATH) as a child process: arguments as an argument
// vector, a working folder, extra environment, stdin from a text (never a terminal), and
// its exit status, stdout and stderr.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim_process.h"

namespace orvo_cli_test {

struct RunResult {
  int status = -1;  // exit status; -1 when it did not exit by itself
  std::string out;
  std::string err;
  nlohmann::ordered_json json() const;  // stdout parsed (fails the test when it is not JSON)
};

struct RunOptions {
  std::filesystem::path cwd;
  std::map<std::string, std::string> env;
  std::string input;
  std::chrono::milliseconds limit{60000};
  // Where stdout goes instead of a scratch file that is read back (`out` then stays
  // empty), such as "/dev/full".
  std::filesystem::path stdout_file;
  // Where stderr goes (OrvoProcess only; run_orvo always reads it back).
  std::filesystem::path stderr_file;
  // Another program to run in orvo's place (a shell that calls orvo itself).
  std::filesystem::path program;
};

RunResult run_orvo(const std::vector<std::string>& args, const RunOptions& options);

// Runs `orvo` on a pseudo-terminal (its stdin, stdout, stderr and controlling terminal):
// whenever the next of `dialogue`'s prompts has appeared in its output, its answer is
// typed. `out` holds everything the terminal showed.
RunResult run_orvo_on_terminal(const std::vector<std::string>& args, const RunOptions& options,
                               const std::vector<std::pair<std::string, std::string>>& dialogue);

// A started `orvo` that the test watches while it runs, then stops. Its stdout and stderr
// go to the options' stdout_file and stderr_file, else to /dev/null.
class OrvoProcess {
 public:
  OrvoProcess(const std::vector<std::string>& args, const RunOptions& options);
  ~OrvoProcess();
  pid_t pid() const { return pid_; }
  // Waits at most `limit` for the program to end: its exit status, or -1 when it did not
  // end by then (it still runs) or ended by a signal.
  int wait_exit(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
};

// Simulated devices and a working folder holding their device list, where `orvo` runs
// against them (on the simulator's port).
struct SimSite {
  orvo_test::SimProcess sim;
  orvo_test::TempDir dir;
  explicit SimSite(std::vector<orvo_test::SimDeviceSpec> devices, orvo_test::SimProcess::Options options = {})
      : sim(std::move(devices), std::move(options)) {}
  void list(const nlohmann::ordered_json& devices) { dir.write("devices.json", devices.dump()); }
  RunResult run(std::vector<std::string> args, RunOptions options = {}) {
    args.insert(args.begin(), {"--port", std::to_string(sim.port(0))});
    options.cwd = dir.path();
    return run_orvo(args, options);
  }
};

// The bytes of every regular file below `dir`.
std::vector<std::pair<std::filesystem::path, std::string>> files_below(const std::filesystem::path& dir);
std::string read_file(const std::filesystem::path& file);

}  // namespace orvo_cli_test
