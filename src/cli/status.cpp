// `orvo status` (the state of many devices at once) and `orvo info` (the information views).
#include <CLI/CLI.hpp>

#include <algorithm>
#include <exception>
#include <memory>
#include <thread>

#include "cli/common.h"
#include "client/network.h"

namespace orvo_cli {
namespace {

// One row of `orvo status`: the device's reading, by the rule the Network window and
// `orvo routes` use. The device's records are read at once, each with the connection's
// limits (10 s to connect, 10 s without data), so a device that never answers holds its
// row for one time-out, and a device slow to answer each costs one reply's time.
network::DeviceReading read_status(const Device& d, int port) {
  om::HttpSession s(om::timed_request);
  // The same share of memory per device as the Network window's reader takes, so that a
  // reply too large for one is too large for the other.
  s.limit_reply_bytes(network::NetworkReader::reply_limit);
  return network::read_device(DeviceEntry{d.name, d.address}, s, port, network::ReadOrder::at_once);
}

int run_status(const Globals& g, const std::vector<std::string>& names) {
  std::vector<Device> devices;
  if (names.empty()) {
    for (const DeviceEntry& e : read_devices(g)) devices.push_back({e.name, e.address});
    if (devices.empty()) throw UsageError("no device named and " + g.devices_file + " lists none");
  } else {
    for (const std::string& n : names) devices.push_back(resolve_device(g, n));
  }

  // All devices are asked at once, one thread each: the whole takes as long as the slowest.
  std::vector<network::DeviceReading> rows(devices.size());
  {
    std::vector<std::jthread> workers;
    workers.reserve(devices.size());
    for (std::size_t i = 0; i < devices.size(); ++i) {
      workers.emplace_back([&rows, &devices, i, port = g.port] { rows[i] = read_status(devices[i], port); });
    }
  }

  auto online = [](const network::DeviceReading& r) { return r.state == network::DeviceState::online; };
  auto device_of = [&](std::size_t i) { return devices[i]; };
  const bool all_ok = std::all_of(rows.begin(), rows.end(), online);

  if (g.json) {
    Value list = Value::array();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const network::DeviceReading& r = rows[i];
      const bool on = online(r);
      const std::optional<std::string> type = om::device_type_for_model_value(Value(r.model));
      Value o = Value::object();
      o["device"] = device_of(i).json();
      o["reachable"] = r.state != network::DeviceState::no_answer;
      o["state"] = network::state_text(r);
      o["type"] = on && type ? Value(*type) : Value(nullptr);
      o["model"] = on ? Value(r.model) : Value(nullptr);
      o["hostname"] = on ? Value(r.host_name) : Value(nullptr);
      o["ssm"] = on && r.ssm ? Value(*r.ssm) : Value(nullptr);
      o["ptp_status"] = on ? Value::array({r.ptp_status[0], r.ptp_status[1]}) : Value(nullptr);
      o["senders"] = on ? Value(r.senders.size()) : Value(nullptr);
      o["receivers"] = on ? Value(r.receivers.size()) : Value(nullptr);
      o["error"] = on ? Value(nullptr) : Value(r.failure);
      list.push_back(o);
    }
    print_json(Value{{"ok", all_ok}, {"devices", list}});
  } else {
    std::vector<std::vector<std::string>> cells{
        {"DEVICE", "ADDRESS", "STATE", "TYPE", "MODEL", "HOSTNAME", "SSM", "PTP", "SENDERS", "RECEIVERS"}};
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const network::DeviceReading& r = rows[i];
      const Device d = device_of(i);
      if (!online(r)) {
        cells.push_back({d.name.empty() ? "-" : d.name, d.address, network::state_text(r), "", "", "", "", "", "", ""});
        continue;
      }
      cells.push_back({d.name.empty() ? "-" : d.name, d.address, "online",
                       om::device_type_for_model_value(Value(r.model)).value_or("None"), r.model, r.host_name,
                       r.ssm ? (*r.ssm ? "yes" : "no") : "-", r.clock, std::to_string(r.senders.size()),
                       std::to_string(r.receivers.size())});
    }
    print_text(table(cells));
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (!online(rows[i])) print_error(device_of(i).shown() + ": " + rows[i].failure);
    }
  }
  return all_ok ? exit_ok : exit_failed;
}

// The information views' texts (the port maps also as JSON for --json). A reply other
// than 2xx is an error, never shown as the record.
int run_info(const Globals& g, const std::string& name, const std::string& view) {
  Device d = resolve_device(g, name);
  DeviceSession s;
  Value doc = Value::object();
  doc["ok"] = true;
  doc["device"] = d.json();
  doc["view"] = view;
  std::string text;
  if (view == "hardware" || view == "ptp") {
    const Value record = get_document(d, s, view == "hardware" ? "/morvek/hardware" : "/morvek/sync/ptp", g.port);
    // The display text checks the record's members as the window's view does.
    std::string body = view == "hardware" ? om::hardware_display_text(record) : om::sync_display_text(record);
    text = (view == "hardware" ? "HARDWARE INFO:\n" : "PTP INFO:\n") + body;
    doc["record"] = record;
  } else {
    const Value root = get_document(d, s, "/morvek", g.port);
    std::string inputs = om::port_map_text(root, "input");
    std::string outputs = om::port_map_text(root, "output");
    text = "INPUTS:\n\n" + inputs + "\n\nOUTPUTS:\n\n" + outputs;
    doc["inputs"] = Value::parse(inputs);
    doc["outputs"] = Value::parse(outputs);
  }
  if (g.json) {
    print_json(doc);
  } else {
    print_text(text);
  }
  return exit_ok;
}

}  // namespace

void add_status_commands(CLI::App& app, Globals& g, Command& run) {
  auto names = std::make_shared<std::vector<std::string>>();
  CLI::App* status = add_command(app, 
      "status",
      "The state of many devices at once. One row per device: its state (online, no answer, not a Morvek device, or error N for an HTTP status N), type, model, host name, SSM "
      "capability, the PTP status pair and the number of senders and receivers. All devices of the list unless some are named; they, and the records of each, are asked in "
      "parallel.");
  status->add_option("DEVICE", *names, "Devices to ask (default: every device in the list)");
  status->callback([&g, &run, names] { run = [&g, names] { return run_status(g, *names); }; });

  auto device = std::make_shared<std::string>();
  auto view = std::make_shared<std::string>();
  CLI::App* info = add_command(app, 
      "info", "The information views: the hardware record, the PTP record, or the type of every port.");
  info->add_option("DEVICE", *device, "The device")->required();
  info->add_option("VIEW", *view, "hardware, ptp or ports")
      ->required()
      ->check(CLI::IsMember({"hardware", "ptp", "ports"}));
  info->callback([&g, &run, device, view] { run = [&g, device, view] { return run_info(g, *device, *view); }; });
}

}  // namespace orvo_cli
