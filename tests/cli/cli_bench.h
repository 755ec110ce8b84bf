#pragma once
// The bench of the command-line tests: a simulator with the given models, a folder with a
// devices.json naming them ("dev0", "dev1", ...) and the helpers to run orvo there.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "orvo_run.h"
#include "sim_process.h"

namespace orvo_cli_test {

using orvo_test::SimProcess;
using orvo_test::TempDir;
using Json = nlohmann::ordered_json;

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A loopback address on which nothing listens: a connection is refused at once.
inline std::string silent_address() { return orvo_test::random_loopback_address(); }

class Bench {
 public:
  explicit Bench(std::vector<orvo_test::SimDeviceSpec> devices, SimProcess::Options options = {})
      : sim(std::move(devices), options) {
    Json list = Json::array();
    for (std::size_t i = 0; i < sim.device_count(); ++i) list.push_back({"dev" + std::to_string(i), sim.address(i)});
    write_devices(list);
  }
  void write_devices(const Json& list) { dir.write("devices.json", list.dump()); }
  RunResult run(std::vector<std::string> args, const std::string& input = "",
                std::map<std::string, std::string> env = {}) {
    RunOptions o;
    o.input = input;
    o.env = std::move(env);
    return run_as(std::move(args), o);
  }
  // The same with run options of the test's own (a time limit, stdout elsewhere).
  RunResult run_as(std::vector<std::string> args, RunOptions o) {
    args.insert(args.begin(), {"--port", std::to_string(sim.port(0))});
    o.cwd = dir.path();
    return run_orvo(args, o);
  }
  Json tree(std::size_t device) const { return sim.state(device)["morvek"]; }
  // The labels of a direction, sorted.
  std::vector<std::string> labels(std::size_t device, const std::string& direction) const {
    std::vector<std::string> out;
    Json c = tree(device)[direction];
    if (c.is_object()) {
      for (auto it = c.begin(); it != c.end(); ++it) out.push_back(it.value()["username"].get<std::string>());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  Json stream_by_label(std::size_t device, const std::string& direction, const std::string& label) const {
    Json c = tree(device)[direction];
    if (c.is_object()) {
      for (auto it = c.begin(); it != c.end(); ++it) {
        if (it.value()["username"] == label) return it.value();
      }
    }
    ADD_FAILURE() << "no " << direction << " labelled " << label;
    return nullptr;
  }
  // Requests other than GET to a device since `from` (an index into its request log).
  std::vector<orvo_test::LoggedRequest> writes(std::size_t device, std::size_t from = 0) const {
    std::vector<orvo_test::LoggedRequest> out;
    auto all = sim.requests_to(device);
    for (std::size_t i = from; i < all.size(); ++i) {
      if (all[i].method != "GET") out.push_back(all[i]);
    }
    return out;
  }

  TempDir dir;
  SimProcess sim;
};

inline const std::vector<std::string> sender_args = {"--transport-ip", "239.10.0.1", "--transport-ip2", "239.20.0.1",
                                              "--udp-port",     "5004",       "--udp-port2",     "5006"};

inline std::vector<std::string> with(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}


}  // namespace orvo_cli_test
