#pragma once
// SimProcess: runs the real morvek-sim binary (MORVEK_SIM_PATH) as a child process
// for one test, on loopback addresses that no other test process uses, waits
// until it is ready, reads its request log and stops it when destroyed.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvo_test {

// A temporary folder, removed with everything in it when destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Writes `bytes` to a file of that name in the folder; returns its full path.
  std::string write(const std::string& name, std::string_view bytes) const;

 private:
  std::filesystem::path path_;
};

struct SimDeviceSpec {
  std::string model;                 // model string the device reports
  std::vector<std::string> options;  // device options: "hang:/morvek/hardware", "state=FILE", ...
  std::string address;               // "" = a free random loopback address
};

// One line of the simulator's request log; strings hold the exact bytes.
struct LoggedRequest {
  std::string device;  // "address:port"
  std::uint64_t connection = 0;
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Header lookup ignoring letter case.
  bool has_header(std::string_view name) const;
  std::string header(std::string_view name) const;
};

class SimProcess {
 public:
  struct Options {
    int port = 50002;  // 0: let the simulator pick a free port per device
    std::vector<std::string> extra_args;
    // SSH shells: the port of every device (0: a free port each), the password of
    // "root" ("" = the simulator's demo password) and the reboot downtime (-1: default).
    // Host keys are kept in the process's temporary folder.
    int ssh_port = 0;
    std::string ssh_password;
    int reboot_downtime_ms = -1;
    std::chrono::milliseconds ready_timeout{30000};
  };

  explicit SimProcess(std::vector<SimDeviceSpec> devices, Options options);
  explicit SimProcess(std::vector<SimDeviceSpec> devices) : SimProcess(std::move(devices), Options{}) {}
  explicit SimProcess(const std::string& model) : SimProcess(std::vector<SimDeviceSpec>{{model, {}, ""}}) {}
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  std::size_t device_count() const { return addresses_.size(); }
  const std::string& address(std::size_t device = 0) const { return addresses_.at(device); }
  int port(std::size_t device = 0) const { return ports_.at(device); }
  int ssh_port(std::size_t device = 0) const { return ssh_ports_.at(device); }
  std::string base_url(std::size_t device = 0) const;
  pid_t pid() const { return pid_; }

  // Every request logged so far, in arrival order (all devices).
  std::vector<LoggedRequest> requests() const;
  // Requests to one device whose path begins with `prefix` (default: "/morvek").
  std::vector<LoggedRequest> requests_to(std::size_t device, std::string_view prefix = "/morvek") const;
  // The distinct connections that carried the device's "/morvek" requests.
  std::set<std::uint64_t> connections(std::size_t device = 0) const;

  // The device's whole state ({"morvek": tree}) and its replacement, through the
  // simulator's control path (a connection of its own, outside "/morvek").
  nlohmann::ordered_json state(std::size_t device = 0) const;
  void set_state(const nlohmann::ordered_json& state, std::size_t device = 0) const;
  // Replaces one member of the tree by a JSON pointer below "/morvek" ("/hardware/nics").
  void patch_state(const std::string& pointer, const nlohmann::ordered_json& value, std::size_t device = 0) const;
  // Removes one member of the tree.
  void erase_state(const std::string& pointer, std::size_t device = 0) const;
  // Swaps the device for a new box (POST /sim/swap): its senders and receivers are
  // forgotten, its identity stays. Gives the simulator's answer.
  nlohmann::ordered_json swap(std::size_t device = 0) const;

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::string stderr_text() const;

  // Makes a two-channel L24 sender on `device` through the API client: input ports 1
  // and 2, groups <group>.1 and <group>.2, UDP ports `udp_port` and `udp_port` + 2,
  // NICs 5 and 6. Expects "Source stream created"; gives the sender's stream UUID.
  std::string make_sender(std::size_t device, const std::string& label, long long udp_port = 5004,
                          const std::string& group = "239.30.0") const;

 private:
  bool launch(const std::vector<SimDeviceSpec>& devices, const Options& options, std::string& failure,
              bool& bind_failed);
  void stop();

  TempDir dir_;
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::vector<std::string> addresses_;
  std::vector<int> ports_;
  std::vector<int> ssh_ports_;
  std::string log_path_;
  std::string stderr_path_;
};

// A loopback address picked at random from 127.16.0.1 to 127.254.255.254.
std::string random_loopback_address();

}  // namespace orvo_test
