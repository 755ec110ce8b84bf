// morvek-sim: simulated Morvek devices on loopback addresses. See --help.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include "models/model_table.h"
#include "presets.h"
#include "rtp_sender.h"
#include "sap_announcer.h"
#include "sim_options.h"
#include "sim_server.h"
#include "ssh_shell.h"

namespace {

using morvek_sim::Json;

// Prints the message with the program's prefix and hands back the exit status; 2 is used for bad
// options, log or state files, 3 for addresses, ports or shells that cannot be taken.
int fail(int status, const std::string& message) {
  std::cerr << "morvek-sim: " << message << std::endl;
  return status;
}

// The file's whole text must parse as a JSON object; on success it replaces the preset's state
// entirely, and on failure error names the file and the reason.
bool load_state(const std::string& path, Json& state, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read the state file \"" + path + "\"";
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  try {
    state = Json::parse(text.str());
  } catch (const Json::exception& e) {
    error = "state file \"" + path + "\" is not JSON: " + e.what();
    return false;
  }
  if (!state.is_object()) {
    error = "state file \"" + path + "\" does not hold an object";
    return false;
  }
  return true;
}

}  // namespace

// The order matters: options and the one-shot modes first, then the signal mask, then every device
// bound, then its shell, and only then are servers, announcer and RTP started.
int main(int argc, char** argv) {
  morvek_sim::SimOptions options;
  std::string error;
  if (!morvek_sim::parse_options(std::vector<std::string>(argv + 1, argv + argc), options, error)) {
    return fail(2, error);
  }
  if (options.help) {
    std::cout << morvek_sim::usage_text();
    return 0;
  }
  if (options.list_models) {
    for (const auto& m : models::model_table()) std::cout << m.model << "\t" << m.type << "\n";
    return 0;
  }
  if (!options.dump_state_model.empty()) {
    std::cout << morvek_sim::make_preset(options.dump_state_model, "127.0.0.2").state.dump(2) << "\n";
    return 0;
  }
  // With no device on the command line a default set is simulated.
  if (options.devices.empty()) options.devices = morvek_sim::default_devices();

  // Signals are taken by sigwait below, not by whichever thread they hit.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // The mask is set before any thread exists, and threads inherit it, so SIGINT and SIGTERM stay
  // pending until sigwait takes them.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A write to a peer that has closed its socket then fails with an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);

  morvek_sim::RequestLog log;
  log.set_echo(options.verbose);
  // The log file is opened only when a path is given; echo to the console follows --verbose either
  // way.
  if (!options.request_log.empty() && !log.open(options.request_log, error)) return fail(2, error);

  const std::string data_dir = options.data_dir.empty() ? morvek_sim::default_data_dir() : options.data_dir;
  std::vector<std::unique_ptr<morvek_sim::DeviceServer>> servers;
  std::vector<std::unique_ptr<morvek_sim::SshShell>> shells;
  std::unique_ptr<morvek_sim::SapAnnouncer> announcer;
  if (options.sap) {
    morvek_sim::SapAnnouncer::Options sap;
    sap.destination = options.sap_destination;
    sap.replace = options.sap_replace;
    sap.interval = std::chrono::milliseconds(options.sap_interval_ms);
    announcer = std::make_unique<morvek_sim::SapAnnouncer>(sap);
  }
  // RTP of the senders of every device that sends it; its threads are its own.
  std::unique_ptr<morvek_sim::RtpSender> rtp;
  // One RTP sender exists when the global option or any single device asks for RTP; it is made
  // before any device is added to it.
  for (const auto& d : options.devices) {
    if (options.rtp || d.rtp) rtp = std::make_unique<morvek_sim::RtpSender>();
  }
  for (const auto& d : options.devices) {
    morvek_sim::Preset preset = morvek_sim::make_preset(d.model, d.address, d.name);
    if (!d.state_file.empty()) {
      // A state file replaces the preset state as a whole; the default port type still comes from
      // the model's preset.
      if (!load_state(d.state_file, preset.state, error)) return fail(2, error);
    }
    auto device = std::make_shared<morvek_sim::SimDevice>(preset.state, preset.default_port_type);
    auto server = std::make_unique<morvek_sim::DeviceServer>(device, d.faults, &log);
    // A negative device port means none was given, so the global port is used.
    if (!server->bind(d.address, d.port >= 0 ? d.port : options.port, error)) return fail(3, error);
    if (announcer && !announcer->add_device(d.address, device, error)) return fail(3, error);
    if (rtp && (options.rtp || d.rtp) && !rtp->add_device(d.address, device, d.rtp_faults, error)) {
      return fail(3, error);
    }
    servers.push_back(std::move(server));
  }
  // Each device's shell, on the device's address. Its "reboot" silences the device's
  // HTTP service for the downtime.
  for (std::size_t i = 0; i < servers.size(); ++i) {
    auto& server = servers[i];
    morvek_sim::SshShellOptions ssh;
    // Such a device's shell gets the default files with the log file removed.
    if (options.devices[i].no_log) {
      ssh.files = morvek_sim::SshShell::default_files();
      ssh.files->erase(morvek_sim::SshShell::kLogPath);
    }
    ssh.address = server->address();
    ssh.reboot = options.devices[i].reboot;
    ssh.password = options.ssh_password;
    // Each device address has its own host key file inside the data folder.
    ssh.host_key_file = std::filesystem::path(data_dir) / ("ssh_host_key_" + server->address());
    morvek_sim::DeviceServer* http = server.get();
    const auto downtime = std::chrono::milliseconds(options.reboot_downtime_ms);
    // The raw pointer stays valid because servers keeps every server until the process ends with
    // _Exit.
    ssh.on_reboot = [http, downtime] { http->go_down_for(downtime); };
    // Port 22 needs root and may be taken: then any free port.
    std::vector<int> ports{options.ssh_port};
    // Port 0 lets the system pick a free port when port 22 cannot be bound.
    if (options.ssh_port == 22) ports.push_back(0);
    std::unique_ptr<morvek_sim::SshShell> shell;
    std::string failure;
    for (int port : ports) {
      ssh.port = port;
      auto candidate = std::make_unique<morvek_sim::SshShell>(ssh);
      try {
        candidate->start();
        shell = std::move(candidate);
        break;
      } catch (const std::exception& e) {
        failure = e.what();
      }
    }
    // failure holds the message of the last port tried.
    if (!shell) return fail(3, failure);
    shells.push_back(std::move(shell));
  }
  // Servers start only after every shell is up; each prints a line with its address, port, model
  // and shell port.
  for (std::size_t i = 0; i < servers.size(); ++i) {
    servers[i]->start();
    Json model = servers[i]->device().state()["morvek"]["hardware"].value("model", Json());
    std::cout << "device " << servers[i]->address() << ":" << servers[i]->port() << " "
              << (model.is_string() ? model.get<std::string>() : model.dump()) << " ssh=" << shells[i]->port()
              << "\n";
  }
  if (announcer) announcer->start();
  if (rtp) rtp->start();
  // "ready" is printed only after every server, the announcer and the RTP sender have started.
  std::cout << "ready" << std::endl;

  int sig = 0;
  // Blocks until SIGINT or SIGTERM arrives.
  sigwait(&signals, &sig);
  // Every announced sender is deleted before the simulator goes.
  if (announcer) announcer->stop();
  if (rtp) rtp->stop();
  // Answers that are still being written do not matter once the simulator stops.
  std::cout.flush();
  std::fflush(nullptr);
  // _Exit runs no destructors and does not flush stdio, hence the flushes; servers and shells are
  // never torn down.
  std::_Exit(0);
}
