#pragma once
// Command line of morvek-sim.
#include <string>
#include <vector>

#include "sim_server.h"

namespace morvek_sim {

struct DeviceOptions {
  std::string model;
  std::string address;
  int port = -1;  // -1: the global --port
  std::string name;
  std::string state_file;
  std::vector<FaultRule> faults;
};

struct SimOptions {
  std::vector<DeviceOptions> devices;
  int port = 50002;
  std::string request_log;
  bool verbose = false;
  bool help = false;
  bool list_models = false;
  std::string dump_state_model;  // --dump-state MODEL
};

// Parses argv[1..]; false with a message for a bad option.
bool parse_options(const std::vector<std::string>& args, SimOptions& options, std::string& error);

// Parses one --device value: MODEL@ADDRESS[:PORT][,OPTION...].
bool parse_device(const std::string& text, DeviceOptions& device, std::string& error);

// The devices simulated when none is given.
std::vector<DeviceOptions> default_devices();

const char* usage_text();

}  // namespace morvek_sim
