/*
 * Turns a parsed snapshot and the network as read now into a plan of steps for each device, then
 * carries that plan out against the devices. plan_apply builds the steps from compare's
 * differences. Removals, settings and senders go into a device's first phase, and receivers go
 * into its second. carry_out runs the first phase of every device in parallel and only then the
 * second, so a receiver can take a sender that another device made in the first phase; it finds
 * that sender through the other device's sender_uuids. Each step writes its result text into the
 * plan, and ApplyPlan's queries and result_summary read those texts afterwards.
 */
#include "client/snapshot_apply.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "client/device_settings.h"
#include "client/preset.h"
#include "client/stream_making.h"

namespace snapshot {

namespace om = orvo_module;
using device_ops::Device;
using device_ops::DeviceSession;
using device_ops::Failure;

// Runs work(i) once for each i in [0, count) on at most in_flight threads. Each worker claims the
// next index from a shared atomic counter, so a slow index holds back only its own thread. With
// count 5 and in_flight 16, five threads start. A count of zero starts no thread. work runs
// concurrently, so it may touch only its own index's slots or state it guards itself.
void for_each_bounded(std::size_t count, std::size_t in_flight, const std::function<void(std::size_t)>& work) {
  std::atomic<std::size_t> next{0};
  std::vector<std::jthread> workers;
  const std::size_t n = std::min(count, in_flight);
  for (std::size_t w = 0; w < n; ++w) {
    workers.emplace_back([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        // fetch_add returns the value before the increment; every worker that draws count or more
        // ends, so the counter may pass count without any index beyond it being run.
        const std::size_t i = next.fetch_add(1);
        if (i >= count) return;
        work(i);
      }
    });
  }
  // Joined here, before the destructors would ask them to stop: every index is run.
  for (std::jthread& t : workers) t.join();
}

// Parses the text, then builds every stream and settings entry the way applying would, so a value
// a device would not take is reported before any device is touched. A SnapshotError from parse
// becomes a UsageError prefixed with the file name.
Snapshot read_checked(const std::string& text, const std::string& file) {
  Snapshot snap;
  try {
    snap = parse(text);
  } catch (const SnapshotError& e) {
    throw device_ops::UsageError(file + ": " + e.what());
  }
  for (const SnapshotDevice& d : snap.devices) {
    const std::string prefix = file + ": not a valid snapshot: device '" + d.name + "': ";
    // The built values are discarded; these calls are made only for the checks they throw from.
    for (const auto& x : d.senders) device_ops::sender_from_entry(x.entry, prefix.c_str());
    for (const auto& x : d.receivers) device_ops::receiver_from_entry(x.entry, prefix.c_str());
    if (d.settings) device_ops::settings_from_entry(*d.settings, (prefix + "settings: ").c_str());
  }
  return snap;
}

// Returns, in snapshot order, the snapshot devices that have no list entry of the same name,
// looking only at the names in `only` when it is not empty. A name in `only` that the snapshot
// lacks is not reported.
std::vector<std::string> unlisted_devices(const DeviceList& list, const Snapshot& s,
                                          const std::vector<std::string>& only) {
  std::vector<std::string> missing;
  for (const SnapshotDevice& d : s.devices) {
    if (!only.empty() && std::find(only.begin(), only.end(), d.name) == only.end()) continue;
    const bool listed = std::any_of(list.begin(), list.end(), [&](const DeviceEntry& e) { return e.name == d.name; });
    if (!listed) missing.push_back(d.name);
  }
  return missing;
}

// Reads the global settings of the online rows, 16 at a time and each in its own session, limited
// to the names in `only` when it is not empty. out[i] stays empty for a row that was skipped or
// failed. Each failure message goes to failed[i] and is appended to `failures` afterwards in row
// order, so no two threads push to one vector.
std::vector<std::optional<Json>> read_settings(const std::vector<network::DeviceReading>& rows,
                                               const std::set<std::string>& only, int port,
                                               std::vector<std::string>& failures) {
  std::vector<std::optional<Json>> out(rows.size());
  std::vector<std::string> failed(rows.size());
  for_each_bounded(rows.size(), 16, [&](std::size_t i) {
    if (rows[i].state != network::DeviceState::online) return;
    if (!only.empty() && !only.count(rows[i].entry.name)) return;
    try {
      DeviceSession s;
      out[i] = device_ops::settings_entry(
          device_ops::read_global_settings({rows[i].entry.name, rows[i].entry.address}, s, port));
    } catch (const std::exception& e) {
      failed[i] = Device{rows[i].entry.name, rows[i].entry.address}.shown() + ": settings: " + e.what();
    }
  });
  for (const std::string& f : failed) {
    if (!f.empty()) failures.push_back(f);
  }
  return out;
}

