#pragma once
// Command line of morvek-sim.
#include <string>
#include <vector>

#include "rtp_sender.h"
#include "sap_announcer.h"
#include "sim_server.h"
#include "ssh_shell.h"

namespace morvek_sim {

struct DeviceOptions {
  std::string model;
  std::string address;
  int port = -1;  // -1: the global --port
  std::string name;
  std::string state_file;
  bool no_log = false;  // the shell's file system lacks the control-service log
  RebootBehaviour reboot = RebootBehaviour::goes_down;  // what the shell does with "reboot"
  std::vector<FaultRule> faults;
  bool rtp = false;       // sends the RTP of its senders (also with --rtp, or any RTP fault)
  RtpFaults rtp_faults;
};

struct SimOptions {
  std::vector<DeviceOptions> devices;
  int port = 50002;
  std::string request_log;
  bool verbose = false;
  bool help = false;
  bool list_models = false;
  std::string dump_state_model;  // --dump-state MODEL
  // SSH shell of every device.
  int ssh_port = 22;             // 0: a free port per device
  std::string ssh_password = SshShell::kDemoPassword;  // the documented demo password
  std::string data_dir;          // host keys; "" = default_data_dir()
  int reboot_downtime_ms = 5000; // how long "reboot" keeps the HTTP side silent
  // SAP announcements of every device's senders.
  bool sap = false;
  SapDestination sap_destination;
  int sap_interval_ms = 30000;  // every sender announced again after this
  bool sap_replace = false;  // a changed SDP replaces the old announcement without a deletion
  // RTP of every device's enabled senders.
  bool rtp = false;
};

// ~/.cache/morvek-sim (or $XDG_CACHE_HOME/morvek-sim).
std::string default_data_dir();

// Parses argv[1..]; false with a message for a bad option.
bool parse_options(const std::vector<std::string>& args, SimOptions& options, std::string& error);

// Parses one --device value: MODEL@ADDRESS[:PORT][,OPTION...].
bool parse_device(const std::string& text, DeviceOptions& device, std::string& error);

// The devices simulated when none is given.
std::vector<DeviceOptions> default_devices();

const char* usage_text();

}  // namespace morvek_sim
