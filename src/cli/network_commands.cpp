// `orvo routes`, `orvo route` and `orvo scan`: the routes between the listed devices,
// making one, and finding devices in an address range. The window's Network view runs
// the same client code.
#include <CLI/CLI.hpp>

#include <chrono>
#include <memory>
#include <thread>

#include "api/stream_layout.h"
#include "cli/checks.h"
#include "cli/common.h"
#include "cli/network_commands.h"
#include "cli/route_repair.h"
#include "client/network.h"
#include "client/network_view.h"

namespace orvo_cli {
namespace {

// Listens for announced streams (SAP) while the devices are read, for at least `seconds`
// in all, on the endpoint that ORVO_SAP_ADDRESS and ORVO_SAP_INTERFACE name.
class SapWindow {
 public:
  // With no window (seconds of 0 or less) no listener is made, and groups() returns nothing at
  // once.
  explicit SapWindow(int seconds) {
    if (seconds <= 0) return;
    std::string problem;
    om::SapEndpoint endpoint = om::sap_endpoint_from_environment(problem);
    // The window falls back to the default endpoint; here a variable that does not read
    // is wrong usage.
    if (!problem.empty()) throw UsageError(problem.substr(0, problem.find(';')));
    listener_ = std::make_unique<om::SapListener>(endpoint);
    std::string error;
    if (!listener_->start(error)) throw Failure("cannot listen for announced streams: " + error);
    // The window is measured from its start; since run_routes makes it before reading the devices,
    // listening overlaps that reading.
    until_ = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  }
  // What was announced by the end of the window (nothing without a window).
  std::vector<network::AnnouncedGroup> groups(std::size_t& sessions) {
    sessions = 0;
    if (!listener_) return {};
    std::this_thread::sleep_until(until_);
    const auto heard = listener_->sessions();
    listener_->stop();
    sessions = heard.size();
    return network::announced_groups(heard);
  }