// The empty string is returned only for a value outside the enumeration.
const char* plan_word(Plan p) {
  switch (p) {
    case Plan::create: return "create";
    case Plan::replace: return "replace";
    case Plan::remove: return "remove";
    case Plan::leave: return "leave";
    case Plan::change: return "change";
  }
  return "";
}

// Counts the steps of both phases whose plan is not leave, leaving out devices refused before any
// step. A settings change counts as one.
std::size_t ApplyPlan::changes() const {
  std::size_t n = 0;
  for (const DeviceApply& w : devices) {
    if (w.refusal_before) continue;
    for (const auto* phase : {&w.first, &w.second}) {
      for (const ApplyStep& s : *phase) n += s.plan != Plan::leave ? 1 : 0;
    }
  }
  return n;
}

bool ApplyPlan::skipped_any() const {
  return std::any_of(devices.begin(), devices.end(), [](const DeviceApply& w) { return w.refusal_before.has_value(); });
}

// Steps not yet carried out have an empty result, so a plan that has not been run is failed only
// when a device was refused before its steps.
bool ApplyPlan::failed() const {
  if (skipped_any()) return true;
  for (const DeviceApply& w : devices) {
    for (const auto* phase : {&w.first, &w.second}) {
      for (const ApplyStep& s : *phase) {
        if (s.result == "refused" || s.result == "not done") return true;
      }
    }
  }
  return false;
}

