// `orvo snapshot save`, `diff` and `apply`: the streams and routes of every listed device
// saved in one file, compared with the network, and put back, plan first.
#include "cli/snapshot_commands.h"

#include <CLI/CLI.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <stop_token>
#include <thread>

#include "cli/checks.h"
#include "cli/device_settings.h"
#include "cli/preset.h"
#include "cli/stream_making.h"
#include "client/network.h"
#include "client/snapshot.h"

namespace orvo_cli {
namespace {

// Devices worked on at once by apply (each device's requests stay in order).
constexpr std::size_t kApplyInFlight = 8;

// Runs work(i) for i in [0, count) on at most `in_flight` threads; each index runs once,
// on one thread. Returns when every call has ended.
void for_each_bounded(std::size_t count, std::size_t in_flight, const std::function<void(std::size_t)>& work) {
  std::atomic<std::size_t> next{0};
  std::vector<std::jthread> workers;
  const std::size_t n = std::min(count, in_flight);
  for (std::size_t w = 0; w < n; ++w) {
    workers.emplace_back([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        const std::size_t i = next.fetch_add(1);
        if (i >= count) return;
        work(i);
      }
    });
  }
  // Joined here, before the destructors would ask them to stop: every index is run.
  for (std::jthread& t : workers) t.join();
}

// The settings member of every online device among `rows` (the others: nothing).
std::vector<std::optional<Value>> read_settings(const Globals& g, const std::vector<network::DeviceReading>& rows,
                                                const std::set<std::string>& only, std::vector<std::string>& failures) {
  std::vector<std::optional<Value>> out(rows.size());
  std::vector<std::string> failed(rows.size());
  for_each_bounded(rows.size(), 16, [&](std::size_t i) {
    if (rows[i].state != network::DeviceState::online) return;
    if (!only.empty() && !only.count(rows[i].entry.name)) return;
    try {
      DeviceSession s;
      out[i] = settings_entry(read_global_settings({rows[i].entry.name, rows[i].entry.address}, s, g.port));
    } catch (const std::exception& e) {
      failed[i] = Device{rows[i].entry.name, rows[i].entry.address}.shown() + ": settings: " + e.what();
    }
  });
  for (const std::string& f : failed) {
    if (!f.empty()) failures.push_back(f);
  }
  return out;
}

// The whole file or nothing (snapshot::write_atomically), a failure as the command's.
void write_atomically(const std::string& path, const std::string& text) {
  try {
    snapshot::write_atomically(path, text);
  } catch (const std::runtime_error& e) {
    throw Failure(e.what());
  }
}

// The whole file read and checked, each stream as a preset's is, before any device is asked.
snapshot::Snapshot read_snapshot(const std::string& file) {
  snapshot::Snapshot snap;
  try {
    snap = snapshot::parse(read_input(file));
  } catch (const snapshot::SnapshotError& e) {
    throw UsageError(file + ": " + e.what());
  }
  for (const snapshot::SnapshotDevice& d : snap.devices) {
    const std::string prefix = file + ": not a valid snapshot: device '" + d.name + "': ";
    for (const auto& x : d.senders) sender_from_entry(x.entry, prefix.c_str());
    for (const auto& x : d.receivers) receiver_from_entry(x.entry, prefix.c_str());
    if (d.settings) settings_from_entry(*d.settings, (prefix + "settings: ").c_str());
  }
  return snap;
}

// The listed devices that the snapshot names: every one must be in the list (by name),
// else nothing is sent and the command is wrong usage.
void require_listed(const Globals& g, const DeviceList& list, const snapshot::Snapshot& s,
                    const std::vector<std::string>& names) {
  std::vector<std::string> missing;
  for (const snapshot::SnapshotDevice& d : s.devices) {
    if (!names.empty() && std::find(names.begin(), names.end(), d.name) == names.end()) continue;
    const bool listed = std::any_of(list.begin(), list.end(), [&](const DeviceEntry& e) { return e.name == d.name; });
    if (!listed) missing.push_back(d.name);
  }
  if (missing.empty()) return;
  std::string all;
  for (const std::string& m : missing) all += (all.empty() ? "'" : ", '") + m + "'";
  throw UsageError("the snapshot names " + std::string(missing.size() == 1 ? "a device" : "devices") +
                   " that " + g.devices_file + " does not list: " + all + "; nothing was sent");
}

Value device_json(const network::DeviceReading& r) { return Device{r.entry.name, r.entry.address}.json(); }

// --- save ----------------------------------------------------------------------------

int run_save(const Globals& g, const std::string& file, bool with_settings, bool partial) {
  const DeviceList list = read_devices(g);
  if (list.empty()) throw UsageError("no devices are listed in " + g.devices_file + "; nothing to save");
  const std::vector<network::DeviceReading> rows = network::read_once(list, g.port);
  std::vector<std::string> left_out;
  for (const auto& r : rows) {
    if (r.state != network::DeviceState::online) {
      left_out.push_back(Device{r.entry.name, r.entry.address}.shown() + ": " + network::state_text(r) +
                         (r.failure.empty() ? "" : " (" + r.failure + ")"));
    }
  }
  std::vector<std::optional<Value>> settings;
  if (with_settings) {
    std::vector<std::string> failures;
    settings = read_settings(g, rows, {}, failures);
    if (!failures.empty()) {
      for (const std::string& f : failures) print_error(f);
      throw Failure("the settings of " + std::to_string(failures.size()) + " device(s) could not be read; nothing written");
    }
  }
  if (!left_out.empty() && !partial) {
    for (const std::string& l : left_out) print_error("not saved: " + l);
    throw Failure(std::to_string(left_out.size()) + " listed device(s) did not answer; nothing written (give --partial "
                  "to save the others)");
  }
  snapshot::Snapshot snap;
  try {
    snap = snapshot::take(rows, settings, with_settings, snapshot::utc_now());
  } catch (const om::ApiError& e) {
    throw Failure(std::string("a stream record cannot be saved: ") + e.what());
  }
  write_atomically(file, snapshot::file_text(snap));

  std::size_t senders = 0, receivers = 0;
  for (const auto& d : snap.devices) {
    senders += d.senders.size();
    receivers += d.receivers.size();
  }
  if (g.json) {
    Value devices = Value::array();
    for (const auto& d : snap.devices) {
      devices.push_back(Value{{"device", Device{d.name, d.address}.json()},
                              {"senders", d.senders.size()},
                              {"receivers", d.receivers.size()}});
    }
    Value missing = Value::array();
    for (const auto& r : rows) {
      if (r.state != network::DeviceState::online) {
        missing.push_back(Value{{"device", device_json(r)}, {"state", network::state_text(r)}});
      }
    }
    print_json(Value{{"ok", true}, {"file", file}, {"with_settings", with_settings}, {"devices", devices},
                     {"left_out", missing}});
  } else {
    print_text("Snapshot of " + std::to_string(snap.devices.size()) + " device(s) (" + std::to_string(senders) +
               " senders, " + std::to_string(receivers) + " receivers) written to " + file);
    for (const std::string& l : left_out) print_text("left out: " + l);
  }
  return exit_ok;
}

// --- diff ----------------------------------------------------------------------------

int run_diff(const Globals& g, const std::string& file) {
  const snapshot::Snapshot snap = read_snapshot(file);
  const DeviceList list = read_devices(g);
  require_listed(g, list, snap, {});
  const std::vector<network::DeviceReading> rows = network::read_once(list, g.port);
  std::vector<std::optional<Value>> settings;
  bool any_settings = false;
  for (const auto& d : snap.devices) any_settings = any_settings || d.settings.has_value();
  if (any_settings) {
    std::set<std::string> names;
    for (const auto& d : snap.devices) {
      if (d.settings) names.insert(d.name);
    }
    std::vector<std::string> failures;
    settings = read_settings(g, rows, names, failures);
    for (const std::string& f : failures) print_error(f);
  }
  const std::vector<snapshot::DeviceDifferences> diffs = snapshot::compare(snap, rows, settings);
  bool equal = true;
  for (const auto& d : diffs) equal = equal && d.differences.empty();

  if (g.json) {
    Value devices = Value::array();
    for (const auto& d : diffs) {
      Value list_out = Value::array();
      for (const auto& x : d.differences) {
        Value o = Value::object();
        o["kind"] = snapshot::kind_text(x.kind);
        o["direction"] = x.direction.empty() ? Value(nullptr) : Value(x.direction);
        o["label"] = x.label.empty() && x.direction.empty() ? Value(nullptr) : Value(x.label);
        o["members"] = x.members;
        o["snapshot"] = x.kind == snapshot::DifferenceKind::route ? Value(x.was) : Value(nullptr);
        o["now"] = x.kind == snapshot::DifferenceKind::route ? Value(x.now)
                   : x.kind == snapshot::DifferenceKind::unread ? Value(x.was)
                                                                : Value(nullptr);
        list_out.push_back(o);
      }
      devices.push_back(Value{{"device", Device{d.device, d.address}.json()},
                              {"equal", d.differences.empty()},
                              {"differences", list_out}});
    }
    print_json(Value{{"ok", equal}, {"equal", equal}, {"file", file}, {"devices", devices}});
    return equal ? exit_ok : exit_failed;
  }
  std::string text;
  for (const auto& d : diffs) {
    const std::string shown = Device{d.device, d.address}.shown();
    if (d.differences.empty()) {
      text += shown + ": as in the snapshot\n";
      continue;
    }
    text += shown + ":\n";
    for (const auto& x : d.differences) {
      std::string line = "  ";
      switch (x.kind) {
        case snapshot::DifferenceKind::unread: line += "not read: " + x.was; break;
        case snapshot::DifferenceKind::settings: line += "settings differ:"; break;
        case snapshot::DifferenceKind::route:
          line += "receiver '" + x.label + "': route differs: " + x.was + " in the snapshot, " + x.now + " now";
          break;
        default:
          line += x.direction + " '" + x.label + "': " + snapshot::kind_text(x.kind);
          if (!x.members.empty()) line += ":";
      }
      for (std::size_t i = 0; i < x.members.size(); ++i) line += (i ? ", " : " ") + x.members[i];
      text += line + "\n";
    }
  }
  text += equal ? "The network is as in the snapshot." : "The network differs from the snapshot.";
  print_text(text);
  return equal ? exit_ok : exit_failed;
}

// --- apply ---------------------------------------------------------------------------

struct ApplyOptions {
  std::string file;
  bool dry_run = false;
  std::vector<std::string> devices;
  bool prune = false;
  bool yes = false;
};

enum class Plan { create, replace, remove, leave, change };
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

struct Step {
  std::string item;  // "sender", "receiver", "settings"
  std::string label;
  Plan plan = Plan::create;
  std::string note;
  // What the step works on.
  std::optional<std::size_t> sender;    // index into the snapshot device's senders
  std::optional<std::size_t> receiver;  // index into its receivers
  std::string current_uuid;             // replace / remove: the device's stream now
  std::string result;                   // "created", "replaced", "removed", "left", "changed", "refused", "not done"
  std::string detail;
};

struct DeviceWork {
  const snapshot::SnapshotDevice* snap = nullptr;
  std::size_t row = 0;  // index into the readings
  Device device;
  std::optional<std::string> refusal_before;  // the device cannot be worked on at all
  std::vector<Step> first;   // removals, settings and senders
  std::vector<Step> second;  // receivers
  bool stopped = false;
  std::string stopped_by;
  std::map<std::string, std::string> sender_uuids;  // label -> UUID on the device after the first phase
  std::set<std::string> senders_not_made;           // labels the plan wanted and that were not made
  std::optional<DeviceFacts> facts;                 // read once per phase, when a stream is made
};

std::string refusal_of(const CreateOutcome& o) {
  std::string m = o.message;
  if (!o.path.empty()) m += " (PUT " + o.path + (o.status ? ": status " + std::to_string(o.status) : "") + ")";
  return m;
}

// After a refused creation, a record that the device kept under the creation's UUID is
// removed again, so that nothing half-made stays.
void remove_leftover(const Device& d, om::HttpSession& s, const std::string& direction, const std::string& uuid,
                     int port) {
  if (uuid.empty()) return;
  try {
    for (const auto& [label, have] : list_streams(d, s, direction, port)) {
      if (have == uuid) {
        om::orvo_remove(d.address, s, uuid, direction, port);
        return;
      }
    }
  } catch (const std::exception&) {
  }
}

int run_apply(const Globals& g, const ApplyOptions& o) {
  const snapshot::Snapshot snap = read_snapshot(o.file);
  for (const std::string& name : o.devices) {
    if (!snap.device(name)) throw UsageError("the snapshot holds no device named '" + name + "'");
  }
  const DeviceList list = read_devices(g);
  require_listed(g, list, snap, o.devices);
  const std::vector<network::DeviceReading> rows = network::read_once(list, g.port);
  auto row_of = [&](const std::string& name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].entry.name == name) return i;
    }
    return std::nullopt;
  };
  std::vector<std::optional<Value>> current_settings;
  {
    std::set<std::string> names;
    for (const auto& d : snap.devices) {
      if (d.settings && (o.devices.empty() || std::count(o.devices.begin(), o.devices.end(), d.name))) names.insert(d.name);
    }
    std::vector<std::string> failures;
    if (!names.empty()) current_settings = read_settings(g, rows, names, failures);
    for (const std::string& f : failures) print_error(f);
  }
  const std::vector<snapshot::DeviceDifferences> diffs = snapshot::compare(snap, rows, current_settings);

  // The plan, per device of the snapshot that is worked on.
  std::vector<DeviceWork> work;
  for (std::size_t k = 0; k < snap.devices.size(); ++k) {
    const snapshot::SnapshotDevice& sd = snap.devices[k];
    if (!o.devices.empty() && !std::count(o.devices.begin(), o.devices.end(), sd.name)) continue;
    DeviceWork w;
    w.snap = &sd;
    w.row = *row_of(sd.name);
    const network::DeviceReading& r = rows[w.row];
    w.device = Device{r.entry.name, r.entry.address};
    if (r.state != network::DeviceState::online) {
      w.refusal_before = "not worked on: " + network::state_text(r);
    } else if (r.type != sd.type.value_or("")) {
      w.refusal_before = "not worked on: it is a " + (r.type.empty() ? std::string("device of no type") : r.type) +
                         ", the snapshot's is a " + sd.type.value_or("device of no type");
    }
    if (w.refusal_before) {
      work.push_back(std::move(w));
      continue;
    }
    const snapshot::DeviceDifferences& dd = diffs[k];
    std::vector<Step> removals, senders, receivers;
    std::map<std::size_t, std::size_t> receiver_step;  // snapshot index -> place in `receivers`
    for (const snapshot::Difference& x : dd.differences) {
      Step s;
      s.item = x.direction.empty() ? "settings" : x.direction;
      s.label = x.label;
      s.current_uuid = x.uuid;
      const bool is_sender = x.direction == "sender";
      switch (x.kind) {
        case snapshot::DifferenceKind::unread: continue;
        case snapshot::DifferenceKind::settings:
          s.plan = Plan::change;
          s.note = "differs in";
          for (const std::string& m : x.members) s.note += " " + m;
          senders.insert(senders.begin(), s);
          continue;
        case snapshot::DifferenceKind::extra:
          s.plan = o.prune ? Plan::remove : Plan::leave;
          s.note = o.prune ? "not in the snapshot" : "not in the snapshot; removed only with --prune";
          removals.push_back(s);
          continue;
        case snapshot::DifferenceKind::missing:
        case snapshot::DifferenceKind::changed:
        case snapshot::DifferenceKind::route: break;
      }
      if (!x.index) continue;
      const std::string why = x.kind == snapshot::DifferenceKind::route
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
      s.plan = x.kind == snapshot::DifferenceKind::missing ? Plan::create : Plan::replace;
      if (s.plan == Plan::replace) {
        s.note = why;
        if (is_sender) s.note += "; keeps the UUID " + s.current_uuid;
      }
      if (!is_sender) {
        const auto& source = sd.receivers[*x.index].source;
        s.note += std::string(s.note.empty() ? "" : "; ") +
                  (source ? "takes " + source->shown() : "source " + snapshot::source_value_text(sd.receivers[*x.index].entry));
        receiver_step[*x.index] = receivers.size();
        receivers.push_back(s);
      } else {
        senders.push_back(s);
      }
    }
    // Removals of receivers first, then of senders, then settings and senders.
    for (const Step& s : removals) {
      if (s.item == "receiver") w.first.push_back(s);
    }
    for (const Step& s : removals) {
      if (s.item == "sender") w.first.push_back(s);
    }
    for (const Step& s : senders) w.first.push_back(s);
    w.second = receivers;
    // The senders the device has now, by label, for the receivers of the second phase.
    for (const auto& rec : r.senders) {
      if (rec.record.is_object() && rec.record.contains("username")) {
        w.sender_uuids.emplace(om::value_text(rec.record["username"]), rec.uuid);
      }
    }
    work.push_back(std::move(w));
  }

  // The plan, shown.
  std::size_t to_do = 0;
  std::vector<std::vector<std::string>> rows_out{{"DEVICE", "ITEM", "NAME", "PLAN", "NOTE"}};
  for (const DeviceWork& w : work) {
    if (w.refusal_before) {
      rows_out.push_back({w.device.shown(), "device", "", "skip", *w.refusal_before});
      continue;
    }
    if (w.first.empty() && w.second.empty()) {
      rows_out.push_back({w.device.shown(), "device", "", "unchanged", "as in the snapshot"});
      continue;
    }
    for (const auto* phase : {&w.first, &w.second}) {
      for (const Step& s : *phase) {
        rows_out.push_back({w.device.shown(), s.item, s.label, plan_word(s.plan), s.note});
        to_do += s.plan != Plan::leave ? 1 : 0;
      }
    }
  }
  if (!g.json) print_text("Plan" + std::string(o.dry_run ? " (dry run: nothing is sent)" : "") + ":\n" + table(rows_out));
  auto plan_json = [&](bool with_results) {
    Value devices = Value::array();
    bool ok = true;
    for (const DeviceWork& w : work) {
      Value steps = Value::array();
      for (const auto* phase : {&w.first, &w.second}) {
        for (const Step& s : *phase) {
          Value v{{"item", s.item}, {"name", s.label}, {"plan", plan_word(s.plan)}, {"note", s.note}};
          if (with_results) {
            v["result"] = s.result;
            v["detail"] = s.detail;
            ok = ok && s.result != "refused" && s.result != "not done";
          }
          steps.push_back(v);
        }
      }
      ok = ok && !w.refusal_before;
      devices.push_back(Value{{"device", w.device.json()},
                              {"skipped", w.refusal_before ? Value(*w.refusal_before) : Value(nullptr)},
                              {"stopped", with_results ? Value(w.stopped) : Value(nullptr)},
                              {"refusal", w.stopped ? Value(w.stopped_by) : Value(nullptr)},
                              {"steps", steps}});
    }
    return Value{{"ok", ok}, {"dry_run", o.dry_run}, {"file", o.file}, {"devices", devices}};
  };
  bool skipped_any = false;
  for (const DeviceWork& w : work) skipped_any = skipped_any || w.refusal_before.has_value();
  if (o.dry_run || to_do == 0) {
    if (g.json) print_json(plan_json(false));
    if (!g.json && to_do == 0 && !o.dry_run) print_text("Nothing to do.");
    return skipped_any ? exit_failed : exit_ok;
  }
  confirm_or_refuse(o.yes, "Apply this plan (" + std::to_string(to_do) + " change(s) on " +
                               std::to_string(work.size()) + " device(s))?",
                    "snapshot apply");

  // First phase on every device (removals, settings, senders), then the receivers, which
  // may take the senders of other devices made in the first.
  auto run_step = [&](DeviceWork& w, Step& s, om::HttpSession& session) {
    if (w.stopped) {
      s.result = "not done";
      s.detail = "the device stopped at an earlier refusal";
      if (s.item == "sender" && s.sender) w.senders_not_made.insert(s.label);
      return;
    }
    if (s.plan == Plan::leave) {
      s.result = "left";
      return;
    }
    const std::string direction = s.item == "sender" ? "senders" : "receivers";
    try {
      if (s.item == "settings") {
        const GlobalSettings want = settings_from_entry(*w.snap->settings, "the snapshot's settings: ");
        const std::optional<std::string> type = w.snap->type;
        const bool vp = type == "Voxa Panel";
        std::vector<std::string> refused;
        auto add = [&](const WriteOutcome& out) { refused.insert(refused.end(), out.refused.begin(), out.refused.end()); };
        if (packet_time_writable(type)) add(write_global(w.device, session, "hardware", {Value(want.packet_time)}, false, g.port));
        add(write_global(w.device, session, "running_levels",
                         {Value(want.levels[0]), Value(want.levels[1]), Value(want.levels[2])}, false, g.port));
        add(write_global(w.device, session, "sync", sync_values_of(want, vp), vp, g.port));
        if (!refused.empty()) {
          std::string all;
          for (const std::string& x : refused) all += (all.empty() ? "" : "; ") + x;
          throw Failure("refused: " + all);
        }
        s.result = "changed";
        return;
      }
      if (s.plan == Plan::remove) {
        om::orvo_remove(w.device.address, session, s.current_uuid, direction, g.port);
        s.result = "removed";
        return;
      }
      if (!w.facts) w.facts = read_facts(w.device, session, g.port, true);
      const DeviceFacts& facts = *w.facts;
      if (s.item == "sender") {
        const NewSender wanted = sender_from_entry(w.snap->senders[*s.sender].entry, "");
        std::optional<std::string> keep;
        if (s.plan == Plan::replace) {
          om::orvo_remove(w.device.address, session, s.current_uuid, direction, g.port);
          keep = s.current_uuid;
        }
        const CreateOutcome out = create_sender(w.device, session, wanted, facts, g.port, keep);
        if (!out.created) {
          remove_leftover(w.device, session, direction, out.uuid, g.port);
          throw Failure(refusal_of(out));
        }
        w.sender_uuids[s.label] = out.uuid;
        s.result = s.plan == Plan::replace ? "replaced" : "created";
        return;
      }
      // A receiver: its sender by meaning, as it is now.
      const snapshot::SnapshotReceiver& sr = w.snap->receivers[*s.receiver];
      NewReceiver wanted = receiver_from_entry(sr.entry, "");
      if (sr.source) {
        std::optional<std::string> uuid;
        std::string host;
        bool not_made = false;
        for (const DeviceWork& other : work) {
          if (other.device.name != sr.source->device || other.refusal_before) continue;
          not_made = other.senders_not_made.count(sr.source->sender) > 0;
          if (auto it = other.sender_uuids.find(sr.source->sender); it != other.sender_uuids.end() && !not_made) {
            uuid = it->second;
          }
          host = rows[other.row].host_name;
        }
        if (!uuid && !not_made) {
          // A device outside this apply: its sender as read.
          if (auto at = row_of(sr.source->device); at && rows[*at].state == network::DeviceState::online) {
            for (const auto& rec : rows[*at].senders) {
              if (rec.record.is_object() && rec.record.contains("username") &&
                  om::value_text(rec.record["username"]) == sr.source->sender) {
                uuid = rec.uuid;
                break;
              }
            }
            host = rows[*at].host_name;
          }
        }
        if (!uuid) {
          s.result = "not done";
          s.detail = "its sender " + sr.source->shown() + " was not made";
          return;
        }
        if (wanted.source == ReceiverSource::reference) {
          wanted.sender_uid = *uuid;
          wanted.recorded_hostname = host;
        }
      }
      if (s.plan == Plan::replace) om::orvo_remove(w.device.address, session, s.current_uuid, direction, g.port);
      const CreateOutcome out = create_receiver(w.device, session, wanted, facts, g.port);
      if (!out.created) {
        remove_leftover(w.device, session, direction, out.uuid, g.port);
        throw Failure(refusal_of(out));
      }
      s.result = s.plan == Plan::replace ? "replaced" : "created";
    } catch (const om::ApiError& e) {
      s.result = "refused";
      s.detail = device_failure_text(e);
    } catch (const std::exception& e) {
      s.result = "refused";
      s.detail = e.what();
    }
    if (s.result == "refused") {
      w.stopped = true;
      w.stopped_by = s.item + (s.label.empty() ? "" : " '" + s.label + "'") + ": " + s.detail;
      if (s.item == "sender") w.senders_not_made.insert(s.label);
    }
  };
  for (const auto phase : {&DeviceWork::first, &DeviceWork::second}) {
    for_each_bounded(work.size(), kApplyInFlight, [&](std::size_t i) {
      DeviceWork& w = work[i];
      if (w.refusal_before) return;
      DeviceSession session;
      w.facts.reset();
      for (Step& s : w.*phase) run_step(w, s, session);
    });
  }

  bool failed = skipped_any;
  std::vector<std::vector<std::string>> results{{"DEVICE", "ITEM", "NAME", "RESULT", "DETAIL"}};
  std::string summary;
  for (const DeviceWork& w : work) {
    std::map<std::string, std::size_t> counts;
    for (const auto* phase : {&w.first, &w.second}) {
      for (const Step& s : *phase) {
        results.push_back({w.device.shown(), s.item, s.label, s.result, s.detail.empty() ? s.note : s.detail});
        ++counts[s.result];
        failed = failed || s.result == "refused" || s.result == "not done";
      }
    }
    std::string line = w.device.shown() + ": ";
    if (w.refusal_before) {
      line += *w.refusal_before;
    } else if (counts.empty()) {
      line += "unchanged";
    } else {
      std::string parts;
      for (const char* r : {"created", "replaced", "removed", "changed", "left", "not done"}) {
        if (counts[r]) parts += (parts.empty() ? "" : ", ") + std::to_string(counts[r]) + " " + r;
      }
      line += parts;
      if (w.stopped) line += "; stopped at " + w.stopped_by;
    }
    summary += line + "\n";
  }
  if (g.json) {
    print_json(plan_json(true));
  } else {
    print_text("Result:\n" + table(results) + "\n" + summary);
  }
  for (const DeviceWork& w : work) {
    if (w.stopped) print_error(w.device.shown() + ": " + w.stopped_by);
  }
  return failed ? exit_failed : exit_ok;
}

}  // namespace

