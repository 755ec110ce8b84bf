// `orvo status` (the state of many devices at once) and `orvo info` (the information views).
#include <CLI/CLI.hpp>

#include <algorithm>
#include <exception>
#include <memory>
#include <thread>

#include "cli/common.h"

namespace orvo_cli {
namespace {

// One row of `orvo status`.
struct StatusRow {
  Device device;
  bool reachable = false;
  // "online", "no answer", "not a Morvek device" or "error N" (the HTTP status of the
  // first read the device refused).
  std::string state;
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

// One read of a status row, done on a thread of its own.
struct Read {
  const char* path;
  Value value;
  std::exception_ptr failure;
};

// Every read carries the connection's limits (10 s to connect, 10 s without data), so a
// device that never answers holds its row for one time-out and no more. The device's
// four records are read at once: a device slow to answer each costs one reply's time.
StatusRow read_status(const Device& d, int port) {
  StatusRow row;
  row.device = d;
  DeviceSession s;
  Read reads[] = {{"/morvek/hardware", {}, {}},
                  {"/morvek/sync/ptp", {}, {}},
                  {"/morvek/senders", {}, {}},
                  {"/morvek/receivers", {}, {}}};
  {
    std::vector<std::thread> workers;
    for (Read& r : reads) {
      workers.emplace_back([&r, &d, &s, port] {
        try {
          r.value = get_document(d, s, r.path, port);
        } catch (...) {
          r.failure = std::current_exception();
        }
      });
    }
    for (std::thread& t : workers) t.join();
  }
  // The first failure in the order of the reads decides the state; no answer at all
  // weighs most.
  for (const Read& r : reads) {
    if (!r.failure) continue;
    try {
      std::rethrow_exception(r.failure);
    } catch (const om::TransportError& e) {
      row.reachable = false;
      row.state = "no answer";
      row.error = e.what();
      return row;
    } catch (...) {
    }
  }
  row.reachable = true;
  try {
    for (const Read& r : reads) {
      if (r.failure) std::rethrow_exception(r.failure);
    }
    const Value& hardware = reads[0].value;
    const Value& model = om::member(hardware, "model", "hardware record");
    row.type = om::device_type_for_model_value(model);
    row.model = om::value_text(model);
    row.hostname = om::hostname_from_record(hardware);
    const Value& limits = om::member(hardware, "limits", "hardware record");
    row.ssm = om::is_truthy(om::member(limits, "supportssourcespecificmulticast", "hardware limits"));
    std::vector<Value> ptp = om::sync_settings_list(reads[1].value);
    row.ptp_status[0] = om::value_text(ptp.at(10));
    row.ptp_status[1] = om::value_text(ptp.at(11));
    row.senders = stream_count(reads[2].value);
    row.receivers = stream_count(reads[3].value);
    row.state = "online";
  } catch (const StatusFailure& e) {
    row.state = "error " + std::to_string(e.status());
    row.error = e.what();
  } catch (const std::exception& e) {
    // It answered, but not as a Morvek device does.
    row.state = "not a Morvek device";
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
  for (const StatusRow& r : rows) all_ok = all_ok && r.state == "online";

  if (g.json) {
    Value list = Value::array();
    for (const StatusRow& r : rows) {
      const bool online = r.state == "online";
      Value o = Value::object();
      o["device"] = r.device.json();
      o["reachable"] = r.reachable;
      o["state"] = r.state;
      o["type"] = online && r.type ? Value(*r.type) : Value(nullptr);
      o["model"] = online ? Value(r.model) : Value(nullptr);
      o["hostname"] = online ? Value(r.hostname) : Value(nullptr);
      o["ssm"] = online ? Value(r.ssm) : Value(nullptr);
      o["ptp_status"] = online ? Value::array({r.ptp_status[0], r.ptp_status[1]}) : Value(nullptr);
      o["senders"] = online ? Value(r.senders) : Value(nullptr);
      o["receivers"] = online ? Value(r.receivers) : Value(nullptr);
      o["error"] = online ? Value(nullptr) : Value(r.error);
      list.push_back(o);
    }
    print_json(Value{{"ok", all_ok}, {"devices", list}});
  } else {
    std::vector<std::vector<std::string>> cells{
        {"DEVICE", "ADDRESS", "STATE", "TYPE", "MODEL", "HOSTNAME", "SSM", "PTP", "SENDERS", "RECEIVERS"}};
    for (const StatusRow& r : rows) {
      if (r.state != "online") {
        cells.push_back({r.device.name.empty() ? "-" : r.device.name, r.device.address, r.state, "", "", "", "", "",
                         "", ""});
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
