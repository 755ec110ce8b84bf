// Mending the routes a replaced device broke: the plan, and carrying out one step of it.
#include "client/route_repair.h"

#include <algorithm>
#include <cctype>

#include "api/errors.h"
#include "api/orvo_module.h"
#include "api/stream_changes.h"
#include "api/stream_creation.h"
#include "api/value_text.h"
#include "base/diag_log.h"

namespace network {

namespace om = orvo_module;

namespace {

// A non-string username is shown through `value_text`; no record or no username gives an empty
// label.
std::string label_of(const Json& record) {
  if (!record.is_object()) return "";
  const auto it = record.find("username");
  if (it == record.end()) return "";
  return it->is_string() ? it->get<std::string>() : om::value_text(*it);
}

// The width is the length of the "ports" array; a record without that array has no width, and the
// comparison below then never matches it.
std::optional<std::size_t> channel_count(const Json& record) {
  if (!record.is_object()) return std::nullopt;
  const auto ports = record.find("ports");
  if (ports == record.end() || !ports->is_array()) return std::nullopt;
  return ports->size();
}

const StreamRecord* find_stream(const std::vector<StreamRecord>& streams, const std::string& uuid) {
  for (const StreamRecord& s : streams) {
    if (s.uuid == uuid) return &s;
  }
  return nullptr;
}

// `label` without a trailing " N" (N a number from 2), as unique labels are made; empty
// when it has none.
std::string without_number(const std::string& label) {
  // Examples: "Mix 2" gives "Mix"; "Mix 1", "Mix 02", "Mix" and " 2" give "". More than six digits
  // is rejected before `stol`, which keeps it in range.
  const std::size_t space = label.rfind(' ');
  if (space == std::string::npos || space == 0 || space + 1 == label.size()) return "";
  const std::string tail = label.substr(space + 1);
  if (!std::all_of(tail.begin(), tail.end(), [](char c) { return c >= '0' && c <= '9'; })) return "";
  if (tail.size() > 6 || std::stol(tail) < 2 || tail[0] == '0') return "";
  return label.substr(0, space);
}

// The receiver's "sender" member pointing at `uuid` on a device of host name `host`: the
// reference as it is, its URL's UUID replaced.
Json new_source(const Json& old_source, const std::string& gone_uuid, const std::string& uuid, const std::string& host) {
  // A non-object source starts from an empty object, so the result always has a "url".
  Json source = old_source.is_object() ? old_source : Json::object();
  std::string url = source.contains("url") && source["url"].is_string() ? source["url"].get<std::string>() : "";
  // When the URL ends with the gone UUID only that tail is swapped, e.g. "/morvek/senders/abc"
  // becomes "/morvek/senders/xyz"; any other URL is replaced whole.
  if (url.size() >= gone_uuid.size() && url.compare(url.size() - gone_uuid.size(), gone_uuid.size(), gone_uuid) == 0) {
    url.replace(url.size() - gone_uuid.size(), gone_uuid.size(), uuid);
  } else {
    url = "/morvek/senders/" + uuid;
  }
  source["url"] = url;
  // An empty host name leaves whatever "hostname" the old reference had.
  if (!host.empty()) source["hostname"] = host;
  return source;
}

std::string in_quotes(const std::string& text) { return "'" + text + "'"; }

}  // namespace

// Only online devices are read, and each entry is overwritten, so `known` keeps the latest label
// seen while an offline device keeps its earlier entries.
void remember_sender_labels(const std::vector<DeviceReading>& readings, KnownSenderLabels& known) {
  for (const DeviceReading& d : readings) {
    if (d.state != DeviceState::online) continue;
    for (const StreamRecord& s : d.senders) known[{d.entry.address, s.uuid}] = label_of(s.record);
  }
}

// Only routes whose sender is gone are considered; `readings.at` throws when a route's device
// index is outside the readings.
RepairPlan plan_repair(const std::vector<DeviceReading>& readings, const std::vector<Route>& routes,
                       const KnownSenderLabels& known) {
  RepairPlan plan;
  for (const Route& route : routes) {
    if (route.state != RouteState::sender_gone) continue;
    LeftAlone left{route.receiving_device, route.receiver_uuid, route.receiver_label, route.ports,
                   route.sending_device, route.sender_uuid, ""};
    const DeviceReading& receiving = readings.at(route.receiving_device);
    const StreamRecord* receiver = find_stream(receiving.receivers, route.receiver_uuid);
    if (!route.sending_device || !receiver) {
      left.reason = "the device its source names is not known";
      plan.left_alone.push_back(std::move(left));
      continue;
    }
    const DeviceReading& sending = readings.at(*route.sending_device);
    const std::string& device = sending.entry.name;
    const std::optional<std::size_t> width = channel_count(receiver->record);

    // The labels the gone sender may have had, the surest first.
    std::vector<std::string> labels;
    // A label remembered for the gone sender is tried alone; with none, the receiver's own label
    // is tried, then that label without its trailing number.
    if (auto it = known.find({sending.entry.address, route.sender_uuid}); it != known.end()) {
      labels.push_back(it->second);
    } else {
      labels.push_back(route.receiver_label);
      if (std::string shorter = without_number(route.receiver_label); !shorter.empty()) labels.push_back(shorter);
    }
    // The first label that names a sender of the device decides.
    std::string label;
    std::vector<const StreamRecord*> named;
    // Candidates are tried in order and the search stops at the first label any sender of the
    // device carries, even if none of those senders fits by width.
    for (const std::string& l : labels) {
      for (const StreamRecord& s : sending.senders) {
        if (label_of(s.record) == l) named.push_back(&s);
      }
      if (!named.empty()) {
        label = l;
        break;
      }
    }
    if (named.empty()) {
      std::string tried;
      for (const std::string& l : labels) tried += (tried.empty() ? "" : " or ") + in_quotes(l);
      left.reason = "no sender labelled " + tried + " on " + device;
      plan.left_alone.push_back(std::move(left));
      continue;
    }
    std::vector<const StreamRecord*> fitting;
    for (const StreamRecord* s : named) {
      // Comparing optionals, a receiver without a width fits nothing, and a sender without ports
      // never fits.
      if (width && channel_count(s->record) == width) fitting.push_back(s);
    }
    if (fitting.empty()) {
      // With one named sender the reason compares its width with the receiver's; with several it
      // says that none matched.
      const auto has = channel_count(named.front()->record);
      left.reason = "the sender " + in_quotes(label) + " on " + device + " has " +
                    (has ? std::to_string(*has) : std::string("no")) + " channels, the receiver " +
                    (width ? std::to_string(*width) : std::string("no ports"));
      if (named.size() > 1) left.reason = std::to_string(named.size()) + " senders labelled " + in_quotes(label) + " on " +
                                          device + ", none with the receiver's " +
                                          (width ? std::to_string(*width) : std::string("no")) + " channels";
      plan.left_alone.push_back(std::move(left));
      continue;
    }
    // More than one sender with the same label and width is left alone rather than guessed at.
    if (fitting.size() > 1) {
      left.reason = std::to_string(fitting.size()) + " senders labelled " + in_quotes(label) + " with " +
                    std::to_string(*width) + " channels on " + device + "; which one is not clear";
      plan.left_alone.push_back(std::move(left));
      continue;
    }
    RepairStep step;
    step.receiving_device = route.receiving_device;
    step.receiver_uuid = route.receiver_uuid;
    step.receiver_label = route.receiver_label;
    step.ports = route.ports;
    step.sending_device = *route.sending_device;
    step.gone_uuid = route.sender_uuid;
    step.sender_uuid = fitting.front()->uuid;
    step.sender_label = label;
    // A non-empty `fitting` means `width` was set, so this dereference holds.
    step.channels = *width;
    const Json& record = receiver->record;
    // The new source is built from the receiver's current "sender" reference and the sending
    // device's host name.
    step.source = new_source(record.is_object() && record.contains("sender") ? record["sender"] : Json(),
                             route.sender_uuid, step.sender_uuid, sending.host_name);
    plan.steps.push_back(std::move(step));
  }
  return plan;
}

std::string repair_way_text(RepairWay way) {
  switch (way) {
    case RepairWay::write_source: return "write its source (if refused: remove and make again)";
    case RepairWay::remake: return "remove and make again";
  }
  return "";
}

// Only the listed members are carried into the record the receiver is made again from; "sender" is
// replaced by `source` and added when missing.
Json remade_receiver(const Json& record, const Json& source) {
  static const char* const kept[] = {"nics", "locked", "username", "ports", "samplerate", "linkoffset", "enabled",
                                     "sender", "ssm"};
  Json out = Json::object();
  if (record.is_object()) {
    for (auto it = record.begin(); it != record.end(); ++it) {
      if (std::find_if(std::begin(kept), std::end(kept), [&](const char* k) { return it.key() == k; }) ==
          std::end(kept)) {
        continue;
      }
      out[it.key()] = it.key() == "sender" ? source : it.value();
    }
  }
  if (!out.contains("sender")) out["sender"] = source;
  return out;
}

namespace {

// The UUID goes through `path_segment` before it becomes part of the URL path.
std::string path_of(const RepairStep& step) { return "/morvek/receivers/" + om::path_segment(step.receiver_uuid); }

const std::string created_prefix = "Destination stream created: ";

// Makes the receiver under its own UUID from `record`; empty when made, else why not.
std::string make_receiver(const RepairStep& step, const DeviceEntry& receiving, om::HttpSession& session, int port,
                          const Json& record) {
  om::CreationTrace trace;
  trace.stream_uuid = step.receiver_uuid;
  try {
    std::string message = om::orvo_create_destination_record(receiving.address, session, record, port, &trace);
    // Success is known only from the message prefix; every other message is returned as the
    // reason.
    if (message.rfind(created_prefix, 0) == 0) return "";
    // A refusal reads "Error" and what the device's error text says after the UUID.
    if (message.rfind("Error", 0) == 0) {
      // Drops "Error" and the spaces and colons after it, then puts the trace's status in front,
      // so a reason reads like "status N: text".
      std::string rest = message.substr(5);
      while (!rest.empty() && (rest.front() == ' ' || rest.front() == ':')) rest.erase(0, 1);
      message = "status " + std::to_string(trace.status) + (rest.empty() ? "" : ": " + rest);
    }
    return message;
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace

RepairResult carry_out_repair(const RepairStep& step, const DeviceEntry& receiving, om::HttpSession& session,
                              int port) {
  RepairResult result;
  const std::string path = path_of(step);
  const std::string who = "the receiver " + in_quotes(step.receiver_label) + " on " + receiving.name;
  // The receiver as it is now: the plan was made from a reading that may be old.
  Json current;
  try {
    om::HttpResponse reply = session.get(om::base_url(receiving.address, port) + path, om::timed_request);
    if (reply.status == 404) {
      result.detail = "not repaired: " + who + " is gone; nothing was sent";
      return result;
    }
    if (reply.status >= 400) {
      result.detail = "not repaired: reading " + who + " was answered with status " + std::to_string(reply.status) +
                      "; nothing was sent";
      return result;
    }
    current = om::decode_json(reply.body, reply.status);
  } catch (const std::exception& e) {
    result.detail = "not repaired: " + who + " could not be read (" + e.what() + "); nothing was sent";
    return result;
  }
  const std::optional<std::string> takes =
      current.is_object() && current.contains("sender") ? om::sender_uuid_of(current["sender"]) : std::nullopt;
  // Running the same step again after it worked returns success without sending anything.
  if (takes == step.sender_uuid) {
    result.repaired = true;
    result.detail = "already takes " + step.sender_label + "; nothing was sent";
    return result;
  }
  // An empty `takes` also ends up here, so a receiver that no longer names a sender by reference
  // is left untouched.
  if (takes != step.gone_uuid) {
    result.detail = "not repaired: " + who + " has changed since it was read (it takes " +
                    (takes ? *takes : std::string("no sender by reference")) + " now); nothing was sent";
    return result;
  }

  // The preferred way: the source member, read back.
  std::string refusal;
  try {
    om::HttpResponse reply =
        session.request(om::HttpMethod::post, om::base_url(receiving.address, port) + path + "/sender",
                        om::json_body(step.source), om::timed_request);
    if (reply.status >= 400) {
      refusal = "the device refused the source write (status " + std::to_string(reply.status) + ")";
    } else {
      // A write status below 400 is not trusted alone: success needs the read-back to name the new
      // sender.
      const Json back = om::get_json(receiving.address, session, path + "/sender", port, om::timed_request);
      if (om::sender_uuid_of(back) == step.sender_uuid) {
        result.repaired = true;
        result.detail = "source written and read back";
        diag::info("route repaired: " + path + " on " + receiving.address + " takes " + step.sender_uuid);
        return result;
      }
      // A write accepted but not kept leads to making the receiver again, just as a refused write
      // does.
      refusal = "the device did not keep the source written (it reads back " + om::value_text(back) + ")";
    }
  } catch (const std::exception& e) {
    // Whether the write arrived is not known: nothing more is done to the receiver.
    result.detail = "not repaired: the source write to " + who + " failed (" + e.what() + ")";
    return result;
  }

  // The device will not take the write: the receiver is removed and made again.
  result.way = RepairWay::remake;
  const Json remade = remade_receiver(current, step.source);
  try {
    // When removal throws, the receiver is read once more; if that read fails too, it is taken as
    // still there and nothing more is done.
    om::orvo_remove(receiving.address, session, step.receiver_uuid, "receivers", port);
  } catch (const std::exception& e) {
    // The record itself may be gone although a port record was not freed.
    bool still_there = true;
    try {
      om::HttpResponse reply = session.get(om::base_url(receiving.address, port) + path, om::timed_request);
      still_there = reply.status < 400;
    } catch (const std::exception&) {
    }
    if (still_there) {
      result.detail = "not repaired: " + refusal + ", and removing " + who + " failed (" + e.what() +
                      "); it is as it was";
      return result;
    }
  }
  // It is made again under its own UUID, so routes and names that refer to it still hold.
  const std::string made = make_receiver(step, receiving, session, port, remade);
  if (made.empty()) {
    result.repaired = true;
    result.detail = "made again: " + refusal;
    diag::info("route repaired by making the receiver again: " + path + " on " + receiving.address + " takes " +
               step.sender_uuid);
    return result;
  }
  // Nothing half-made: the receiver goes back as it was.
  const std::string restored = make_receiver(step, receiving, session, port, remade_receiver(current, current["sender"]));
  if (restored.empty()) {
    result.detail = "not repaired: " + refusal + ", and making it again was refused (" + made + "); " + who +
                    " was put back as it was";
    return result;
  }
  result.detail = "not repaired: " + refusal + ", making it again was refused (" + made +
                  "), and putting it back failed (" + restored + ")";
  // The lost text carries the full record as read, so the receiver can be made again by hand.
  result.lost = who + " (UUID " + step.receiver_uuid + ", ports " + step.ports + ") was removed and is lost; its record was " +
                om::json_body(current);
  diag::error("route repair lost " + result.lost);
  return result;
}

}  // namespace network
