// `orvo export` and `orvo import`: a device's configuration saved as a preset and applied
// to another device, plan first.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <fstream>
#include <memory>
#include <thread>

#include "api/settings_text.h"
#include "api/stream_layout.h"
#include "cli/checks.h"
#include "cli/common.h"
#include "cli/preset.h"

namespace orvo_cli {
namespace {

// Resolves the named device and reads its configuration into a preset document over one session.
// With no output file, or with "-", the preset goes to stdout. Otherwise it is written to the file
// indented by two, and the counts of its "senders" and "receivers" arrays are reported, as JSON
// with --json or as a sentence.
int run_export(const Globals& g, const std::string& name, const std::string& output) {
  Device d = resolve_device(g, name);
  DeviceSession s;
  Value preset = export_preset(d, s, g.port);
  if (output.empty() || output == "-") {
    print_json(preset);
    return exit_ok;
  }
  // trunc replaces any earlier file in full, and binary keeps the trailing newline exactly as
  // written.
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out << json_output(preset, 2) << '\n';
  // Closing before the check flushes the stream. A write that fails only at the flush still sets
  // the failure state, so it is reported instead of passing as a success.
  out.close();
  if (!out) throw Failure("cannot write " + output);
  if (g.json) {
    print_json(Value{{"ok", true}, {"device", d.json()}, {"file", output}, {"senders", preset["senders"].size()},
                     {"receivers", preset["receivers"].size()}});
  } else {
    print_text("Preset of " + d.shown() + " written to " + output + " (" + std::to_string(preset["senders"].size()) +
               " senders, " + std::to_string(preset["receivers"].size()) + " receivers)");
  }
  return exit_ok;
}

// A group of writes of which the device refused any fails its item, naming every refusal.
void fail_on_refusal(const WriteOutcome& w) {
  // With no refusals the whole group went through, and nothing is thrown.
  if (w.refused.empty()) return;
  std::string all;
  // Refusals are joined with "; ". For example, refusals "a" and "b" give the message "refused: a;
  // b".
  for (const std::string& r : w.refused) all += (all.empty() ? "" : "; ") + r;
  throw Failure("refused: " + all);
}

// Filled from the import command's arguments: device and file are required, and all four flags
// default to off.
struct ImportOptions {
  std::string device;
  std::string file;
  bool dry_run = false;
  bool with_interfaces = false;
  bool replace = false;
  bool force = false;
};

// create and replace run a stream item, and change runs a settings or interface item. skip and
// unchanged carry nothing out. After the run, each item's result word is chosen from its action.
enum class Action { create, replace, skip, change, unchanged };

// The word shown in the PLAN column and in the "plan" field of the JSON output.
const char* action_word(Action a) {
  switch (a) {
    case Action::create: return "create";
    case Action::replace: return "replace";
    case Action::skip: return "skip";
    case Action::change: return "change";
    case Action::unchanged: return "unchanged";
  }
  return "";
}

// One row of the import plan. Its action and note are shown before anything runs. carry_out stays
// empty for items with nothing to send. result and detail are filled in only while the plan is
// carried out.
struct PlanItem {
  std::string kind;  // "packet time", "running levels", "PTP", "interfaces", "sender", "receiver"
  std::string name;
  Action action;
  std::string note;
  std::function<void()> carry_out;  // for create / replace / change
  std::string result;               // "created", "changed", "skipped", "unchanged", "failed"
  std::string detail;
};

// A receiver of another listed device whose sender is a stream of the device at hand.
struct Route {
  Device receiving;
  std::string label;       // the receiver's
  std::string sender_uuid;
  // Used both in plan notes and in the errors that list routes.
  std::string shown() const { return receiving.shown() + ": receiver '" + label + "'"; }
};

// The routes from `d` that the other devices of the list hold, read from every one of
// them at once. A device that cannot be read is named, so that no route is missed unseen.
std::vector<Route> routes_to(const Globals& g, const Device& d, std::vector<std::string>& unread) {
  // Keeps every listed device except the one at hand, matched by address, so any other entry with
  // the same address is left out as well.
  std::vector<Device> others;
  for (const DeviceEntry& e : read_devices(g)) {
    if (e.address != d.address) others.push_back({e.name, e.address});
  }
  // Each worker writes only its own slot of found and failures. The threads therefore share no
  // element and need no lock, and the slots are read only after every thread has joined.
  std::vector<std::vector<Route>> found(others.size());
  std::vector<std::string> failures(others.size());
  {
    std::vector<std::thread> workers;
    for (std::size_t i = 0; i < others.size(); ++i) {
      // One thread and one session per device, so the reads overlap and the slowest device sets
      // the total wait.
      workers.emplace_back([&, i] {
        try {
          DeviceSession s;
          Value receivers = get_document(others[i], s, "/morvek/receivers", g.port);
          // A receivers document that is not an object yields neither routes nor a failure.
          if (!receivers.is_object()) return;
          for (auto it = receivers.begin(); it != receivers.end(); ++it) {
            const Value& r = it.value();
            // A receiver without a sender object, or whose sender gives no UUID, is not a route
            // and is passed over.
            if (!r.is_object() || !r.contains("sender") || !r["sender"].is_object()) continue;
            const Value& sender = r["sender"];
            std::optional<std::string> uuid = om::sender_uuid_of(sender);
            if (!uuid) continue;
            // The route's label is the receiver's username when it has one, else the key it is
            // stored under.
            found[i].push_back({others[i], r.contains("username") ? om::value_text(r["username"]) : it.key(), *uuid});
          }
        } catch (const std::exception& e) {
          // The failure is kept per device. Routes found on that device before the exception stay
          // in found and are still returned.
          failures[i] = others[i].shown() + " (" + e.what() + ")";
        }
      });
    }
    for (std::thread& t : workers) t.join();
  }
  std::vector<Route> all;
  // Merged in list order, so the result does not depend on which thread finished first.
  for (std::size_t i = 0; i < others.size(); ++i) {
    all.insert(all.end(), found[i].begin(), found[i].end());
    if (!failures[i].empty()) unread.push_back(failures[i]);
  }
  return all;
}

// Routes joined with ", " for plan notes and error messages.
std::string route_list(const std::vector<Route>& routes) {
  std::string out;
  for (const Route& r : routes) out += (out.empty() ? "" : ", ") + r.shown();
  return out;
}

// Builds a plan in order: packet time, running levels, PTP, each sender and receiver of the
// preset, then interfaces. Each item's write is wrapped in carry_out. The plan is printed, then
// carried out unless this is a dry run. Every check that can refuse the preset throws while the
// plan is built, so a refused preset makes no write to the device.
int run_import(const Globals& g, const ImportOptions& o) {
  Device d = resolve_device(g, o.device);
  // The file is read and checked whole before the device hears anything.
  Preset preset = parse_preset(read_input(o.file));

  DeviceSession s;
  // The device's facts are read once. Every setting and stream of the preset is checked against
  // them.
  const DeviceFacts facts = read_facts(d, s, g.port, true);
  const std::optional<std::string> type = facts.type;
  // Two devices of no type compare equal here, since both optionals are empty.
  const bool same_type = type == preset.type;
  if (!same_type && !o.force) {
    throw UsageError("the preset is of a " + preset.type.value_or("device of no type") + " (" + preset.model +
                     "), the device is a " + type.value_or("device of no type") +
                     "; give --force to apply it with ports and NICs worked out for this type");
  }
  // On a Voxa Panel, the PTP values are compared and written for the first interface only.
  const bool vp = type == "Voxa Panel";
  GlobalSettings current = read_global_settings(d, s, g.port);
  std::vector<PlanItem> plan;

  // Global settings: changed only where they differ.
  {
    // The item starts as unchanged with no carry_out. It becomes a change only when this type has
    // a writable packet time and the values differ.
    PlanItem item{"packet time", preset.settings.packet_time, Action::unchanged, "", {}, "", ""};
    if (!packet_time_writable(type)) {
      item.action = Action::skip;
      item.note = "this type has no global packet time";
    } else if (current.packet_time != preset.settings.packet_time) {
      // Checked only when it will be written, so an unusable value fails the import before any
      // write.
      check_packet_time(om::parse_whole_number(preset.settings.packet_time), facts, "the preset's packet time");
      item.action = Action::change;
      item.note = "from " + current.packet_time;
      // The value is captured by copy. Device, session and globals are captured by reference,
      // which holds because the plan runs inside this function.
      item.carry_out = [&d, &s, &g, v = preset.settings.packet_time] {
        WriteOutcome w = write_global(d, s, "hardware", {Value(v)}, false, g.port);
        fail_on_refusal(w);
      };
    }
    plan.push_back(std::move(item));
  }
  {
    const GlobalSettings& p = preset.settings;
    // The three levels are compared as text, and any difference writes all three together.
    const bool differ = p.levels[0] != current.levels[0] || p.levels[1] != current.levels[1] ||
                        p.levels[2] != current.levels[2];
    PlanItem item{"running levels", p.levels[0] + " / " + p.levels[1] + " / " + p.levels[2], Action::unchanged,
                  "tenths of a dB", {}, "", ""};
    if (differ) {
      // Only the first two levels are range-checked, and each only when it differs from the
      // device.
      if (p.levels[0] != current.levels[0]) {
        check_operating_level(om::parse_whole_number(p.levels[0]), "the preset's operating level");
      }
      if (p.levels[1] != current.levels[1]) {
        check_mic_headroom(om::parse_whole_number(p.levels[1]), "the preset's mic headroom");
      }
      item.action = Action::change;
      item.carry_out = [&d, &s, &g, p] {
        WriteOutcome w = write_global(d, s, "running_levels", {Value(p.levels[0]), Value(p.levels[1]), Value(p.levels[2])},
                                      false, g.port);
        fail_on_refusal(w);
      };
    }
    plan.push_back(std::move(item));
  }
  {
    const GlobalSettings& p = preset.settings;
    // Both sides are reduced to the same sync value list for this type, so only values that would
    // be written are compared.
    std::vector<Value> want = sync_values_of(p, vp), have = sync_values_of(current, vp);
    PlanItem item{"PTP", "domain " + p.domain, Action::unchanged, vp ? "first interface only on a Voxa Panel" : "", {},
                  "", ""};
    if (want != have) {
      item.action = Action::change;
      item.carry_out = [&d, &s, &g, want, vp] {
        WriteOutcome w = write_global(d, s, "sync", want, vp, g.port);
        fail_on_refusal(w);
      };
    }
    plan.push_back(std::move(item));
  }

  // Streams: a label the device has already is skipped, or with --replace removed and made again.
  std::vector<std::pair<std::string, std::string>> have_senders = list_streams(d, s, "senders", g.port);
  std::vector<std::pair<std::string, std::string>> have_receivers = list_streams(d, s, "receivers", g.port);
  auto uuids_of = [](const std::vector<std::pair<std::string, std::string>>& have, const std::string& label) {
    std::vector<std::string> out;
    for (const auto& [l, uuid] : have) {
      if (l == label) out.push_back(uuid);
    }
    return out;
  };
  // Senders made again keep their UUIDs, so that the receivers of other devices that
  // refer to them still find them. Those receivers are named in the plan.
  std::vector<std::string> unread;
  std::vector<Route> routes;
  // Other devices are read only when --replace would remake a sender whose label the device
  // already has, since only then can their routes be affected.
  if (o.replace) {
    bool replaces_sender = false;
    for (const NewSender& recorded : preset.senders) replaces_sender = replaces_sender || !uuids_of(have_senders, recorded.label).empty();
    if (replaces_sender) routes = routes_to(g, d, unread);
  }
  // The routes of other devices whose receiver points at the given sender UUID.
  auto routes_of = [&routes](const std::string& uuid) {
    std::vector<Route> out;
    for (const Route& r : routes) {
      if (r.sender_uuid == uuid) out.push_back(r);
    }
    return out;
  };
  std::vector<std::string> breaking;  // routes that a replacement cannot keep
  // Adds one plan item for a stream of the preset. An existing label gives skip without --replace
  // and replace with it; a new label gives create. create is given the UUID to keep, or none.
  auto stream_item = [&](const std::string& kind, const std::string& direction, const std::string& label,
                         const std::vector<std::pair<std::string, std::string>>& have,
                         std::function<CreateOutcome(const std::optional<std::string>&)> create) {
    std::vector<std::string> existing = uuids_of(have, label);
    PlanItem item{kind, label, Action::create, "", {}, "", ""};
    if (!existing.empty() && !o.replace) {
      item.action = Action::skip;
      item.note = "the device has this label already";
      plan.push_back(std::move(item));
      return;
    }
    std::optional<std::string> keep;
    std::vector<Route> kept_routes;
    // For example, with three senders already under the label, the first one's UUID is kept.
    // Routes to the second and third are added to breaking.
    if (!existing.empty()) {
      item.action = Action::replace;
      item.note = "removes " + std::to_string(existing.size()) + " " + kind + "(s) with this label first";
      if (direction == "senders") {
        keep = existing[0];
        kept_routes = routes_of(existing[0]);
        item.note += "; keeps the UUID " + existing[0];
        if (!kept_routes.empty()) item.note += ", to which " + route_list(kept_routes) + " refer";
        // Only one stream can carry on under a UUID: routes to the others break.
        for (std::size_t i = 1; i < existing.size(); ++i) {
          std::vector<Route> lost = routes_of(existing[i]);
          if (lost.empty()) continue;
          item.note += "; breaks " + route_list(lost);
          for (const Route& r : lost) breaking.push_back(r.shown() + " (sender " + existing[i] + ")");
        }
      }
    }
    // Everything is captured by copy except device and session. The existing streams of the label
    // are removed before the new one is made.
    item.carry_out = [&d, &s, existing, direction, create, keep, kept_routes, force = o.force, port = g.port] {
      for (const std::string& uuid : existing) om::orvo_remove(d.address, s, uuid, direction, port);
      CreateOutcome outcome = create(keep);
      // A nonzero status while a UUID was to be kept is taken as the device refusing that UUID.
      // Any other failure falls through to the message at the end.
      if (!outcome.created && keep && outcome.status != 0) {
        // The device would not take the old UUID. A new one is drawn only when no route
        // depends on the old one, or when --force accepts that they break.
        if (!kept_routes.empty() && !force) {
          throw Failure(outcome.message + "; the device refused the sender's UUID " + *keep +
                        ", and making it under a new one would break " + route_list(kept_routes) +
                        " (give --force for that)");
        }
        // Retried without a UUID. If the retry succeeds while routes relied on the old UUID
        // (possible only with --force), the item still fails so that the lost routes are reported.
        outcome = create(std::nullopt);
        if (outcome.created && !kept_routes.empty()) {
          throw Failure("made again under a new UUID (" + outcome.uuid + "): " + route_list(kept_routes) +
                        " lost their sender");
        }
      }
      // Covers both a failed retry and a failed create that had no UUID to keep.
      if (!outcome.created) throw Failure(outcome.message);
    };
    plan.push_back(std::move(item));
  };
  for (const NewSender& recorded : preset.senders) {
    // On another type, the sender's ports and NICs are worked out for this type.
    NewSender wanted = same_type ? recorded : sender_for_type(recorded, type);
    // A sender that will be skipped is not checked, so its existing label never blocks the import.
    if (o.replace || uuids_of(have_senders, recorded.label).empty()) {
      check_new_sender(wanted, facts, "sender '" + recorded.label + "'");
    }
    stream_item("sender", "senders", recorded.label, have_senders,
                [&d, &s, &g, &facts, wanted](const std::optional<std::string>& keep) {
                  return create_sender(d, s, wanted, facts, g.port, keep);
                });
  }
  for (const NewReceiver& recorded : preset.receivers) {
    NewReceiver wanted = same_type ? recorded : receiver_for_type(recorded, type);
    if (o.replace || uuids_of(have_receivers, recorded.label).empty()) {
      check_new_receiver(wanted, facts, "receiver '" + recorded.label + "'");
    }
    stream_item("receiver", "receivers", recorded.label, have_receivers,
                [&d, &s, &g, &facts, wanted](const std::optional<std::string>&) {
                  return create_receiver(d, s, wanted, facts, g.port);
                });
  }
  // Both refusals come only after every stream item is planned, so a single error lists every
  // affected route. Nothing has been written yet.
  if (!breaking.empty() && !o.force) {
    std::string list;
    for (const std::string& b : breaking) list += "\n  " + b;
    throw UsageError("--replace would break the routes of these receivers; give --force to accept that:" + list);
  }
  if (!unread.empty() && !o.force) {
    std::string list;
    for (const std::string& u : unread) list += "\n  " + u;
    throw UsageError("--replace cannot tell which receivers refer to the senders it makes again: these devices of " +
                     g.devices_file + " could not be read; give --force to go on without them:" + list);
  }

  // Interface addresses last, and only when asked: a copy of another device's addresses
  // would clash on the network, and a changed address may lose the device.
  {
    const om::InterfaceLayout layout = om::interface_layout(type);
    PlanItem item{"interfaces", "", Action::skip, "", {}, "", ""};
    if (layout.nics.empty()) {
      item.note = "this type has no interfaces to set";
    } else if (preset.interfaces.empty()) {
      item.note = "the preset holds no interface addresses";
    } else if (!o.with_interfaces) {
      item.note = "applied only with --with-interfaces";
    } else {
      std::map<int, InterfaceAddresses> have = read_interfaces(d, s, type, g.port);
      std::map<int, InterfaceAddresses> want = have;
      // The same NIC numbers on the same type; in order of the layout on another.
      for (std::size_t i = 0; i < preset.interfaces.size(); ++i) {
        int nic = same_type ? preset.interfaces[i].first
                            : (i < layout.nics.size() ? layout.nics[i] : -1);
        if (want.count(nic)) want[nic] = preset.interfaces[i].second;
      }
      std::string names;
      // The name lists every NIC that will hold an address, as "NIC 1 A, 2 B".
      for (const auto& [nic, a] : want) names += (names.empty() ? "NIC " : ", ") + std::to_string(nic) + " " + a.address;
      item.name = names;
      // Written only when at least one address really differs.
      if (want != have) {
        item.action = Action::change;
        item.note = "half a second per write";
        item.carry_out = [&d, &s, &g, type, want] {
          WriteOutcome w = write_interfaces(d, s, type, want, g.port);
          fail_on_refusal(w);
        };
      } else {
        item.action = Action::unchanged;
      }
    }
    plan.push_back(std::move(item));
  }

  // The plan.
  std::vector<std::vector<std::string>> rows{{"ITEM", "NAME", "PLAN", "NOTE"}};
  for (const PlanItem& i : plan) rows.push_back({i.kind, i.name, action_word(i.action), i.note});
  if (!g.json) print_text("Plan for " + d.shown() + (o.dry_run ? " (dry run: nothing is sent)" : "") + ":\n" + table(rows));

  // Items run in plan order, so settings go first, then streams, then interfaces last.
  bool failed = false;
  if (!o.dry_run) {
    for (PlanItem& i : plan) {
      if (!i.carry_out) {
        // An item with no carry_out reports the result its planned action implies.
        i.result = i.action == Action::skip ? "skipped" : "unchanged";
        continue;
      }
      try {
        i.carry_out();
        // A replacement that succeeds also reports "created".
        i.result = i.action == Action::change ? "changed" : "created";
      } catch (const std::exception& e) {
        // One failure does not stop the rest.
        i.result = "failed";
        i.detail = e.what();
        failed = true;
      }
    }
    if (!g.json) {
      std::vector<std::vector<std::string>> results{{"ITEM", "NAME", "RESULT", "DETAIL"}};
      for (const PlanItem& i : plan) results.push_back({i.kind, i.name, i.result, i.detail.empty() ? i.note : i.detail});
      print_text("Result:\n" + table(results));
    }
  }
  // Each item carries its plan, plus its result and detail when not a dry run. ok is false when
  // any item failed.
  if (g.json) {
    Value items = Value::array();
    for (const PlanItem& i : plan) {
      Value v{{"item", i.kind}, {"name", i.name}, {"plan", action_word(i.action)}, {"note", i.note}};
      if (!o.dry_run) {
        v["result"] = i.result;
        v["detail"] = i.detail;
      }
      items.push_back(v);
    }
    print_json(Value{{"ok", !failed}, {"device", d.json()}, {"dry_run", o.dry_run}, {"items", items}});
  }
  // Every failure is repeated on stderr, in text and JSON modes alike.
  for (const PlanItem& i : plan) {
    if (i.result == "failed") print_error(i.kind + " " + i.name + ": " + i.detail);
  }
  return failed ? exit_failed : exit_ok;
}

}  // namespace

// Each command's options live in shared pointers captured by its callback, so they outlive this
// function. The callback only stores the run function, which the caller invokes after parsing.
void add_preset_commands(CLI::App& app, Globals& g, Command& run) {
  {
    auto device = std::make_shared<std::string>();
    auto output = std::make_shared<std::string>();
    CLI::App* e = add_command(app, 
        "export",
        "Save the device's configuration as a preset. It holds the model and type, PTP and global audio settings, interface "
        "addresses, and every sender and receiver (format: docs/presets.md).");
    e->add_option("DEVICE", *device, "The device")->required();
    e->add_option("-o,--output", *output, "Write the preset to FILE (default: stdout)")->type_name("FILE");
    e->callback([&g, &run, device, output] { run = [&g, device, output] { return run_export(g, *device, *output); }; });
  }
  {
    auto o = std::make_shared<ImportOptions>();
    CLI::App* i = add_command(app, 
        "import",
        "Apply a preset to a device. Prints the plan (what is created, skipped, changed), then carries it out and "
        "prints a table of created, skipped and failed items; one failure does not stop the rest. A stream whose "
        "label the device has is skipped. Nothing is removed unless --replace is given. A file that is not a valid "
        "preset is refused before anything is sent.");
    i->add_option("DEVICE", o->device, "The device")->required();
    i->add_option("FILE", o->file, "The preset file, or - for stdin")->required();
    i->add_flag("--dry-run", o->dry_run, "Print the plan only; send nothing");
    i->add_flag("--with-interfaces", o->with_interfaces,
                "Also set the interface addresses (a copy of another device's addresses would clash on the network)");
    i->add_flag("--replace", o->replace,
                "Remove a stream whose label the device has already and make it again from the preset; a sender "
                "keeps its UUID, and the plan names the receivers of the listed devices that refer to it");
    i->add_flag("--force", o->force,
                "Apply a preset of another device type, ports and NICs worked out for this type as the forms do; "
                "with --replace, also when routes of other devices' receivers would break");
    i->callback([&g, &run, o] { run = [&g, o] { return run_import(g, *o); }; });
  }
}

}  // namespace orvo_cli
