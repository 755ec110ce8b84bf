// The routes between listed devices: which sender every receiver takes, and whether
// that sender is still there and still sends what the receiver expects.
#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <utility>

#include "api/orvo_module.h"
#include "api/settings_text.h"
#include "api/stream_layout.h"
#include "client/network.h"
#include "client/value_checks.h"

namespace network {

namespace om = orvo_module;

namespace {

// Lowercases byte by byte so host names compare without regard to case; the cast to unsigned char
// keeps bytes above 127 from reaching std::tolower as negative values, which the language leaves
// undefined.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The channel count of a stream record: the number of entries of its "ports".
std::optional<std::size_t> channel_count(const Json& record) {
  // Any record whose "ports" is an array counts, so an empty array yields 0 rather than no value;
  // callers treat "no value" as "width unknown" and skip width comparisons.
  if (!record.is_object()) return std::nullopt;
  const auto ports = record.find("ports");
  if (ports == record.end() || !ports->is_array()) return std::nullopt;
  return ports->size();
}

// A sender's (or a description's) two groups and ports, when they have that shape.
struct Destination {
  std::string address[2];
  long port[2] = {0, 0};
};
std::optional<Destination> destination_of(const Json& record) {
  // Both arrays must have exactly two entries, each a string paired with an integer port; one
  // entry of the wrong type discards the whole destination.
  if (!record.is_object()) return std::nullopt;
  const auto ips = record.find("transportips");
  const auto ports = record.find("udpports");
  if (ips == record.end() || ports == record.end() || !ips->is_array() || !ports->is_array() || ips->size() != 2 ||
      ports->size() != 2) {
    return std::nullopt;
  }
  Destination d;
  for (std::size_t i = 0; i < 2; ++i) {
    if (!(*ips)[i].is_string() || !(*ports)[i].is_number_integer()) return std::nullopt;
    d.address[i] = (*ips)[i].get<std::string>();
    d.port[i] = (*ports)[i].get<long>();
  }
  return d;
}

std::string text_of(const Json& v) {
  // Non-string values are rendered through the module's value text, so a numeric "username" still
  // yields a label.
  return v.is_string() ? v.get<std::string>() : om::value_text(v);
}

std::string label_of(const Json& record) {
  if (record.is_object()) {
    const auto it = record.find("username");
    if (it != record.end()) return text_of(*it);
  }
  // A missing or non-object record gives an empty label, which the callers concatenate as is.
  return "";
}

// The output ports of a receiver as text: runs of numbers ("1-4, 9"), or the channel count
// for devices that name no ports ("8 ch").
std::string ports_text(const Json& record) {
  // Entries may be nested arrays of port numbers or bare integers; both are flattened into one
  // list in record order.
  if (!record.is_object() || !record.contains("ports") || !record["ports"].is_array()) return "";
  const Json& ports = record["ports"];
  std::vector<long long> numbers;
  for (const Json& entry : ports) {
    if (entry.is_array()) {
      for (const Json& n : entry) {
        if (n.is_number_integer()) numbers.push_back(n.get<long long>());
      }
    } else if (entry.is_number_integer()) {
      numbers.push_back(entry.get<long long>());
    }
  }
  // When no integer port appears, the channel count is shown instead, e.g. eight non-numeric
  // entries give "8 ch" and an empty array gives "0 ch".
  if (numbers.empty()) return std::to_string(ports.size()) + " ch";
  std::string out;
  // Runs are found in list order without sorting: [1,2,3,4,9] gives "1-4, 9", while [3,2,1] gives
  // "3, 2, 1".
  for (std::size_t i = 0; i < numbers.size();) {
    std::size_t j = i;
    while (j + 1 < numbers.size() && numbers[j + 1] == numbers[j] + 1) ++j;
    if (!out.empty()) out += ", ";
    out += std::to_string(numbers[i]);
    if (j > i) out += "-" + std::to_string(numbers[j]);
    i = j + 1;
  }
  return out;
}

void add_problem(Route& r, const std::string& what) {
  // Problems accumulate on one route, separated by "; ", so one receiver can report several.
  if (!r.problem.empty()) r.problem += "; ";
  r.problem += what;
}

// A device index into the readings plus a pointer into that reading's senders vector; both stay
// valid only while the readings passed to match_routes are not changed.
struct SenderAt {
  std::size_t device;
  const StreamRecord* sender;
};

}  // namespace

const char* route_state_text(RouteState state) {
  switch (state) {
    case RouteState::ok: return "ok";
    case RouteState::sender_gone: return "sender gone";
    case RouteState::source_changed: return "source changed";
    case RouteState::unlisted_source: return "unlisted source";
    case RouteState::device_not_answering: return "device not answering";
    case RouteState::none: return "none";
  }
  // Reached only for a value outside the listed enumerators.
  return "";
}

std::vector<AnnouncedGroup> announced_groups(const std::vector<orvo_module::AnnouncedStream>& sessions) {
  std::vector<AnnouncedGroup> out;
  for (const auto& s : sessions) {
    const auto& sender = s.description.sender;
    out.push_back({sender.transportip1, static_cast<long>(sender.udp1)});
    // The second group is added only when it differs from the first and is not "0", so a
    // single-group sender yields one entry.
    if (sender.transportip2 != sender.transportip1 && sender.transportip2 != "0") {
      out.push_back({sender.transportip2, static_cast<long>(sender.udp2)});
    }
  }
  return out;
}

std::vector<Route> match_routes(const std::vector<DeviceReading>& readings,
                                const std::vector<AnnouncedGroup>& announced) {
  // Devices by host name (as last reported), and every known sender by its groups.
  std::map<std::string, std::vector<std::size_t>> by_host;
  std::map<std::pair<std::string, long>, std::vector<SenderAt>> by_group;  // group and port
  std::map<std::string, std::vector<SenderAt>> by_address;                 // group alone
  for (std::size_t i = 0; i < readings.size(); ++i) {
    const DeviceReading& d = readings[i];
    if (!d.host_name.empty()) by_host[lower(d.host_name)].push_back(i);
    for (const StreamRecord& s : d.senders) {
      const auto dest = destination_of(s.record);
      if (!dest) continue;
      for (int k = 0; k < 2; ++k) {
        std::vector<SenderAt>& at = by_group[{dest->address[k], dest->port[k]}];
        // The back() check keeps a sender whose two groups (or, below, two addresses) are
        // identical from being listed twice under the same key.
        if (at.empty() || at.back().sender != &s) at.push_back({i, &s});
        std::vector<SenderAt>& at_address = by_address[dest->address[k]];
        if (at_address.empty() || at_address.back().sender != &s) at_address.push_back({i, &s});
      }
    }
  }
  // Only devices in the online state count as answering; every other state is treated as silent.
  auto online = [&](std::size_t i) { return readings[i].state == DeviceState::online; };
  auto find_sender = [&](std::size_t i, const std::string& uuid) -> const StreamRecord* {
    for (const StreamRecord& s : readings[i].senders) {
      if (s.uuid == uuid) return &s;
    }
    return nullptr;
  };
  auto is_announced = [&](const std::string& address, long port) {
    return std::any_of(announced.begin(), announced.end(), [&](const AnnouncedGroup& a) {
      // An announcement with port 0 matches the address on any port.
      return a.address == address && (a.port == 0 || a.port == port);
    });
  };

  std::vector<Route> routes;
  for (std::size_t i = 0; i < readings.size(); ++i) {
    const DeviceReading& device = readings[i];
    // Receivers of devices that do not answer produce no routes at all.
    if (!online(i)) continue;
    for (const StreamRecord& receiver : device.receivers) {
      Route r;
      r.receiving_device = i;
      r.receiver_uuid = receiver.uuid;
      const Json& record = receiver.record;
      if (!record.is_object()) {
        r.source = "unreadable";
        r.state = RouteState::unlisted_source;
        add_problem(r, "receiver: not a record");
        routes.push_back(std::move(r));
        continue;
      }
      r.receiver_label = label_of(record);
      r.ports = ports_text(record);
      const std::optional<std::size_t> width = channel_count(record);
      const auto sender_it = record.find("sender");
      // A null "sender" is a deliberate "none" with no problem recorded, while a missing key also
      // records a problem.
      if (sender_it == record.end() || sender_it->is_null()) {
        r.source = "none";
        r.state = RouteState::none;
        if (sender_it == record.end()) add_problem(r, "receiver: no \"sender\"");
        routes.push_back(std::move(r));
        continue;
      }
      const Json& sender = *sender_it;
      // Only an object carrying "url" is tried as a reference; everything else falls through to
      // the description path below.
      const std::optional<std::string> uuid =
          sender.is_object() && sender.contains("url") ? om::sender_uuid_of(sender) : std::nullopt;

      if (uuid) {
        // A sender reference: the device that reports the host name, then the sender.
        r.sender_uuid = *uuid;
        std::vector<std::size_t> candidates;
        std::string host;
        const auto h = sender.find("hostname");
        if (h != sender.end() && h->is_string() && !h->get<std::string>().empty()) {
          host = h->get<std::string>();
          const auto it = by_host.find(lower(host));
          if (it != by_host.end()) candidates = it->second;
          if (candidates.size() > 1) {
            add_problem(r, "host name " + host + " is reported by " + std::to_string(candidates.size()) +
                               " listed devices");
          }
        } else {
          // No host name: whichever listed device holds the sender.
          add_problem(r, "the reference names no host");
          // Without a host name every listed device, answering or not, becomes a candidate.
          for (std::size_t k = 0; k < readings.size(); ++k) candidates.push_back(k);
        }
        std::optional<SenderAt> found;
        std::optional<std::size_t> silent;  // a candidate that does not answer now
        for (std::size_t k : candidates) {
          if (!online(k)) {
            // Prefer the silent device that last listed the sender.
            if (!silent || (!find_sender(*silent, *uuid) && find_sender(k, *uuid))) silent = k;
            continue;
          }
          // The first answering candidate that lists the uuid wins; later matches are ignored.
          if (const StreamRecord* s = find_sender(k, *uuid); s && !found) found = SenderAt{k, s};
        }
        // With no host name, a silent device is kept only if it last listed the sender; otherwise
        // the route would be pinned on an unrelated offline device.
        if (silent && host.empty() && !find_sender(*silent, *uuid)) silent.reset();  // no sign it is there
        if (found) {
          const std::size_t k = found->device;
          r.sending_device = k;
          r.source = readings[k].entry.name + ": " + label_of(found->sender->record);
          const auto sender_width = channel_count(found->sender->record);
          // Width mismatch needs both counts known, e.g. an 8-port receiver taking a 4-port sender
          // becomes source_changed.
          r.state = (width && sender_width && *width != *sender_width) ? RouteState::source_changed : RouteState::ok;
          if (k == i) add_problem(r, "takes a sender of its own device");
        } else if (silent) {
          const StreamRecord* last_known = find_sender(*silent, *uuid);
          r.sending_device = *silent;
          r.source = readings[*silent].entry.name + ": " + (last_known ? label_of(last_known->record) : *uuid);
          r.state = RouteState::device_not_answering;
        } else if (!host.empty() && !candidates.empty()) {
          // The device that reports the host name answers, without that sender.
          r.sending_device = candidates.front();
          r.source = readings[candidates.front()].entry.name + ": " + *uuid;
          r.state = RouteState::sender_gone;
        } else {
          // "?" stands in for the host when the reference named none.
          r.source = (host.empty() ? std::string("?") : host) + ": " + *uuid;
          r.state = RouteState::unlisted_source;
        }
        routes.push_back(std::move(r));
        continue;
      }

      const std::optional<Destination> wanted = destination_of(sender);
      if (!wanted) {
        r.source = "unreadable";
        r.state = RouteState::unlisted_source;
        add_problem(r, "sender: neither a reference nor a description");
        routes.push_back(std::move(r));
        continue;
      }
      // A sender description: the listed sender that sends to its groups.
      const std::string group = wanted->address[0] + ":" + std::to_string(wanted->port[0]);
      std::optional<long> channels;
      if (const auto n = sender.find("numchannels"); n != sender.end() && n->is_number_integer()) {
        channels = n->get<long>();
      }
      // All four values must match pairwise in order, so a sender with its two groups swapped is
      // not an exact match.
      auto same = [&](const Json& s) {
        const auto d = destination_of(s);
        return d && d->address[0] == wanted->address[0] && d->address[1] == wanted->address[1] &&
               d->port[0] == wanted->port[0] && d->port[1] == wanted->port[1];
      };
      // The best candidate: an answering device's exact match, then a partial one (the
      // sender moved or changed), then a silent device's last known sender.
      std::optional<SenderAt> exact, partial, silent;
      // Each category keeps the first sender met, visiting the first group's list before the
      // second's.
      auto consider = [&](const std::vector<SenderAt>& list) {
        for (const SenderAt& at : list) {
          if (!online(at.device)) {
            if (!silent) silent = at;
          } else if (same(at.sender->record)) {
            if (!exact) exact = at;
          } else if (!partial) {
            partial = at;
          }
        }
      };
      for (int k = 0; k < 2; ++k) {
        if (auto it = by_group.find({wanted->address[k], wanted->port[k]}); it != by_group.end()) consider(it->second);
      }
      // Address alone is searched only when no answering sender used the group and port; a silent
      // sender found earlier is kept over later ones.
      if (!exact && !partial) {
        for (int k = 0; k < 2; ++k) {
          if (auto it = by_address.find(wanted->address[k]); it != by_address.end()) consider(it->second);
        }
      }
      auto name = [&](const SenderAt& at) {
        return group + " (" + readings[at.device].entry.name + ": " + label_of(at.sender->record) + ")";
      };
      if (exact) {
        r.sending_device = exact->device;
        r.sender_uuid = exact->sender->uuid;
        r.source = name(*exact);
        const auto sender_width = channel_count(exact->sender->record);
        // Here the width compared is the description's "numchannels" rather than the receiver's
        // ports, and a missing value counts as a match.
        r.state = (channels && sender_width && static_cast<std::size_t>(*channels) != *sender_width)
                      ? RouteState::source_changed
                      : RouteState::ok;
      } else if (partial) {
        r.sending_device = partial->device;
        r.sender_uuid = partial->sender->uuid;
        r.source = name(*partial);
        r.state = RouteState::source_changed;
      } else if (silent) {
        r.sending_device = silent->device;
        r.sender_uuid = silent->sender->uuid;
        r.source = name(*silent);
        r.state = RouteState::device_not_answering;
      } else if (is_announced(wanted->address[0], wanted->port[0]) ||
                 is_announced(wanted->address[1], wanted->port[1])) {
        r.source = group + " (announced)";
        r.state = RouteState::ok;
      } else {
        r.source = group;
        r.state = RouteState::unlisted_source;
      }
      routes.push_back(std::move(r));
    }
  }
  return routes;
}

std::vector<Route> routes_taking(const std::vector<DeviceReading>& readings, std::size_t receiving,
                                 std::size_t sending, const std::string& sender_uuid) {
  std::vector<Route> out;
  // Recomputes every route and keeps those matching all three of receiver, sending device and
  // sender uuid; the result is empty when none does.
  for (Route& r : match_routes(readings)) {
    if (r.receiving_device == receiving && r.sending_device == sending && r.sender_uuid == sender_uuid) {
      out.push_back(std::move(r));
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------

std::optional<int> first_free_output_block(const Json& output_ports, int width) {
  // A non-positive width or a non-object record finds no block.
  if (width <= 0 || !output_ports.is_object()) return std::nullopt;
  // Port number -> free, in numeric order.
  std::map<long long, bool> ports;
  for (auto it = output_ports.begin(); it != output_ports.end(); ++it) {
    const std::string& key = it.key();
    // Keys of up to nine digits are kept, so std::stoll cannot overflow and the start fits an int;
    // any other key is skipped.
    if (key.empty() || key.size() > 9 || !std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    const Json& record = it.value();
    // A port is free only when its record is an object whose "ioport" is missing or null, or names
    // no label; any other record counts as taken.
    bool free = false;
    if (record.is_object()) {
      const auto io = record.find("ioport");
      if (io == record.end() || io->is_null()) {
        free = true;
      } else if (io->is_object()) {
        const auto label = io->find("username");
        free = label == io->end() || label->is_null() || (label->is_string() && label->get<std::string>().empty());
      }
    }
    ports[std::stoll(key)] = free;
  }
  // Example with width 3 and free ports 1, 2, 4, 5, 6: 1 and 2 make a run of 2, the gap at 4
  // restarts it, and 6 completes 4-5-6, returning 4.
  long long start = 0;
  int run = 0;
  long long previous = -2;
  for (const auto& [number, free] : ports) {
    if (!free) {
      // A taken port ends the run, so the next free port starts a new block.
      run = 0;
    } else {
      if (run == 0 || number != previous + 1) {
        start = number;
        run = 0;
      }
      if (++run == width) return static_cast<int>(start);
    }
    previous = number;
  }
  return std::nullopt;
}

std::string unique_label(const std::string& label, const std::vector<std::string>& taken) {
  const std::set<std::string> used(taken.begin(), taken.end());
  if (!used.count(label)) return label;
  // Counts up from 2 until a suffix is unused, e.g. with "Desk" and "Desk (2)" taken it returns
  // "Desk (3)"; it ends because the taken set is finite.
  for (std::size_t n = 2;; ++n) {
    std::string candidate = label + " (" + std::to_string(n) + ")";
    if (!used.count(candidate)) return candidate;
  }
}

namespace {

// A stream's label unused among `taken`: `label`, or `label` with " 2", " 3"... added
// (brackets, as device names take them, are among the characters a label may not hold).
std::string unique_stream_label(const std::string& label, const std::vector<std::string>& taken) {
  const std::set<std::string> used(taken.begin(), taken.end());
  if (!used.count(label)) return label;
  for (std::size_t n = 2;; ++n) {
    std::string candidate = label + " " + std::to_string(n);
    if (!used.count(candidate)) return candidate;
  }
}

}  // namespace

RouteDefaults route_defaults(const DeviceReading& receiving, const StreamRecord& sender) {
  RouteDefaults d;
  std::vector<std::string> taken;
  // The new label must differ from every receiver label already on the receiving device.
  for (const StreamRecord& r : receiving.receivers) taken.push_back(label_of(r.record));
  d.label = unique_stream_label(label_of(sender.record), taken);
  // An unreadable sender width becomes 0, and first_free_output_block then finds no start port.
  d.width = static_cast<int>(channel_count(sender.record).value_or(0));
  const std::optional<std::string> type =
      receiving.type.empty() ? std::nullopt : std::optional<std::string>(receiving.type);
  d.ports_numbered = om::receiver_ports_numbered(type);
  if (d.ports_numbered) d.start_port = first_free_output_block(receiving.output_ports, d.width);
  // One named receiver type gets a fixed offset of 2000; every other type derives it from the
  // receiving device's packet time.
  d.link_offset = type == "Zephon Core" ? 2000 : std::stol(om::default_link_offset(receiving.packet_time));
  return d;
}

RoutePlan plan_route(const RouteRequest& request, om::HttpSession& session, int port) {
  RoutePlan plan;
  // These checks need no network, so they run before any request is made.
  if (request.receiving.address == request.sending.address) {
    plan.refusal = "Cannot use a source from the same device!";
    return plan;
  }
  if (request.width < 1) {
    plan.refusal = "The channel width must be 1 or more";
    return plan;
  }
  const std::optional<std::string> type = om::get_type(request.receiving.address, session, port);
  std::vector<std::vector<long long>> ports;
  if (om::receiver_ports_numbered(type)) {
    // Numbered receivers need a start port; a missing one means route_defaults found no free block
    // of that width.
    if (!request.start_port) {
      plan.refusal = "No " + std::to_string(request.width) + " free output ports in a row on " +
                     request.receiving.name;
      return plan;
    }
    if (*request.start_port < 1) {
      plan.refusal = "The starting port must be 1 or more";
      return plan;
    }
  }
  // Unnumbered receivers get 0 as the start, which the module's port list receives as given.
  ports = om::receiver_port_list(type, request.width, request.start_port.value_or(0));
  // The values are checked as every way of making a stream checks them, against the limits
  // and ports the receiving device states, before anything is sent.
  try {
    const Json hardware = om::get_json(request.receiving.address, session, "/morvek/hardware", port);
    const Json root = om::get_json(request.receiving.address, session, "/morvek", port);
    const value_checks::DeviceFacts facts = value_checks::facts_from_records(hardware, &root);
    if (auto refused = value_checks::new_stream(
            {"receivers", request.label, request.width, ports, request.link_offset}, facts, "the receiver's")) {
      plan.refusal = refused->text();
      return plan;
    }
  } catch (const om::TransportError& e) {
    // An aborted transfer is rethrown so a cancel reaches the caller instead of becoming a
    // refusal.
    if (e.kind() == om::TransportError::Kind::aborted) throw;
    plan.refusal = "Could not connect to receiving device " + request.receiving.address;
    return plan;
  } catch (const om::NotJsonError&) {
    plan.refusal = "The records of " + request.receiving.name + " are not JSON";
    return plan;
  }
  std::vector<long long> nics;
  try {
    // An unreadable NIC choice becomes a refusal before the sending device is contacted.
    nics = om::receiver_nics(type, request.nic_choice);
  } catch (const std::invalid_argument&) {
    plan.refusal = "Not a NIC pair: " + request.nic_choice;
    return plan;
  }
  std::optional<std::string> hostname;
  try {
    hostname = om::get_hostname(request.sending.address, session, port);
  } catch (const om::TransportError& e) {
    if (e.kind() == om::TransportError::Kind::aborted) throw;
    plan.refusal = "Could not connect to sending device " + request.sending.address;
    return plan;
  }
  om::DestinationParams& p = plan.params;
  p.label = request.label;
  p.ports = std::move(ports);
  p.nics = std::move(nics);
  p.protocol = "morvek_hca";
  p.sender_hostname = hostname;
  p.sender_uid = request.sender_uuid;
  p.linkoffset = request.link_offset;
  p.orvo_source = true;
  p.ssm = request.ssm;
  plan.body = om::receiver_body(p);
  // "ssm" is added to the body only when the receiving device reports the capability, so other
  // devices never receive that key.
  if (om::is_truthy(om::get_ssm_capability(request.receiving.address, session, port))) plan.body["ssm"] = p.ssm;
  return plan;
}

RouteOutcome create_route(const RouteRequest& request, om::HttpSession& session, int port) {
  RouteOutcome outcome;
  RoutePlan plan = plan_route(request, session, port);
  // A refused plan sends nothing, leaving the body empty and created false.
  if (plan.refusal) {
    outcome.message = *plan.refusal;
    return outcome;
  }
  outcome.body = plan.body;
  outcome.message = om::orvo_create_destination(request.receiving.address, session, plan.params, port);
  // Success is judged only by the reply message starting with this prefix; the body is returned
  // either way.
  outcome.created = outcome.message.rfind("Destination stream created: ", 0) == 0;
  return outcome;
}

}  // namespace network
