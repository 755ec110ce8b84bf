// `orvo snapshot save`, `diff` and `apply`: the streams and routes of every listed device
// saved in one file, compared with the network, and put back, plan first.
#include "cli/snapshot_commands.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <memory>
#include <set>

#include "client/network.h"
#include "client/snapshot.h"
#include "client/snapshot_apply.h"

namespace orvo_cli {
namespace {

// The whole file or nothing (snapshot::write_atomically), a failure as the command's.
void write_atomically(const std::string& path, const std::string& text) {
  try {
    snapshot::write_atomically(path, text);
  } catch (const std::runtime_error& e) {
    // Only std::runtime_error is turned into the command's Failure; any other exception from the
    // write passes through unchanged.
    throw Failure(e.what());
  }
}

// The whole file read and checked, each stream as a preset's is, before any device is asked.
snapshot::Snapshot read_snapshot(const std::string& file) { return snapshot::read_checked(read_input(file), file); }

// The listed devices that the snapshot names: every one must be in the list (by name),
// else nothing is sent and the command is wrong usage.
void require_listed(const Globals& g, const DeviceList& list, const snapshot::Snapshot& s,
                    const std::vector<std::string>& names) {
  // The names restrict the check: diff passes none, while apply passes its --device names.
  const std::vector<std::string> missing = snapshot::unlisted_devices(list, s, names);
  if (missing.empty()) return;
  std::string all;
  // The names are quoted and joined, so missing {"a", "b"} gives "'a', 'b'".
  for (const std::string& m : missing) all += (all.empty() ? "'" : ", '") + m + "'";
  // The wording follows the count: one missing name gives "a device", more give "devices".
  throw UsageError("the snapshot names " + std::string(missing.size() == 1 ? "a device" : "devices") +
                   " that " + g.devices_file + " does not list: " + all + "; nothing was sent");
}

// The JSON form of the reading's list entry, built from its name and address only. save uses it
// for the left_out list.
Value device_json(const network::DeviceReading& r) { return Device{r.entry.name, r.entry.address}.json(); }

// --- save ----------------------------------------------------------------------------

int run_save(const Globals& g, const std::string& file, bool with_settings, bool partial) {
  // An empty device list is a usage error raised before any device is asked.
  const DeviceList list = read_devices(g);
  if (list.empty()) throw UsageError("no devices are listed in " + g.devices_file + "; nothing to save");
  const std::vector<network::DeviceReading> rows = network::read_once(list, g.port);
  std::vector<std::string> left_out;
  for (const auto& r : rows) {
    // Every reading that is not online is kept as a line: the device as shown, its state text, and
    // its failure in parentheses when there is one.
    if (r.state != network::DeviceState::online) {
      left_out.push_back(Device{r.entry.name, r.entry.address}.shown() + ": " + network::state_text(r) +
                         (r.failure.empty() ? "" : " (" + r.failure + ")"));
    }
  }
  std::vector<std::optional<Value>> settings;
  if (with_settings) {
    std::vector<std::string> failures;
    // An empty set of names is passed here, where diff and apply pass only the names whose
    // snapshot entries hold settings.
    settings = snapshot::read_settings(rows, {}, g.port, failures);
    // Any unread settings stop the save before anything is written, even with --partial. This
    // check comes before the left-out check, so settings failures are the ones reported.
    if (!failures.empty()) {
      for (const std::string& f : failures) print_error(f);
      throw Failure("the settings of " + std::to_string(failures.size()) + " device(s) could not be read; nothing written");
    }
  }
  // Without --partial every unanswered device is printed and nothing is written. With it, the same
  // lines are printed as "left out" after the write.
  if (!left_out.empty() && !partial) {
    for (const std::string& l : left_out) print_error("not saved: " + l);
    throw Failure(std::to_string(left_out.size()) + " listed device(s) did not answer; nothing written (give --partial "
                  "to save the others)");
  }
  snapshot::Snapshot snap;
  try {
    // take can throw om::ApiError for a record it cannot store. The throw happens before the
    // write, so the file is left untouched.
    snap = snapshot::take(rows, settings, with_settings, snapshot::utc_now());
  } catch (const om::ApiError& e) {
    throw Failure(std::string("a stream record cannot be saved: ") + e.what());
  }
  // Reached only after every check above has passed, so a failed save writes nothing.
  write_atomically(file, snapshot::file_text(snap));

  // The totals are used only by the text summary; the JSON output gives counts per device.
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
    // The JSON left_out list is rebuilt from the readings and carries the state but not the
    // failure text.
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
  // The snapshot is read and checked first, so a bad file fails before the device list is read or
  // the network is asked.
  const snapshot::Snapshot snap = read_snapshot(file);
  const DeviceList list = read_devices(g);
  // With no names given, every device the snapshot names must be in the list.
  require_listed(g, list, snap, {});
  const std::vector<network::DeviceReading> rows = network::read_once(list, g.port);
  std::vector<std::optional<Value>> settings;
  bool any_settings = false;
  // Settings are read only when at least one snapshot device holds them, and then only for those
  // devices.
  for (const auto& d : snap.devices) any_settings = any_settings || d.settings.has_value();
  if (any_settings) {
    std::set<std::string> names;
    for (const auto& d : snap.devices) {
      if (d.settings) names.insert(d.name);
    }
    std::vector<std::string> failures;
    settings = snapshot::read_settings(rows, names, g.port, failures);
    // Settings failures are printed but do not stop the diff; compare still gets whatever was
    // read.
    for (const std::string& f : failures) print_error(f);
  }
  const std::vector<snapshot::DeviceDifferences> diffs = snapshot::compare(snap, rows, settings);
  bool equal = true;
  // Equal only when every device has an empty difference list. A snapshot with no devices is
  // therefore equal.
  for (const auto& d : diffs) equal = equal && d.differences.empty();

  if (g.json) {
    Value devices = Value::array();
    for (const auto& d : diffs) {
      Value list_out = Value::array();
      for (const auto& x : d.differences) {
        Value o = Value::object();
        o["kind"] = snapshot::kind_text(x.kind);
        // direction is null when empty. label is null only when both label and direction are
        // empty, so a label-less difference that has a direction gives "".
        o["direction"] = x.direction.empty() ? Value(nullptr) : Value(x.direction);
        o["label"] = x.label.empty() && x.direction.empty() ? Value(nullptr) : Value(x.label);
        o["members"] = x.members;
        // snapshot carries a value only for a route. now carries the current source for a route
        // and, for an unread device, the text kept in was; every other kind gets null for both.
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
      // In the default case a difference with direction "sender", label "A" and members {"x","y"}
      // becomes "  sender 'A': <kind text>: x, y". The settings case ends with a colon and only
      // the members follow.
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
      // The first member is preceded by a space and each later one by ", ".
      for (std::size_t i = 0; i < x.members.size(); ++i) line += (i ? ", " : " ") + x.members[i];
      text += line + "\n";
    }
  }
  text += equal ? "The network is as in the snapshot." : "The network differs from the snapshot.";
  print_text(text);
  // As with --json: exit status 1 when anything differs, 0 when equal.
  return equal ? exit_ok : exit_failed;
}

// --- apply ---------------------------------------------------------------------------

struct ApplyOptions {
  std::string file;
  bool dry_run = false;
  // Empty means the whole snapshot; otherwise only these snapshot devices are worked on.
  std::vector<std::string> devices;
  bool prune = false;
  bool yes = false;
};

int run_apply(const Globals& g, const ApplyOptions& o) {
  // Not const, because it is moved into the plan below.
  snapshot::Snapshot snap = read_snapshot(o.file);
  // Each --device name is checked against the snapshot before the device list is read, so a wrong
  // name fails without any network traffic.
  for (const std::string& name : o.devices) {
    if (!snap.device(name)) throw UsageError("the snapshot holds no device named '" + name + "'");
  }
  const DeviceList list = read_devices(g);
  require_listed(g, list, snap, o.devices);
  std::vector<network::DeviceReading> rows = network::read_once(list, g.port);
  std::vector<std::optional<Value>> current_settings;
  {
    std::set<std::string> names;
    for (const auto& d : snap.devices) {
      // Settings are read for a device only when its snapshot entry has them and it is among the
      // chosen devices (or no devices were chosen). A nonzero count counts as chosen.
      if (d.settings && (o.devices.empty() || std::count(o.devices.begin(), o.devices.end(), d.name))) names.insert(d.name);
    }
    std::vector<std::string> failures;
    // With no names, read_settings is not called and current_settings stays empty.
    if (!names.empty()) current_settings = snapshot::read_settings(rows, names, g.port, failures);
    for (const std::string& f : failures) print_error(f);
  }
  // The snapshot and the readings are moved into the plan and must not be used after this point.
  snapshot::ApplyPlan plan =
      snapshot::plan_apply(std::move(snap), std::move(rows), current_settings, {o.devices, o.prune, "--prune"});

  // The plan, shown.
  const std::size_t to_do = plan.changes();
  std::vector<std::vector<std::string>> rows_out{{"DEVICE", "ITEM", "NAME", "PLAN", "NOTE"}};
  for (const snapshot::DeviceApply& w : plan.devices) {
    // A device refused before any step gets one "skip" row carrying the refusal, and none of its
    // steps are shown.
    if (w.refusal_before) {
      rows_out.push_back({w.device.shown(), "device", "", "skip", *w.refusal_before});
      continue;
    }
    if (w.first.empty() && w.second.empty()) {
      rows_out.push_back({w.device.shown(), "device", "", "unchanged", "as in the snapshot"});
      continue;
    }
    // Each device's first-phase steps are listed before its second-phase steps, here and in every
    // output below.
    for (const auto* phase : {&w.first, &w.second}) {
      for (const snapshot::ApplyStep& s : *phase) {
        rows_out.push_back({w.device.shown(), s.item, s.label, snapshot::plan_word(s.plan), s.note});
      }
    }
  }
  // The text plan is printed before confirmation is asked, including on a dry run. The JSON plan
  // is printed only once the command is finished.
  if (!g.json) print_text("Plan" + std::string(o.dry_run ? " (dry run: nothing is sent)" : "") + ":\n" + table(rows_out));
  // ok turns false for any skipped device and, once results exist, for any step whose result is
  // "refused" or "not done". stopped is null until results exist, and refusal is given only for a
  // stopped device.
  auto plan_json = [&](bool with_results) {
    Value devices = Value::array();
    bool ok = true;
    for (const snapshot::DeviceApply& w : plan.devices) {
      Value steps = Value::array();
      for (const auto* phase : {&w.first, &w.second}) {
        for (const snapshot::ApplyStep& s : *phase) {
          Value v{{"item", s.item}, {"name", s.label}, {"plan", snapshot::plan_word(s.plan)}, {"note", s.note}};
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
  // A dry run or an empty plan returns without asking or sending. The exit status is failed if any
  // device was skipped.
  if (o.dry_run || to_do == 0) {
    if (g.json) print_json(plan_json(false));
    // "Nothing to do." is printed only in text mode and not on a dry run, since a dry run already
    // said so in its heading.
    if (!g.json && to_do == 0 && !o.dry_run) print_text("Nothing to do.");
    return plan.skipped_any() ? exit_failed : exit_ok;
  }
  // The plan's change count and device count are shown in the question. Whether it is asked at all
  // depends on --yes.
  confirm_or_refuse(o.yes, "Apply this plan (" + std::to_string(to_do) + " change(s) on " +
                               std::to_string(plan.devices.size()) + " device(s))?",
                    "snapshot apply");

  // The step results, stopped flags and refusals read below are those left in plan by this call.
  snapshot::carry_out(plan, g.port);

  std::vector<std::vector<std::string>> results{{"DEVICE", "ITEM", "NAME", "RESULT", "DETAIL"}};
  std::string summary;
  for (const snapshot::DeviceApply& w : plan.devices) {
    for (const auto* phase : {&w.first, &w.second}) {
      for (const snapshot::ApplyStep& s : *phase) {
        // A step's detail is shown when it has one, otherwise its planned note.
        results.push_back({w.device.shown(), s.item, s.label, s.result, s.detail.empty() ? s.note : s.detail});
      }
    }
    summary += w.device.shown() + ": " + snapshot::result_summary(w) + "\n";
  }
  if (g.json) {
    print_json(plan_json(true));
  } else {
    print_text("Result:\n" + table(results) + "\n" + summary);
  }
  // Each stopped device's refusal is repeated on the error stream, after the table or JSON.
  for (const snapshot::DeviceApply& w : plan.devices) {
    if (w.stopped) print_error(w.device.shown() + ": " + w.stopped_by);
  }
  // The exit status comes from plan.failed(), not from the ok value in the JSON.
  return plan.failed() ? exit_failed : exit_ok;
}

}  // namespace

void add_snapshot_commands(CLI::App& app, Globals& g, Command& run) {
  CLI::App* snap = add_command(app, "snapshot",
                               "Save, compare and restore the streams and routes of every listed device "
                               "(format: docs/snapshots.md).");
  // Exactly one of save, diff or apply must be given.
  snap->require_subcommand(1);
  {
    // The option values live in shared pointers captured by the callbacks, so they outlive this
    // block and are read when run is called.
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
    // Parsing only stores the work in run, and the command runs later. g and run are captured by
    // reference and must outlive that call.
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
    // apply's options share one structure that the parser fills and run_apply reads.
    auto o = std::make_shared<ApplyOptions>();
    CLI::App* a = add_command(*snap, "apply",
                              "Make the network match a snapshot. Prints the plan, asks for confirmation, then makes "
                              "senders before receivers, devices in parallel. A refusal stops that device and is "
                              "named; the others go on. Extra streams are removed only with --prune.");
    a->add_option("FILE", o->file, "The snapshot file, or - for stdin")->required();
    a->add_flag("--dry-run", o->dry_run, "Print the plan only; send nothing");
    // Repeatable: each --device adds one name to o->devices.
    a->add_option("--device", o->devices, "Work on this device of the snapshot only (repeatable)")->type_name("NAME");
    a->add_flag("--prune", o->prune, "Also remove the streams that the snapshot does not hold");
    a->add_flag("-y,--yes", o->yes, "Do not ask for confirmation");
    a->callback([&g, &run, o] { run = [&g, o] { return run_apply(g, *o); }; });
  }
}

}  // namespace orvo_cli