// Owns the snapshot and the rows, because the steps refer to them by index. diffs[k] belongs to
// snapshot device k, since compare returns one entry per snapshot device in that order. A snapshot
// device missing from rows throws UsageError. One that is not online, or is of another type, gets
// refusal_before and no steps.
ApplyPlan plan_apply(Snapshot snap, std::vector<network::DeviceReading> rows,
                     const std::vector<std::optional<Json>>& settings, const ApplyChoice& choice) {
  ApplyPlan plan;
  plan.snap = std::move(snap);
  plan.rows = std::move(rows);
  const std::vector<DeviceDifferences> diffs = compare(plan.snap, plan.rows, settings);
  const auto& o = choice;
  for (std::size_t k = 0; k < plan.snap.devices.size(); ++k) {
    const SnapshotDevice& sd = plan.snap.devices[k];
    if (!o.devices.empty() && std::find(o.devices.begin(), o.devices.end(), sd.name) == o.devices.end()) continue;
    DeviceApply w;
    w.snap_index = k;
    std::optional<std::size_t> row;
    for (std::size_t i = 0; i < plan.rows.size(); ++i) {
      if (plan.rows[i].entry.name == sd.name) {
        row = i;
        break;
      }
    }
    if (!row) throw device_ops::UsageError("the device '" + sd.name + "' of the snapshot is not in the list");
    w.row = *row;
    const network::DeviceReading& r = plan.rows[w.row];
    w.device = Device{r.entry.name, r.entry.address};
    if (r.state != network::DeviceState::online) {
      w.refusal_before = "not worked on: " + network::state_text(r);
    } else if (r.type != sd.type.value_or("")) {
      w.refusal_before = "not worked on: it is a " + (r.type.empty() ? std::string("device of no type") : r.type) +
                         ", the snapshot's is a " + sd.type.value_or("device of no type");
    }
    if (w.refusal_before) {
      plan.devices.push_back(std::move(w));
      continue;
    }
    const DeviceDifferences& dd = diffs[k];
    std::vector<ApplyStep> removals, senders, receivers;
    std::map<std::size_t, std::size_t> receiver_step;  // snapshot index -> place in `receivers`
    for (const Difference& x : dd.differences) {
      ApplyStep s;
      // Only unread and settings differences have an empty direction, and unread ones are skipped
      // below.
      s.item = x.direction.empty() ? "settings" : x.direction;
      s.label = x.label;
      s.current_uuid = x.uuid;
      const bool is_sender = x.direction == "sender";
      switch (x.kind) {
        case DifferenceKind::unread: continue;
        case DifferenceKind::settings:
          s.plan = Plan::change;
          s.note = "differs in";
          for (const std::string& m : x.members) s.note += " " + m;
          // Put at the front of the sender steps, so the settings are written before any sender is
          // made in the first phase.
          senders.insert(senders.begin(), s);
          continue;
        case DifferenceKind::extra:
          // Without prune the stream stays, as a leave step whose note names the option that would
          // remove it.
          s.plan = o.prune ? Plan::remove : Plan::leave;
          s.note = o.prune ? "not in the snapshot" : "not in the snapshot; removed only with " + o.prune_name;
          removals.push_back(s);
          continue;
        case DifferenceKind::missing:
        case DifferenceKind::changed:
        case DifferenceKind::route: break;
      }
      // Only differences that carry a place in the snapshot's list can be rebuilt from it.
      if (!x.index) continue;
      const std::string why = x.kind == DifferenceKind::route
                                  ? "source " + x.was + " (now " + x.now + ")"
                                  : [&] {
                                      std::string n = "differs in";
                                      for (const std::string& m : x.members) n += " " + m;
                                      return n;
                                    }();
      if (!is_sender) {
        // A receiver both changed and with another source is one replacement.
        if (auto it = receiver_step.find(*x.index); it != receiver_step.end()) {
          receivers[it->second].note = why + "; " + receivers[it->second].note;
          continue;
        }
      }
      if (is_sender) s.sender = x.index; else s.receiver = x.index;
      // missing becomes create; changed and route become replace, which removes the stream and
      // makes it again.
      s.plan = x.kind == DifferenceKind::missing ? Plan::create : Plan::replace;
      if (s.plan == Plan::replace) {
        s.note = why;
        if (is_sender) s.note += "; keeps the UUID " + s.current_uuid;
      }
      if (!is_sender) {
        // The note names the source by meaning when the snapshot has one, and otherwise by value.
        const auto& source = sd.receivers[*x.index].source;
        s.note += std::string(s.note.empty() ? "" : "; ") +
                  (source ? "takes " + source->shown() : "source " + source_value_text(sd.receivers[*x.index].entry));
        receiver_step[*x.index] = receivers.size();
        receivers.push_back(s);
      } else {
        senders.push_back(s);
      }
    }
    // Removals of receivers first, then of senders, then settings and senders.
    for (const ApplyStep& s : removals) {
      if (s.item == "receiver") w.first.push_back(s);
    }
    for (const ApplyStep& s : removals) {
      if (s.item == "sender") w.first.push_back(s);
    }
    for (const ApplyStep& s : senders) w.first.push_back(s);
    w.second = receivers;
    // The senders the device has now, by label, for the receivers of the second phase.
    for (const auto& rec : r.senders) {
      if (rec.record.is_object() && rec.record.contains("username")) {
        w.sender_uuids.emplace(om::value_text(rec.record["username"]), rec.uuid);
      }
    }
    plan.devices.push_back(std::move(w));
  }
  return plan;
}

namespace {

// A refusal message, followed by the request path and, when it is non-zero, the status.
std::string refusal_of(const device_ops::CreateOutcome& o) {
  std::string m = o.message;
  if (!o.path.empty()) m += " (PUT " + o.path + (o.status ? ": status " + std::to_string(o.status) : "") + ")";
  return m;
}

// After a refused creation, a record that the device kept under the creation's UUID is
// removed again, so that nothing half-made stays.
void remove_leftover(const Device& d, om::HttpSession& s, const std::string& direction, const std::string& uuid,
                     int port) {
  // An empty UUID means the device kept nothing. Errors while listing or removing are swallowed,
  // so the refusal of the creation is the one reported.
  if (uuid.empty()) return;
  try {
    for (const auto& [label, have] : device_ops::list_streams(d, s, direction, port)) {
      if (have == uuid) {
        om::orvo_remove(d.address, s, uuid, direction, port);
        return;
      }
    }
  } catch (const std::exception&) {
  }
}

// One device's work in a phase: its session and the facts read once when a stream is made.
struct DeviceRun {
  ApplyPlan& plan;
  DeviceApply& w;
  om::HttpSession& session;
  int port;
  // Read on the first sender or receiver step and reused by the later ones. A run lasts one phase
  // of one device, so the second phase reads the facts again.
  std::optional<device_ops::DeviceFacts> facts;