 private:
  std::unique_ptr<om::SapListener> listener_;
  std::chrono::steady_clock::time_point until_;
};

// The devices are read once, matched against what was announced, and then either handed to the
// repair or reported. Routes are reported as a table or as JSON with the exit status.
int run_routes(const Globals& g, bool broken_only, int sap_seconds, const std::optional<RepairOptions>& repair) {
  const DeviceList list = read_devices(g);
  SapWindow sap(sap_seconds);
  const std::vector<network::DeviceReading> rows = network::read_once(list, g.port);
  std::size_t announced_sessions = 0;
  const std::vector<network::AnnouncedGroup> announced = sap.groups(announced_sessions);
  const std::vector<network::Route> routes = network::match_routes(rows, announced);
  // Repair takes over before anything is printed, so --broken and the report below play no part in
  // it.
  if (repair) return run_routes_repair(g, rows, routes, *repair);
  std::size_t broken = 0;
  for (const network::Route& r : routes) broken += network::is_broken(r.state) ? 1 : 0;
  // A device that is not online had its receivers unread: its routes are unknown, so the
  // site cannot be called whole.
  std::size_t unknown = 0;
  for (const auto& d : rows) unknown += d.state != network::DeviceState::online ? 1 : 0;
  // Failing when any device's routes are unknown keeps a silent device from passing as a whole
  // site.
  const int status = broken || unknown ? exit_failed : exit_ok;

  if (g.json) {
    auto named = [](const DeviceEntry& e) { return Device{e.name, e.address}.json(); };
    Value devices = Value::array();
    for (const auto& d : rows) {
      Value o = Value::object();
      o["device"] = named(d.entry);
      o["state"] = network::state_text(d);
      o["hostname"] = d.host_name;
      o["error"] = d.problem.empty() ? Value(nullptr) : Value(d.problem);
      // Receivers were read only for online devices, so only their routes are known.
      o["routes_known"] = d.state == network::DeviceState::online;
      devices.push_back(o);
    }
    Value list_out = Value::array();
    for (const network::Route& r : routes) {
      // --broken narrows the list only; the broken and unknown counts and the exit status still
      // cover every route.
      if (broken_only && !network::is_broken(r.state)) continue;
      Value o = Value::object();
      o["receiving_device"] = named(rows[r.receiving_device].entry);
      o["uuid"] = r.receiver_uuid;
      o["label"] = r.receiver_label;
      o["ports"] = r.ports;
      o["source"] = r.source;
      o["state"] = network::route_state_text(r.state);
      o["broken"] = network::is_broken(r.state);
      // Null when the source's sender is not on any listed device.
      o["sending_device"] = r.sending_device ? named(rows[*r.sending_device].entry) : Value(nullptr);
      o["sender_uuid"] = r.sender_uuid.empty() ? Value(nullptr) : Value(r.sender_uuid);
      o["error"] = r.problem.empty() ? Value(nullptr) : Value(r.problem);
      list_out.push_back(o);
    }
    Value doc = Value::object();
    doc["ok"] = status == exit_ok;
    doc["devices"] = devices;
    doc["routes"] = list_out;
    doc["broken"] = broken;
    doc["unknown"] = unknown;
    // Null without a window tells "not listened" apart from "listened and heard none".
    doc["announced_sessions"] = sap_seconds > 0 ? Value(announced_sessions) : Value(nullptr);
    print_json(doc);
    return status;
  }

  // The first row holds the headings, so a size above one below means at least one route row was
  // added.
  std::vector<std::vector<std::string>> table_rows = {
      {std::begin(network_view::kRouteHeadings), std::end(network_view::kRouteHeadings)}};
  std::string notes;
  for (const network::Route& r : routes) {
    if (broken_only && !network::is_broken(r.state)) continue;
    table_rows.push_back({rows[r.receiving_device].entry.name, r.receiver_label, r.ports, r.source,
                          network::route_state_text(r.state)});
    if (!r.problem.empty()) {
      notes += rows[r.receiving_device].entry.name + ": " + r.receiver_label + ": " + r.problem + "\n";
    }
  }
  // Devices that are not online are always noted, since their routes are unknown; online devices
  // are noted only when they report a problem.
  for (const auto& d : rows) {
    if (d.state != network::DeviceState::online) {
      notes += d.entry.name + " (" + d.entry.address + "): " + network::state_text(d) + "; its routes are unknown" +
               (d.problem.empty() ? "" : " (" + d.problem + ")") + "\n";
    } else if (!d.problem.empty()) {
      notes += d.entry.name + " (" + d.entry.address + "): " + d.problem + "\n";
    }
  }
  std::string text = table_rows.size() > 1 ? table(table_rows) : std::string(broken_only ? "No broken routes\n" : "No routes\n");
  if (!notes.empty()) text += "\n" + notes;
  if (sap_seconds > 0) text += "\nAnnounced streams heard: " + std::to_string(announced_sessions) + "\n";
  print_raw(text);
  return status;
}

// Options left unset are filled from route_defaults in run_route.
struct RouteOptions {
  std::string sender;  // SENDING_DEVICE:LABEL
  std::string receiving;
  std::optional<std::string> label;
  std::optional<int> start_port;
  std::optional<int> width;
  bool dry_run = false;
  bool again = false;  // a second route from the same sender to the same device is wanted
};

// Splits SENDING_DEVICE:LABEL at the first colon whose left side names a device.
std::pair<Device, std::string> sending_and_label(const Globals& g, const std::string& text) {
  // A UsageError from reading the list leaves it empty, so that only an IPv4 address on the left
  // side can match then.
  DeviceList list;
  try {
    list = read_devices(g);
  } catch (const UsageError&) {
  }
  // Labels may hold colons: with a device "desk", "desk:a:b" gives the label "a:b". A device name
  // such as "x" is tried before "x:y", because colons are taken from the left.
  for (std::size_t colon = text.find(':'); colon != std::string::npos; colon = text.find(':', colon + 1)) {
    const std::string device = text.substr(0, colon);
    bool known = is_valid_ipv4(device);
    for (const DeviceEntry& e : list) known = known || e.name == device;
    // A colon at the very end leaves no label, so that split is skipped.
    if (known && colon + 1 < text.size()) return {resolve_device(g, device), text.substr(colon + 1)};
  }
  throw UsageError("expected SENDING_DEVICE:LABEL (a device of the list or an address, a colon, a sender's label "
                   "or UUID): " + text);
}

int run_route(const Globals& g, const RouteOptions& o) {
  const std::pair<Device, std::string> named = sending_and_label(g, o.sender);
  const Device& sending = named.first;
  const std::string& sender_text = named.second;
  const Device receiving = resolve_device(g, o.receiving);
  // The check compares addresses, so one device named in two ways is refused as well.
  if (receiving.address == sending.address) {
    throw UsageError("Cannot use a source from the same device! (" + receiving.shown() + ")");
  }
  DeviceSession s;
  const StreamRef sender = find_stream(sending, s, sender_text, std::string("senders"), g.port);
  // The sender's full record is read because route_defaults takes it along with the UUID.
  const Value record = get_document(sending, s, "/morvek/senders/" + om::path_segment(sender.uuid), g.port);

  // A device given only by address uses its address as its name.
  const DeviceEntry receiving_entry{receiving.name.empty() ? receiving.address : receiving.name, receiving.address};
  const network::DeviceReading target = network::read_device(receiving_entry, s, g.port);
  // An offline device's receivers and ports are unknown, so no defaults or existing-route check
  // could be made.
  if (target.state != network::DeviceState::online) {
    throw Failure(receiving.shown() + ": " + network::state_text(target) +
                  (target.problem.empty() ? "" : " (" + target.problem + ")"));
  }
  // What every document of the command says first: the receiving device, the sending
  // device and the sender.
  auto document = [&](bool ok) {
    Value doc = Value::object();
    doc["ok"] = ok;
    doc["device"] = receiving.json();
    doc["sending_device"] = sending.json();
    doc["sender"] = Value{{"uuid", sender.uuid}, {"label", sender.label}};
    doc["dry_run"] = o.dry_run;
    return doc;
  };

  // A route that exists already (a receiver of the device that takes this sender, by
  // reference or by its groups, as the Routes list matches them) is not made twice
  // unless asked for.
  if (!o.again) {
    const DeviceEntry sending_entry{sending.name.empty() ? sending.address : sending.name, sending.address};
    // The receiving device is index 0 and the sending one index 1, which is how routes_taking is
    // called just below.
    const std::vector<network::DeviceReading> pair = {target, network::read_device(sending_entry, s, g.port)};
    const std::vector<network::Route> existing = network::routes_taking(pair, 0, 1, sender.uuid);
    if (!existing.empty()) {
      std::string names;
      Value receivers = Value::array();
      for (const network::Route& r : existing) {
        names += std::string(names.empty() ? "" : ", ") + "'" + r.receiver_label + "'";
        // Receivers whose route is not ok have their state added after the name.
        if (r.state != network::RouteState::ok) names += std::string(" (") + network::route_state_text(r.state) + ")";
        receivers.push_back(Value{{"uuid", r.receiver_uuid}, {"label", r.receiver_label}, {"ports", r.ports},
                                  {"state", network::route_state_text(r.state)}});
      }
      const std::string message = receiving.shown() + " already takes " + sending.shown() + ": " + sender.label +
                                  (existing.size() == 1 ? " by the receiver " : " by the receivers ") + names +
                                  "; nothing was sent (--again makes another route)";
      // In JSON mode the document is printed before the Failure is thrown.
      if (g.json) {
        Value doc = document(false);
        doc["error"] = message;
        doc["existing"] = receivers;
        print_json(doc);
      }
      throw Failure(message);
    }
  }

  // Defaults come from the target device and the sender's record: label, width, start port and
  // link offset.
  const network::RouteDefaults defaults = network::route_defaults(target, {sender.uuid, record});
  network::RouteRequest request;
  request.receiving = receiving_entry;
  request.sending = DeviceEntry{sending.name, sending.address};
  request.sender_uuid = sender.uuid;
  request.label = o.label.value_or(defaults.label);
  request.width = o.width.value_or(defaults.width);
  // Only the default can fall below 1, since --width is limited to 1–1024.
  if (request.width < 1) throw UsageError("the sender has no channels: give --width");
  request.link_offset = defaults.link_offset;
  // The start port comes from --start-port first; otherwise, when --width is given, from a search
  // for that many free ports in a row; otherwise from the default, which was chosen for the
  // default width.
  if (defaults.ports_numbered) {
    request.start_port = o.start_port ? o.start_port
                         : o.width    ? network::first_free_output_block(target.output_ports, request.width)
                                      : defaults.start_port;
    // An unset start port here means the search found no block that is wide enough.
    if (!request.start_port) {
      throw Failure(receiving.shown() + " has no " + std::to_string(request.width) +
                    " free output ports in a row; give --start-port");
    }
  }

  // The values are checked as create-receiver checks them, before anything is sent.
  const DeviceFacts facts = read_facts(receiving, s, g.port, true);
  // An unnumbered device gets 0 as the start port for the port list.
  ensure(value_checks::new_stream({"receivers", request.label, request.width,
                                   om::receiver_port_list(facts.type, request.width, request.start_port.value_or(0)),
                                   request.link_offset},
                                  facts, "the receiver's"));

  // A dry run still asks for a plan, so a refusal shows up here the same way it would on a real
  // request.
  if (o.dry_run) {
    const network::RoutePlan plan = network::plan_route(request, s, g.port);
    if (plan.refusal) {
      if (g.json) {
        Value doc = document(false);
        doc["error"] = *plan.refusal;
        print_json(doc);
      }
      throw Failure(*plan.refusal);
    }
    const std::string url = om::base_url(receiving.address, g.port) + "/morvek/receivers/";
    if (g.json) {
      Value doc = document(true);
      doc["label"] = request.label;
      doc["method"] = "PUT";
      // The receiver's UUID does not exist before the request, so a placeholder is shown in the
      // URL.
      doc["url"] = url + "<new stream UUID>";
      doc["body"] = plan.body;
      print_json(doc);
    } else {
      print_text("PUT " + url + "<new stream UUID>\n" + om::json_body(plan.body));
    }
    return exit_ok;
  }

  const network::RouteOutcome outcome = network::create_route(request, s, g.port);
  if (g.json) {
    Value doc = document(outcome.created);
    doc["created"] = outcome.created;
    // The UUID is the text after the message's last '/': "…/receivers/abc" gives "abc"; without
    // any '/', rfind gives npos, npos + 1 wraps to 0, and the whole message is taken.
    doc["uuid"] = outcome.created ? Value(outcome.message.substr(outcome.message.rfind('/') + 1)) : Value(nullptr);
    doc["label"] = request.label;
    doc["message"] = outcome.message;
    if (!outcome.created) doc["error"] = outcome.message;
    doc["body"] = outcome.body;
    print_json(doc);
  }
  // In JSON mode the message also goes to stderr, next to the document.
  if (!outcome.created) {
    print_error(outcome.message);
    return exit_failed;
  }
  if (!g.json) print_text(outcome.message);
  return exit_ok;
}

// This scans a range of addresses, optionally adds the unlisted devices it finds to the list and
// saves it, then prints a table or JSON.
int run_scan(const Globals& g, const std::string& range, bool add) {
  std::vector<std::string> addresses;
  try {
    addresses = network::expand_range(range);
  } catch (const std::invalid_argument& e) {
    throw UsageError(e.what());
  }
  DeviceList list = read_devices(g);
  // Nothing sets this flag, so the scan always runs over every address.
  const std::atomic<bool> stop{false};
  const std::vector<network::FoundDevice> found = network::scan(addresses, list, stop, {}, g.port);

  std::vector<DeviceEntry> added;
  // Each entry joins `list` before the next entry_for call, so every call sees the earlier
  // additions. The file is written only when something was added.
  if (add) {
    for (const network::FoundDevice& f : found) {
      if (f.listed) continue;
      DeviceEntry entry = network::entry_for(f, list);
      list.push_back(entry);
      added.push_back(entry);
    }
    if (!added.empty()) {
      try {
        save_device_list(g.devices_file, list);
      } catch (const std::exception& e) {
        throw Failure(std::string("the device list could not be saved: ") + e.what());
      }
    }
  }

  if (g.json) {
    Value devices = Value::array();
    for (const network::FoundDevice& f : found) {
      // A device already listed goes by its name in the list; a new one has none yet.
      std::string name;
      // Entries added by --add keep an empty name here, because their FoundDevice is not marked as
      // listed.
      for (const DeviceEntry& e : list) {
        if (f.listed && e.address == f.address) name = e.name;
      }
      devices.push_back(Value{{"device", Device{name, f.address}.json()}, {"model", f.model}, {"type", f.type},
                              {"hostname", f.host_name}, {"listed", f.listed}});
    }
    Value added_out = Value::array();
    for (const DeviceEntry& e : added) added_out.push_back(Device{e.name, e.address}.json());
    Value doc = Value::object();
    doc["ok"] = true;
    doc["range"] = range;
    doc["addresses"] = addresses.size();
    doc["found"] = devices;
    // "added" is present only with --add, even when that adds nothing.
    if (add) doc["added"] = added_out;
    print_json(doc);
    return exit_ok;
  }
  std::string text;
  if (found.empty()) {
    text = "No Morvek devices in " + std::to_string(addresses.size()) + " addresses\n";
  } else {
    // The window's columns; the last one needs no heading here.
    std::vector<std::string> headings(std::begin(network_view::kFoundHeadings), std::end(network_view::kFoundHeadings));
    // The window's last heading is blanked, while its column stays.
    headings.back().clear();
    std::vector<std::vector<std::string>> rows = {headings};
    for (const network::FoundDevice& f : found) rows.push_back(network_view::found_row(f));
    text = table(rows);
  }
  for (const DeviceEntry& e : added) text += "Added " + e.name + " (" + e.address + ")\n";
  print_raw(text);
  return exit_ok;
}

}  // namespace

// Options sit in shared_ptrs captured by the callbacks. Each callback only stores a closure in
// `run`, so the combination checks below throw when the command runs, not while parsing.
void add_network_commands(CLI::App& app, Globals& g, Command& run) {
  auto broken = std::make_shared<bool>(false);
  CLI::App* routes = add_command(
      app, "routes",
      "The routes between the listed devices: one row per receiver of every device that answers, with where it "
      "takes its audio from and the route's state (ok, sender gone, source changed, unlisted source, device not "
      "answering, none). The exit status is 1 when any route is broken or a listed device does not answer (its routes "
      "are unknown then), so a script can check a site.");
  routes->add_flag("--broken", *broken, "Show only the broken routes");
  auto sap_seconds = std::make_shared<int>(0);
  routes->add_option("--sap", *sap_seconds,
                     "Listen this many seconds for announced streams (SAP) while the devices are read, so that a "
                     "receiver taking an announced stream of an unlisted device is ok, not \"unlisted source\". "
                     "ORVO_SAP_ADDRESS and ORVO_SAP_INTERFACE choose where to listen, as in the window")
      ->check(CLI::Range(1, 600));
  auto repair = std::make_shared<bool>(false);
  auto repair_options = std::make_shared<RepairOptions>();
  routes->add_flag("--repair", *repair,
                   "Repair the routes whose sender is gone (a device swapped or reset, its senders made again under "
                   "new UUIDs): each receiver is pointed at the sender of the same label and channel count on the "
                   "device its reference names, by writing its source member (read back to confirm) or, where the "
                   "device refuses that, by removing it and making it again with the same label, ports, NICs and "
                   "settings. Shows the plan first (the routes it leaves alone, and why), asks for confirmation, then "
                   "shows the result of each route; exit status 1 when any such route is not repaired");
  CLI::Option* dry_run = routes->add_flag("--dry-run", repair_options->dry_run,
                                          "With --repair: show the plan only; send nothing");
  CLI::Option* yes = routes->add_flag("--yes,-y", repair_options->yes, "With --repair: do not ask for confirmation");
  routes->callback([&g, &run, broken, sap_seconds, repair, repair_options, dry_run, yes] {
    // --dry-run or --yes given without --repair is an error, detected by count() because their
    // values live in repair_options.
    const bool stray = !*repair && (dry_run->count() || yes->count());
    std::optional<RepairOptions> o;
    // The repair options are copied when the callback runs, which is after parsing has filled
    // them.
    if (*repair) o = *repair_options;
    run = [&g, broken, sap_seconds, o, stray] {
      if (stray) throw UsageError("--dry-run and --yes go with --repair");
      if (o && *broken) throw UsageError("--broken does not go with --repair");
      return run_routes(g, *broken, *sap_seconds, o);
    };
  });

  auto o = std::make_shared<RouteOptions>();
  CLI::App* route = add_command(
      app, "route",
      "Makes a route: a new receiver on RECEIVING_DEVICE that takes the sender LABEL of SENDING_DEVICE by "
      "reference, as \"Add Receivers\" makes one for the sender type morvek_hca. By default the receiver is named "
      "after the sender (made unique on the device), has the sender's channel count, starts at the first free block "
      "of output ports wide enough, and gets the device type's link offset. A route that exists already (the receiving "
      "device has a receiver that takes this sender, by reference or by its groups) is refused with the receiver's "
      "name and exit status 1, and nothing is sent; --again makes another one.");
  route->add_option("SENDING_DEVICE:LABEL", o->sender, "The sending device and the sender's label (or UUID)")
      ->required();
  route->add_option("RECEIVING_DEVICE", o->receiving, "The device that gets the new receiver")->required();
  route->add_option("--label", o->label, "The receiver's label");
  route->add_option("--start-port", o->start_port, "The first output port")->check(CLI::Range(1, 1000000));
  route->add_option("--width", o->width, "The number of channels")->check(CLI::Range(1, 1024));
  route->add_flag("--dry-run", o->dry_run, "Show the request that would be sent, and send nothing");
  route->add_flag("--again", o->again,
                  "Make the route even when the receiving device already takes this sender (a second receiver)");
  // The closure reads the shared options when it runs, so it sees the parsed values.
  route->callback([&g, &run, o] { run = [&g, o] { return run_route(g, *o); }; });

  auto range = std::make_shared<std::string>();
  auto add = std::make_shared<bool>(false);
  CLI::App* scan = add_command(
      app, "scan",
      "Finds Morvek devices in an address range (a.b.c.d/n with n from 20 to 32, or first-last; at most 4096 "
      "addresses): each address is asked for its hardware record (1 s to connect, 2 s for the reply, 64 at a "
      "time); nothing is written to a device. --add appends the devices not listed yet to the device list, named "
      "by their host name.");
  scan->add_option("RANGE", *range, "The addresses to ask")->required();
  scan->add_flag("--add", *add, "Add the devices found to the device list");
  // The range and --add flag are read through the shared pointers when the command runs.
  scan->callback([&g, &run, range, add] { run = [&g, range, add] { return run_scan(g, *range, *add); }; });
}

}  // namespace orvo_cli
