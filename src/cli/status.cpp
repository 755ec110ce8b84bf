// `orvo status` (the state of many devices at once) and `orvo info` (the information views).
#include <CLI/CLI.hpp>

#include <algorithm>
#include <memory>
#include <thread>

#include "cli/common.h"

namespace orvo_cli {
namespace {

// One row of `orvo status`.
struct StatusRow {
  Device device;
  bool reachable = false;
  std::string error;
  std::optional<std::string> type;
  std::string model;
  std::string hostname;
  bool ssm = false;
  std::string ptp_status[2];
  std::size_t senders = 0;
  std::size_t receivers = 0;
};

std::size_t stream_count(const Value& collection) {
  om::label_map_from_collection(collection);  // the client's check of the records' shape
  return collection.is_null() ? 0 : collection.size();
}

// Every read carries the connection's limits (10 s to connect, 10 s without data), so a
// device that never answers holds its row for one time-out and no more.
StatusRow read_status(const Device& d, int port) {
  StatusRow row;
  row.device = d;
  try {
    DeviceSession s;
    Value hardware = om::get_json(d.address, s, "/morvek/hardware", port, om::timed_request);
    const Value& model = om::member(hardware, "model", "hardware record");
    row.type = om::device_type_for_model_value(model);
    row.model = om::value_text(model);
    row.hostname = om::hostname_from_record(hardware);
    const Value& limits = om::member(hardware, "limits", "hardware record");
    row.ssm = om::is_truthy(om::member(limits, "supportssourcespecificmulticast", "hardware limits"));
    std::vector<Value> ptp =
        om::sync_settings_list(om::get_json(d.address, s, "/morvek/sync/ptp", port, om::timed_request));
    row.ptp_status[0] = om::value_text(ptp.at(10));
    row.ptp_status[1] = om::value_text(ptp.at(11));
    row.senders = stream_count(om::get_json(d.address, s, "/morvek/senders", port, om::timed_request));
    row.receivers = stream_count(om::get_json(d.address, s, "/morvek/receivers", port, om::timed_request));
    row.reachable = true;
  } catch (const om::TransportError& e) {
    row.reachable = false;
    row.error = e.what();
  } catch (const std::exception& e) {
    // It answered, but not as a Morvek device does.
    row.reachable = true;
    row.error = e.what();
  }
  return row;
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
  std::vector<StatusRow> rows(devices.size());
  {
    std::vector<std::thread> workers;
    workers.reserve(devices.size());
    for (std::size_t i = 0; i < devices.size(); ++i) {
      workers.emplace_back([&rows, &devices, i, port = g.port] { rows[i] = read_status(devices[i], port); });
    }
    for (std::thread& t : workers) t.join();
  }

  bool all_ok = true;
  for (const StatusRow& r : rows) all_ok = all_ok && r.reachable && r.error.empty();

  if (g.json) {
    Value list = Value::array();
    for (const StatusRow& r : rows) {
      Value o = Value::object();
      o["name"] = r.device.name;
      o["address"] = r.device.address;
      o["reachable"] = r.reachable;
      if (r.reachable && r.error.empty()) {
        o["type"] = r.type ? Value(*r.type) : Value(nullptr);
        o["model"] = r.model;
        o["hostname"] = r.hostname;
        o["ssm"] = r.ssm;
        o["ptp_status"] = Value::array({r.ptp_status[0], r.ptp_status[1]});
        o["senders"] = r.senders;
        o["receivers"] = r.receivers;
      } else {
        o["error"] = r.error;
      }
      list.push_back(o);
    }
    Value doc = Value::object();
    doc["devices"] = list;
    print_json(doc);
  } else {
    std::vector<std::vector<std::string>> cells{
        {"DEVICE", "ADDRESS", "STATE", "TYPE", "MODEL", "HOSTNAME", "SSM", "PTP", "SENDERS", "RECEIVERS"}};
    for (const StatusRow& r : rows) {
      if (!r.reachable || !r.error.empty()) {
        cells.push_back({r.device.name.empty() ? "-" : r.device.name, r.device.address,
                         r.reachable ? "unusable" : "unreachable", "", "", "", "", "", "", ""});
        continue;
      }
      cells.push_back({r.device.name.empty() ? "-" : r.device.name, r.device.address, "online",
                       r.type.value_or("None"), r.model, r.hostname, r.ssm ? "yes" : "no",
                       r.ptp_status[0] + " / " + r.ptp_status[1], std::to_string(r.senders),
                       std::to_string(r.receivers)});
    }
    print_text(table(cells));
    for (const StatusRow& r : rows) {
      if (!r.error.empty()) print_error(r.device.shown() + ": " + r.error);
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
  doc["device"] = d.address;
  doc["view"] = view;
  std::string text;
  if (view == "hardware") {
    std::string body = om::hardware_display_text(get_document(d, s, "/morvek/hardware", g.port));
    text = "HARDWARE INFO:\n" + body;
    doc["text"] = body;
  } else if (view == "ptp") {
    std::string body = om::sync_display_text(get_document(d, s, "/morvek/sync/ptp", g.port));
    text = "PTP INFO:\n" + body;
    doc["text"] = body;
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
      "The state of many devices at once. One row per device: reachable or not, type, model, host name, SSM "
      "capability, the PTP status pair and the number of senders and receivers. All devices of the list unless some are named; they are asked in "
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