  const SnapshotDevice& snap() const { return plan.snap.devices[w.snap_index]; }
  void step(ApplyStep& s, const std::stop_token& stop);
  void receiver(ApplyStep& s, const std::string& direction);
};

// Checks, in order, whether the device already stopped, whether the step is a leave step and
// whether the apply was stopped. Only then does it write to the device. A refused step sets
// w.stopped, so every later step of the device, in both phases, is not done.
void DeviceRun::step(ApplyStep& s, const std::stop_token& stop) {
  if (w.stopped) {
    s.result = "not done";
    s.detail = "the device stopped at an earlier refusal";
    // Only sender steps that make a sender carry a snapshot index, so a skipped removal does not
    // mark its label.
    if (s.item == "sender" && s.sender) w.senders_not_made.insert(s.label);
    return;
  }
  if (s.plan == Plan::leave) {
    s.result = "left";
    return;
  }
  if (stop.stop_requested()) {
    s.result = "not done";
    s.detail = "the apply was stopped";
    if (s.item == "sender" && s.sender) w.senders_not_made.insert(s.label);
    return;
  }
  const std::string direction = s.item == "sender" ? "senders" : "receivers";
  try {
    if (s.item == "settings") {
      // Writes the settings in up to three groups; packet time is written only where its type
      // allows it. The names refused by every write are collected, and any refusal makes the whole
      // step refused, with the names joined by "; ".
      const device_ops::GlobalSettings want =
          device_ops::settings_from_entry(*snap().settings, "the snapshot's settings: ");
      const std::optional<std::string> type = snap().type;
      const bool vp = type == "Voxa Panel";
      std::vector<std::string> refused;
      auto add = [&](const device_ops::WriteOutcome& out) {
        refused.insert(refused.end(), out.refused.begin(), out.refused.end());
      };
      if (device_ops::packet_time_writable(type)) {
        add(device_ops::write_global(w.device, session, "hardware", {Json(want.packet_time)}, false, port));
      }
      add(device_ops::write_global(w.device, session, "running_levels",
                                   {Json(want.levels[0]), Json(want.levels[1]), Json(want.levels[2])}, false, port));
      add(device_ops::write_global(w.device, session, "sync", device_ops::sync_values_of(want, vp), vp, port));
      if (!refused.empty()) {
        std::string all;
        for (const std::string& x : refused) all += (all.empty() ? "" : "; ") + x;
        throw Failure("refused: " + all);
      }
      s.result = "changed";
      return;
    }
    if (s.plan == Plan::remove) {
      om::orvo_remove(w.device.address, session, s.current_uuid, direction, port);
      s.result = "removed";
      return;
    }
    // Read only here, because the settings and removal branches above do not need them.
    if (!facts) facts = device_ops::read_facts(w.device, session, port, true);
    if (s.item == "sender") {
      const device_ops::NewSender wanted = device_ops::sender_from_entry(snap().senders[*s.sender].entry, "");
      std::optional<std::string> keep;
      // The old sender is removed first, and its UUID is passed to create_sender to be kept.
      if (s.plan == Plan::replace) {
        om::orvo_remove(w.device.address, session, s.current_uuid, direction, port);
        keep = s.current_uuid;
      }
      const device_ops::CreateOutcome out = device_ops::create_sender(w.device, session, wanted, *facts, port, keep);
      if (!out.created) {
        remove_leftover(w.device, session, direction, out.uuid, port);
        throw Failure(refusal_of(out));
      }
      // Receivers of the second phase, on any device, look the label up here.
      w.sender_uuids[s.label] = out.uuid;
      s.result = s.plan == Plan::replace ? "replaced" : "created";
      return;
    }
    receiver(s, direction);
  } catch (const om::ApiError& e) {
    s.result = "refused";
    s.detail = device_ops::device_failure_text(e);
  } catch (const std::exception& e) {
    s.result = "refused";
    s.detail = e.what();
  }
  // stopped_by reads like "sender 'A': refused: ...", and result_summary shows it after "stopped
  // at".
  if (s.result == "refused") {
    w.stopped = true;
    w.stopped_by = s.item + (s.label.empty() ? "" : " '" + s.label + "'") + ": " + s.detail;
    if (s.item == "sender") w.senders_not_made.insert(s.label);
  }
}

// A receiver: its sender by meaning, as it is now. Runs in the second phase, when every
// device's first phase has ended, so the other devices' sender lists are read only.
void DeviceRun::receiver(ApplyStep& s, const std::string& direction) {
  // Finds the source's UUID first among this apply's devices that were not refused before, from
  // the senders they made or had. A label in senders_not_made counts as not made. Failing that, it
  // looks at an online listed device's sender as read, matched by label. Only a source by
  // reference gets the UUID and host written in; a source by description only requires that the
  // sender be found.
  const SnapshotReceiver& sr = snap().receivers[*s.receiver];
  device_ops::NewReceiver wanted = device_ops::receiver_from_entry(sr.entry, "");
  if (sr.source) {
    std::optional<std::string> uuid;
    std::string host;
    bool not_made = false;
    for (const DeviceApply& other : plan.devices) {
      if (other.device.name != sr.source->device || other.refusal_before) continue;
      not_made = other.senders_not_made.count(sr.source->sender) > 0;
      if (auto it = other.sender_uuids.find(sr.source->sender); it != other.sender_uuids.end() && !not_made) {
        uuid = it->second;
      }
      // The host name comes from the row, even when no UUID was found.
      host = plan.rows[other.row].host_name;
    }
    // When the sender was refused or not done, its old reading is not used, so the receiver is not
    // done.
    if (!uuid && !not_made) {
      // A device outside this apply: its sender as read.
      for (const network::DeviceReading& r : plan.rows) {
        if (r.entry.name != sr.source->device || r.state != network::DeviceState::online) continue;
        for (const auto& rec : r.senders) {
          if (rec.record.is_object() && rec.record.contains("username") &&
              om::value_text(rec.record["username"]) == sr.source->sender) {
            uuid = rec.uuid;
            break;
          }
        }
        host = r.host_name;
        break;
      }
    }
    if (!uuid) {
      s.result = "not done";
      s.detail = "its sender " + sr.source->shown() + " was not made";
      return;
    }
    if (wanted.source == device_ops::ReceiverSource::reference) {
      wanted.sender_uid = *uuid;
      wanted.recorded_hostname = host;
    }
  }
  // facts were read by step before it called here, and the old receiver is removed before the new
  // one is made.
  if (s.plan == Plan::replace) om::orvo_remove(w.device.address, session, s.current_uuid, direction, port);
  const device_ops::CreateOutcome out = device_ops::create_receiver(w.device, session, wanted, *facts, port);
  if (!out.created) {
    remove_leftover(w.device, session, direction, out.uuid, port);
    throw Failure(refusal_of(out));
  }
  s.result = s.plan == Plan::replace ? "replaced" : "created";
}

}  // namespace