void add_snapshot_commands(CLI::App& app, Globals& g, Command& run) {
  CLI::App* snap = add_command(app, "snapshot",
                               "Save, compare and restore the streams and routes of every listed device "
                               "(format: docs/snapshots.md).");
  snap->require_subcommand(1);
  {
    auto file = std::make_shared<std::string>();
    auto with_settings = std::make_shared<bool>(false);
    auto partial = std::make_shared<bool>(false);
    CLI::App* s = add_command(*snap, "save",
                              "Save every listed device's senders and receivers, and each receiver's source by "
                              "meaning (device and sender label) and by value. A device that does not answer is "
                              "named; nothing is written then unless --partial is given.");
    s->add_option("FILE", *file, "The snapshot file (written whole or not at all)")->required();
    s->add_flag("--with-settings", *with_settings, "Also save packet time, PTP and levels");
    s->add_flag("--partial", *partial, "Save the devices that answer and leave out the others (exit status 0)");
    s->callback([&g, &run, file, with_settings, partial] {
      run = [&g, file, with_settings, partial] { return run_save(g, *file, *with_settings, *partial); };
    });
  }
  {
    auto file = std::make_shared<std::string>();
    CLI::App* d = add_command(*snap, "diff",
                              "Compare the network with a snapshot, per device: streams missing, extra or changed "
                              "(which member), routes whose source differs. Exit status 0 when equal, 1 when "
                              "different, 2 for a bad file or a device not in the list.");
    d->add_option("FILE", *file, "The snapshot file, or - for stdin")->required();
    d->callback([&g, &run, file] { run = [&g, file] { return run_diff(g, *file); }; });
  }
  {
    auto o = std::make_shared<ApplyOptions>();
    CLI::App* a = add_command(*snap, "apply",
                              "Make the network match a snapshot. Prints the plan, asks for confirmation, then makes "
                              "senders before receivers, devices in parallel. A refusal stops that device and is "
                              "named; the others go on. Extra streams are removed only with --prune.");
    a->add_option("FILE", o->file, "The snapshot file, or - for stdin")->required();
    a->add_flag("--dry-run", o->dry_run, "Print the plan only; send nothing");
    a->add_option("--device", o->devices, "Work on this device of the snapshot only (repeatable)")->type_name("NAME");
    a->add_flag("--prune", o->prune, "Also remove the streams that the snapshot does not hold");
    a->add_flag("-y,--yes", o->yes, "Do not ask for confirmation");
    a->callback([&g, &run, o] { run = [&g, o] { return run_apply(g, *o); }; });
  }
}

}  // namespace orvo_cli