// for_each_bounded joins all its workers before it returns, so every device has ended its first
// phase before any receiver step runs. Each device gets a new session and DeviceRun in each phase.
// A device stopped in the first phase still marks its second-phase steps not done.
void carry_out(ApplyPlan& plan, int port, std::stop_token stop) {
  // First phase on every device (removals, settings, senders), then the receivers, which
  // may take the senders of other devices made in the first.
  for (const auto phase : {&DeviceApply::first, &DeviceApply::second}) {
    for_each_bounded(plan.devices.size(), kApplyInFlight, [&](std::size_t i) {
      DeviceApply& w = plan.devices[i];
      if (w.refusal_before) return;
      DeviceSession session;
      DeviceRun run{plan, w, session, port, std::nullopt};
      for (ApplyStep& s : w.*phase) run.step(s, stop);
    });
  }
}

// Counts the steps by result, so 2 created and 1 left show as "2 created, 1 left". A device with
// no steps is "unchanged". Refused steps are not counted; a refusal appears through stopped_by.
std::string result_summary(const DeviceApply& w) {
  if (w.refusal_before) return *w.refusal_before;
  std::map<std::string, std::size_t> counts;
  for (const auto* phase : {&w.first, &w.second}) {
    for (const ApplyStep& s : *phase) ++counts[s.result];
  }
  if (counts.empty()) return "unchanged";
  std::string parts;
  for (const char* r : {"created", "replaced", "removed", "changed", "left", "not done"}) {
    if (counts[r]) parts += (parts.empty() ? "" : ", ") + std::to_string(counts[r]) + " " + r;
  }
  if (w.stopped) parts += (parts.empty() ? "" : "; ") + std::string("stopped at ") + w.stopped_by;
  return parts;
}

}  // namespace snapshot
