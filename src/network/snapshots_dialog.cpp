// "Snapshots..." of the Network window: save the current reading as a snapshot file, and
// compare a snapshot file with the network, the differences coloured by kind.
#include "network/snapshots_dialog.h"

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stop_token>

#include "app/background_runner.h"
#include "app/tk/interp.h"
#include "app/tk/ui_thread.h"
#include "base/diag_log.h"

namespace {

// The three tables are read in parallel: index i gives a column's id, its heading and its starting
// width in pixels. The ids are the same words, in the same order, as the treeview's -columns list
// in open(), so a new column has to go into all three tables and into that list.
const char* const kColumnIds[4] = {"device", "kind", "stream", "detail"};
const char* const kHeadings[4] = {"Device", "Difference", "Stream", "Detail"};
const char* const kWidths[4] = {"150", "105", "175", "300"};

// These are the kinds whose row tags open() configures with kind_colour(). A kind missing here
// would get a tag with no colour, and its rows would be drawn in the list's default foreground.
const snapshot::DifferenceKind kKinds[] = {snapshot::DifferenceKind::missing, snapshot::DifferenceKind::extra,
                                           snapshot::DifferenceKind::changed, snapshot::DifferenceKind::route,
                                           snapshot::DifferenceKind::unread,  snapshot::DifferenceKind::settings};

// The tag of a kind's rows: one word.
const char* kind_tag(snapshot::DifferenceKind kind) {
  // These words are both the tags that open() configures through kKinds and the tags that
  // show_differences() puts on each row. The empty string after the switch is returned only for a
  // value that none of the cases names.
  switch (kind) {
    case snapshot::DifferenceKind::missing: return "missing";
    case snapshot::DifferenceKind::extra: return "extra";
    case snapshot::DifferenceKind::changed: return "changed";
    case snapshot::DifferenceKind::route: return "route";
    case snapshot::DifferenceKind::unread: return "unread";
    case snapshot::DifferenceKind::settings: return "settings";
  }
  return "";
}

// The colours of the apply's rows: by plan word before, by result after.
const std::pair<const char*, const char*> kApplyColours[] = {
    {"create", "#ff8080"},  {"replace", "#ffb347"}, {"remove", "#80c8ff"},  {"change", "#ffe680"},
    {"leave", "#a8b0b8"},   {"skip", "#a8b0b8"},    {"created", "#80e080"}, {"replaced", "#80e080"},
    {"removed", "#80e080"}, {"changed", "#80e080"}, {"left", "#a8b0b8"},    {"refused", "#ff5050"},
    {"not-done", "#ffb347"}};

// A plan word or result containing a space, such as "not done", becomes "not-done", the tag
// kApplyColours configures. -tags takes a Tcl list, so the unhyphenated word would be read as two
// tags.
std::string row_tag(std::string word) {
  std::replace(word.begin(), word.end(), ' ', '-');
  return word;
}

// The file is read in binary mode, so no line endings are translated. A file that cannot be opened
// throws SnapshotError. compare_with() puts the path before the message, and apply_from() turns it
// into a UsageError that carries the path.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw snapshot::SnapshotError("cannot be read");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string device_shown(const std::string& name, const std::string& address) {
  return address.empty() ? name : name + " (" + address + ")";
}

}  // namespace

// The host is held by reference, so it must outlive the dialog. Nothing is created in Tk until
// open() is called.
SnapshotsDialog::SnapshotsDialog(WindowHost& host, std::string parent,
                                 std::function<const std::vector<network::DeviceReading>&()> readings,
                                 std::function<void()> reread)
    : host_(host), parent_(std::move(parent)), readings_(std::move(readings)), reread_(std::move(reread)) {}

// Each kind's foreground is set on its row tag in open(). White is returned only for a value
// outside the enumerators.
const char* SnapshotsDialog::kind_colour(snapshot::DifferenceKind kind) {
  switch (kind) {
    case snapshot::DifferenceKind::missing: return "#ff8080";   // red: a stream to make again
    case snapshot::DifferenceKind::extra: return "#80c8ff";     // blue: one more than saved
    case snapshot::DifferenceKind::changed: return "#ffb347";   // orange: a member differs
    case snapshot::DifferenceKind::route: return "#d8a0ff";     // violet: another source
    case snapshot::DifferenceKind::unread: return "#a8b0b8";    // grey: nothing known
    case snapshot::DifferenceKind::settings: return "#ffe680";  // yellow
  }
  return "#ffffff";
}

std::vector<std::string> SnapshotsDialog::difference_row(const snapshot::DeviceDifferences& device,
                                                         const snapshot::Difference& x) {
  // The stream cell is the direction followed by the quoted label, e.g. receiver "Mix 1". It is
  // empty when the difference has no direction.
  std::string stream = x.direction.empty() ? "" : x.direction + " \"" + x.label + "\"";
  std::string detail;
  // Members are joined with ", ", so {"gain", "format"} gives "gain, format", and an empty list
  // gives "".
  auto members = [&] {
    std::string all;
    for (const std::string& m : x.members) all += (all.empty() ? "" : ", ") + m;
    return all;
  };
  // A route row shows the source before and after, e.g. "A in the snapshot, B now". An unread row
  // shows only the text held in `was`.
  switch (x.kind) {
    case snapshot::DifferenceKind::missing: detail = "in the snapshot, not on the device"; break;
    case snapshot::DifferenceKind::extra: detail = "on the device, not in the snapshot"; break;
    case snapshot::DifferenceKind::changed: detail = "differs in " + members(); break;
    case snapshot::DifferenceKind::route: detail = x.was + " in the snapshot, " + x.now + " now"; break;
    case snapshot::DifferenceKind::unread: detail = x.was; break;
    case snapshot::DifferenceKind::settings: detail = "differ in " + members(); break;
  }
  return {device_shown(device.device, device.address), snapshot::kind_text(x.kind), stream, detail};
}

void SnapshotsDialog::open() {
  View& v = view_;
  const Theme& t = host_.theme();
  // When the window already exists, it is only shown and raised, and its list, status and plan are
  // kept as they are.
  if (tcl().call({"winfo", "exists", v.window}) == "1") {
    tcl().call({"wm", "deiconify", v.window});
    tcl().call({"raise", v.window});
    return;
  }
  // A new opening number makes still_open() reject any background result started for an earlier
  // window.
  ++opening_;
  // A reopened window starts with no comparison and no plan. The prune box is also unchecked on
  // every opening.
  v.differences.clear();
  v.compared_file.clear();
  v.apply.reset();
  v.applied_file.clear();
  v.applying = false;
  v.applied = false;
  tcl().call({"set", v.prune_variable, "0"});
  tcl().call({"toplevel", v.window, "-background", t.window_bg});
  tcl().call({"wm", "title", v.window, "Snapshots"});
  tcl().call({"wm", "transient", v.window, parent_});
  // The window manager's close button goes through close(), so it is refused while an apply is
  // being carried out.
  tcl().call({"wm", "protocol", v.window, "WM_DELETE_WINDOW", tcl().callback([this] { close(); }, "Snapshots close")});
  // Inside the screen: as wide as the list wants where the screen allows it, at the
  // parent's corner moved in where it would stick out.
  const int screen_width = std::stoi(tcl().call({"winfo", "screenwidth", v.window}));
  const int screen_height = std::stoi(tcl().call({"winfo", "screenheight", v.window}));
  // The size is clamped into fixed bounds. On a 1280x768 screen, 1240 is clamped to 900 and 688 to
  // 460. On a 400-pixel-wide screen, 360 is raised to 420, wider than the screen.
  const int width = std::clamp(screen_width - 40, 420, 900);
  const int height = std::clamp(screen_height - 80, 300, 460);
  // The window is placed 20 pixels in from the parent's corner and pulled back inside the screen.
  // A parent at x=1000 on a 1280-wide screen with a 900-wide window gives 1020, clamped to 380.
  // The max(0, ...) keeps the upper bound from going below the lower one, which std::clamp needs,
  // when the window is wider than the screen.
  const int x = std::clamp(std::stoi(tcl().call({"winfo", "rootx", parent_})) + 20, 0, std::max(0, screen_width - width));
  const int y = std::clamp(std::stoi(tcl().call({"winfo", "rooty", parent_})) + 20, 0, std::max(0, screen_height - height));
  tcl().call({"wm", "geometry", v.window,
              std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x) + "+" + std::to_string(y)});
  tcl().call({"wm", "minsize", v.window, "420", "240"});

  // The wrap length is fixed from the starting width, so the note does not rewrap when the window
  // is resized.
  tcl().call({"label", v.note, "-anchor", "w", "-justify", "left", "-background", t.label_bg, "-foreground", t.label_fg,
              "-wraplength", std::to_string(width - 24), "-text",
              "A snapshot holds every listed device's senders and receivers, and each receiver's source, as this "
              "window last read them. Settings (packet time, PTP, levels) are saved by \"orvo snapshot save "
              "--with-settings\" only. Apply makes the network match a snapshot: senders first, then the receivers, "
              "which take their senders as they are now; the plan is shown and asked for first."});
  tcl().call({"frame", v.buttons, "-background", t.window_bg});
  // Buttons are packed to the left in the order they are created: Save, Compare, Apply, then the
  // prune checkbox, then Close. Each callback is named after its text.
  auto button = [&](const std::string& path, const std::string& text, std::function<void()> fn) {
    tcl().call({"button", path, "-text", text, "-borderwidth", "0", "-background", t.button_bg, "-foreground",
                t.button_fg, "-highlightbackground", t.button_highlight, "-padx", "10", "-command",
                tcl().callback(std::move(fn), "Snapshots " + text)});
    tcl().call({"pack", path, "-side", "left", "-padx", "4"});
  };
  // tk_getSaveFile returns "" when the chooser is cancelled, so a cancel does nothing.
  button(v.save_button, "Save...", [this] {
    const std::string path = tcl().call({"tk_getSaveFile", "-parent", view_.window, "-title", "Save Snapshot",
                                         "-defaultextension", ".json", "-initialfile", "snapshot.json"});
    if (!path.empty()) save_to(path);
  });
  button(v.compare_button, "Compare...", [this] {
    const std::string path = tcl().call({"tk_getOpenFile", "-parent", view_.window, "-title", "Compare with Snapshot"});
    if (!path.empty()) compare_with(path);
  });
  button(v.apply_button, "Apply...", [this] {
    const std::string path = tcl().call({"tk_getOpenFile", "-parent", view_.window, "-title", "Apply Snapshot"});
    if (!path.empty()) apply_from(path);
  });
  // The checkbox's variable is reset to "0" by open() and read by apply_from() when Apply is
  // chosen. Changing it afterwards does not affect a plan already being made.
  tcl().call({"checkbutton", v.prune_check, "-text", "Remove extra streams", "-variable", v.prune_variable,
              "-background", t.window_bg, "-foreground", t.label_fg, "-selectcolor", t.window_bg,
              "-activebackground", t.window_bg, "-activeforeground", t.label_fg, "-highlightthickness", "0"});
  tcl().call({"pack", v.prune_check, "-side", "left", "-padx", "4"});
  button(v.close_button, "Close", [this] { close(); });

  tcl().call({"ttk::treeview", v.list, "-style", "Network.Treeview", "-show", "headings", "-selectmode", "browse",
              "-columns", "device kind stream detail", "-yscrollcommand", v.window + ".scroll set"});
  // Only the detail column stretches, so any extra window width goes to it.
  for (int i = 0; i < 4; ++i) {
    tcl().call({v.list, "heading", kColumnIds[i], "-text", kHeadings[i], "-anchor", "w"});
    tcl().call({v.list, "column", kColumnIds[i], "-width", kWidths[i], "-minwidth", "40", "-anchor", "w", "-stretch",
                i == 3 ? "1" : "0"});
  }
  for (snapshot::DifferenceKind k : kKinds) {
    tcl().call({v.list, "tag", "configure", kind_tag(k), "-foreground", kind_colour(k)});
  }
  // The apply words and results get their own tags, next to the difference kinds, so one treeview
  // serves both a comparison and an apply.
  for (const auto& [tag, colour] : kApplyColours) tcl().call({v.list, "tag", "configure", tag, "-foreground", colour});
  tcl().call({"scrollbar", v.window + ".scroll", "-orient", "vertical", "-command", v.list + " yview"});
  tcl().call({"label", v.status_label, "-text", "", "-anchor", "w", "-justify", "left", "-background", t.terminal_bg,
              "-foreground", t.terminal_fg, "-wraplength", std::to_string(width - 24)});

  // Row 2 holds the list and its scrollbar. The weights below make it the only row and column that
  // grow when the window is resized.
  tcl().call({"grid", v.note, "-row", "0", "-column", "0", "-columnspan", "2", "-sticky", "ew", "-padx", "6", "-pady", "6"});
  tcl().call({"grid", v.buttons, "-row", "1", "-column", "0", "-columnspan", "2", "-sticky", "w", "-pady", "2"});
  tcl().call({"grid", v.list, "-row", "2", "-column", "0", "-sticky", "nsew", "-padx", "4", "-pady", "4"});
  tcl().call({"grid", v.window + ".scroll", "-row", "2", "-column", "1", "-sticky", "ns", "-pady", "4"});
  tcl().call({"grid", v.status_label, "-row", "3", "-column", "0", "-columnspan", "2", "-sticky", "ew", "-padx", "4",
              "-pady", "4"});
  tcl().call({"grid", "columnconfigure", v.window, "0", "-weight", "1"});
  tcl().call({"grid", "rowconfigure", v.window, "2", "-weight", "1"});
  show_status("Save the network as read now, compare it with a snapshot file, or apply one.");
}

// This is reached from the Close button and from the window manager. carry_out_apply() also
// disables the button while results are pending.
void SnapshotsDialog::close() {
  if (carrying_out_) return;  // the apply ends first: its results are shown here
  ++opening_;  // a result still on its way is not shown
  if (tcl().call({"winfo", "exists", view_.window}) == "1") tcl().call({"destroy", view_.window});
}

// Both tests are needed. The counter alone would accept a window destroyed by other means, and
// existence alone would let an old result fill a reopened window.
bool SnapshotsDialog::still_open(unsigned long opening) {
  return opening == opening_ && tcl().call({"winfo", "exists", view_.window}) == "1";
}

// It does nothing once the label no longer exists.
void SnapshotsDialog::show_status(const std::string& text) {
  if (tcl().call({"winfo", "exists", view_.status_label}) == "1") {
    tcl().call({view_.status_label, "configure", "-text", text});
  }
}

void SnapshotsDialog::save_to(const std::string& path) {
  const std::vector<network::DeviceReading>& readings = readings_();
  // With no listed devices, the save stops before any question or file chooser result is used.
  if (readings.empty()) {
    show_status("No devices are listed; there is nothing to save.");
    return;
  }
  // Each device that is not online is named as "<device>: <state>", with "(<failure>)" added when
  // a failure text is present.
  std::vector<std::string> left_out;
  for (const network::DeviceReading& r : readings) {
    if (r.state != network::DeviceState::online) {
      left_out.push_back(device_shown(r.entry.name, r.entry.address) + ": " + network::state_text(r) +
                         (r.failure.empty() ? "" : " (" + r.failure + ")"));
    }
  }
  // When no device answered, the save stops without asking, and every device is listed in the
  // status.
  if (left_out.size() == readings.size()) {
    std::string all;
    for (const std::string& l : left_out) all += "\n" + l;
    show_status("No listed device has answered; nothing was saved." + all);
    return;
  }
  // When only some devices failed, the user chooses between a partial snapshot and none.
  if (!left_out.empty()) {
    std::string all;
    for (const std::string& l : left_out) all += "\n  " + l;
    const bool partial = host_.ask_ok_cancel(
        "Partial Snapshot", std::to_string(left_out.size()) + " listed device(s) did not answer:" + all +
                                "\n\nSave a snapshot of the others, without these?");
    if (!partial) {
      show_status("Nothing was saved: " + std::to_string(left_out.size()) + " listed device(s) did not answer.");
      return;
    }
  }
  snapshot::Snapshot snap;
  try {
    // If the snapshot cannot be taken, nothing is written, and the button is still enabled because
    // it has not yet been disabled.
    snap = snapshot::take(readings, {}, false, snapshot::utc_now());
  } catch (const std::exception& e) {
    show_status(std::string("Nothing was saved: a stream record cannot be saved: ") + e.what());
    return;
  }
  // Sender and receiver counts are summed over the snapshot's devices for the final message.
  std::size_t senders = 0, receivers = 0;
  for (const auto& d : snap.devices) {
    senders += d.senders.size();
    receivers += d.receivers.size();
  }
  std::string done = "Snapshot of " + std::to_string(snap.devices.size()) + " device(s) (" + std::to_string(senders) +
                     " senders, " + std::to_string(receivers) + " receivers) written to " + path;
  for (const std::string& l : left_out) done += "\nleft out: " + l;
  // The file text is built here, on the UI thread, so the background task only writes a prepared
  // string and never touches the readings.
  std::string text = snapshot::file_text(snap);
  show_status("Writing " + path + "...");
  // The Save button stays disabled until the write's result comes back, so two saves cannot
  // overlap.
  tcl().call({view_.save_button, "configure", "-state", "disabled"});
  const unsigned long opening = opening_;
  // Everything the task needs is captured by value, and the text is moved in, so the task does not
  // depend on the view's state.
  host_.runner().run("snapshot save", [this, path, text = std::move(text), done, opening](std::stop_token stop) {
    std::string message = done;
    try {
      snapshot::write_atomically(path, text);
      diag::info("Snapshots: " + done);
    } catch (const std::exception& e) {
      message = std::string("Nothing was saved: ") + e.what();
    }
    if (stop.stop_requested()) return;  // the window is going
    host_.ui().run([&] {
      // A result for a closed or reopened window is dropped. The new window already has its own
      // enabled button.
      if (!still_open(opening)) return;
      tcl().call({view_.save_button, "configure", "-state", "normal"});
      show_status(message);
    });
  });
}

void SnapshotsDialog::compare_with(const std::string& path) {
  // Any plan on show is cleared first, so the list that follows holds only the comparison.
  view_.apply.reset();
  view_.applied = false;
  show_status("Reading " + path + "...");
  tcl().call({view_.compare_button, "configure", "-state", "disabled"});
  const unsigned long opening = opening_;
  host_.runner().run("snapshot compare", [this, path, opening](std::stop_token stop) {
    std::optional<snapshot::Snapshot> snap;
    std::string failure;
    try {
      snap = snapshot::parse(read_file(path));
    } catch (const std::exception& e) {
      failure = path + ": " + e.what();
    }
    if (stop.stop_requested()) return;  // the window is going
    host_.ui().run([&] {
      if (!still_open(opening)) return;
      tcl().call({view_.compare_button, "configure", "-state", "normal"});
      // If the file cannot be read or parsed, the list is emptied. show_differences() returns
      // before setting a status because compared_file is empty, so the "Not compared" message
      // stays.
      if (!snap) {
        view_.differences.clear();
        view_.compared_file.clear();
        show_differences();
        show_status("Not compared: " + failure);
        return;
      }
      // With the devices as this window read them last.
      view_.differences = snapshot::compare(*snap, readings_());
      view_.compared_file = path;
      show_differences();
    });
  });
}

void SnapshotsDialog::show_differences() {
  View& v = view_;
  // The heading is reset because show_apply() renames it to "Plan" or "Result".
  tcl().call({v.list, "heading", "kind", "-text", "Difference"});
  // The root's children are passed as one list argument, which delete accepts, so every row is
  // removed in a single call.
  tcl().call({v.list, "delete", tcl().call({v.list, "children", ""})});
  std::size_t count = 0, devices = 0;
  for (const snapshot::DeviceDifferences& d : v.differences) {
    // Only devices with at least one difference are counted in the summary.
    devices += d.differences.empty() ? 0 : 1;
    for (const snapshot::Difference& x : d.differences) {
      const std::vector<std::string> row = difference_row(d, x);
      // The four cells are quoted as a Tcl list, so a cell containing spaces stays one value.
      tcl().call({v.list, "insert", "", "end", "-values", tcl().call({"list", row[0], row[1], row[2], row[3]}), "-tags",
                  kind_tag(x.kind)});
      ++count;
    }
  }
  // Without a compared file, the caller's status is left as it is.
  if (v.compared_file.empty()) return;
  if (count == 0) {
    show_status("The network matches the snapshot.");
  } else {
    // For example, three differences spread over two devices end with ": 3 difference(s) on 2
    // device(s)."
    show_status("The network differs from the snapshot " + v.compared_file + ": " + std::to_string(count) +
                " difference(s) on " + std::to_string(devices) + " device(s).");
  }
}

std::vector<std::string> SnapshotsDialog::apply_row(const snapshot::DeviceApply& device, const snapshot::ApplyStep& s,
                                                    bool carried_out) {
  // A settings step shows "settings" in the stream column. Any other step shows its item and
  // quoted label.
  std::string stream = s.item == "settings" ? "settings" : s.item + " \"" + s.label + "\"";
  if (!carried_out) return {device.device.shown(), snapshot::plan_word(s.plan), stream, s.note};
  // Once carried out, the row shows the result and its detail, falling back to the plan's note
  // when the detail is empty.
  return {device.device.shown(), s.result, stream, s.detail.empty() ? s.note : s.detail};
}

void SnapshotsDialog::set_buttons(const char* state) {
  // Only Save, Compare and Apply are switched here. Close is handled separately by
  // carry_out_apply(), and the prune checkbox is never disabled.
  for (const std::string* b : {&view_.save_button, &view_.compare_button, &view_.apply_button}) {
    tcl().call({*b, "configure", "-state", state});
  }
}

void SnapshotsDialog::apply_from(const std::string& path) {
  View& v = view_;
  // A second Apply is ignored while one is being read, planned or carried out. The Apply button is
  // disabled as well.
  if (v.applying) return;
  v.applying = true;
  v.applied = false;
  v.apply.reset();
  // The earlier comparison is dropped so the list can show the plan.
  v.differences.clear();
  v.compared_file.clear();
  v.applied_file = path;
  snapshot::ApplyChoice choice;
  choice.prune = tcl().call({"set", v.prune_variable}) == "1";
  choice.prune_name = "\"Remove extra streams\"";
  // The devices as the window lists them; the network itself is read again for the plan.
  DeviceList list;
  // The device entries are copied here, so the background task reads the network from its own list
  // and not from the window's readings.
  for (const network::DeviceReading& r : readings_()) list.push_back(r.entry);
  set_buttons("disabled");
  // With `apply` reset, this empties the list and titles the column "Plan".
  show_apply();
  show_status("Reading " + path + " and the network...");
  const unsigned long opening = opening_;
  host_.runner().run("snapshot apply plan", [this, path, choice, list = std::move(list), opening](std::stop_token stop) {
    std::optional<snapshot::ApplyPlan> plan;
    std::string failure;
    try {
      snapshot::Snapshot snap;
      try {
        // Read and check failures are turned into a UsageError that names the path. Other
        // exceptions reach the outer catch with their own text.
        snap = snapshot::read_checked(read_file(path), path);
      } catch (const snapshot::SnapshotError& e) {
        throw device_ops::UsageError(path + ": " + e.what());
      }
      const std::vector<std::string> missing = snapshot::unlisted_devices(list, snap, {});
      // A snapshot naming a device the list does not hold stops the apply before the network is
      // read. With two such devices, "a" and "b", the message ends "devices that the device list
      // does not hold: 'a', 'b'".
      if (!missing.empty()) {
        std::string all;
        for (const std::string& m : missing) all += (all.empty() ? "'" : ", '") + m + "'";
        throw device_ops::UsageError("the snapshot names " +
                                     std::string(missing.size() == 1 ? "a device" : "devices") +
                                     " that the device list does not hold: " + all);
      }
      // The network is read again here so the plan is made against its current state.
      std::vector<network::DeviceReading> rows = network::read_once(list, orvo_module::default_http_port);
      std::set<std::string> with_settings;
      for (const auto& d : snap.devices) {
        if (d.settings) with_settings.insert(d.name);
      }
      std::vector<std::optional<snapshot::Json>> settings;
      std::vector<std::string> unread;
      // Device settings are read only when at least one snapshot device carries settings. Anything
      // that could not be read is only logged.
      if (!with_settings.empty()) {
        settings = snapshot::read_settings(rows, with_settings, orvo_module::default_http_port, unread);
      }
      for (const std::string& u : unread) diag::info("Snapshots: apply: " + u);
      plan = snapshot::plan_apply(std::move(snap), std::move(rows), settings, choice);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (stop.stop_requested()) return;  // the window is going
    host_.ui().run([&] {
      if (!still_open(opening)) return;
      // On any failure, the buttons come back, the list is cleared and the reason is shown.
      // Nothing has been sent at this point.
      if (!plan) {
        view_.applying = false;
        set_buttons("normal");
        show_apply();
        show_status("Not applied: " + failure + "; nothing was sent.");
        return;
      }
      view_.apply = std::move(plan);
      show_apply();
      const std::size_t changes = view_.apply->changes();
      // A plan with no changes ends here without a question. skipped_any() selects the message for
      // a plan where some devices were skipped.
      if (changes == 0) {
        view_.applying = false;
        set_buttons("normal");
        show_status(view_.apply->skipped_any() ? "Nothing to do on the devices that can be worked on; nothing was sent."
                                               : "Nothing to do: the network matches the snapshot.");
        return;
      }
      show_status("The plan: " + std::to_string(changes) + " change(s) on " +
                  std::to_string(view_.apply->devices.size()) + " device(s).");
      // Asked once this work has ended, from the window's own loop.
      host_.ui().after(std::chrono::milliseconds(0), [this, opening, alive = std::weak_ptr<int>(alive_)] {
        // These are checked again because the window may have closed or reopened, or the plan may
        // have been cleared, before this call ran.
        if (alive.expired() || !still_open(opening) || !view_.apply) return;
        const std::size_t n = view_.apply->changes();
        const bool ok = host_.ask_ok_cancel(
            "Apply Snapshot", "Apply this plan (" + std::to_string(n) + " change(s) on " +
                                  std::to_string(view_.apply->devices.size()) + " device(s)) from " +
                                  view_.applied_file + "?");
        // The question waits for the user, so the window is checked again once it is answered.
        if (!still_open(opening)) return;
        if (!ok) {
          view_.applying = false;
          set_buttons("normal");
          show_status("Not applied; nothing was sent.");
          return;
        }
        carry_out_apply(opening);
      });
    });
  });
}

void SnapshotsDialog::carry_out_apply(unsigned long opening) {
  View& v = view_;
  // While carrying_out_ is set and Close is disabled, close() refuses, so the results always have
  // a window to be shown in.
  carrying_out_ = true;
  tcl().call({v.close_button, "configure", "-state", "disabled"});
  show_status("Applying " + v.applied_file + "...");
  // The plan is copied into the task, and `mutable` lets carry_out() record each step's result in
  // that copy.
  host_.runner().run("snapshot apply", [this, plan = *v.apply, opening](std::stop_token stop) mutable {
    snapshot::carry_out(plan, orvo_module::default_http_port, stop);
    for (const snapshot::DeviceApply& w : plan.devices) {
      diag::info("Snapshots: apply: " + w.device.shown() + ": " + snapshot::result_summary(w));
    }
    if (stop.stop_requested()) return;  // the window is going
    host_.ui().run([&] {
      // The flag is cleared and the reread requested before the still_open() check, so both happen
      // even when the result itself is dropped.
      carrying_out_ = false;
      if (reread_) reread_();
      if (!still_open(opening)) return;
      // The copy, now holding the results, replaces the plan, and `applied` makes show_apply()
      // list results instead of plan words.
      view_.apply = std::move(plan);
      view_.applying = false;
      view_.applied = true;
      set_buttons("normal");
      tcl().call({view_.close_button, "configure", "-state", "normal"});
      show_apply();
      std::string text = view_.apply->failed() ? "Applied in part:" : "Applied:";
      for (const snapshot::DeviceApply& w : view_.apply->devices) {
        text += "\n" + w.device.shown() + ": " + snapshot::result_summary(w);
      }
      show_status(text);
      // The colour is set after show_apply(), which resets it to the normal foreground. Doing it
      // the other way round would lose the warning colour.
      tcl().call({view_.status_label, "configure", "-foreground",
                  view_.apply->failed() ? host_.theme().warning_fg : host_.theme().terminal_fg});
    });
  });
}

void SnapshotsDialog::show_apply() {
  View& v = view_;
  tcl().call({v.list, "delete", tcl().call({v.list, "children", ""})});
  // The status colour is reset here so that a warning from an earlier apply does not carry over.
  // Without a plan, the list stays empty.
  tcl().call({v.list, "heading", "kind", "-text", v.applied ? "Result" : "Plan"});
  tcl().call({v.status_label, "configure", "-foreground", host_.theme().terminal_fg});
  if (!v.apply) return;
  for (const snapshot::DeviceApply& w : v.apply->devices) {
    std::vector<std::vector<std::string>> rows;
    // A device refused before any step gets a single "skip" row with the reason. A device with no
    // steps in either phase gets an "unchanged" row.
    if (w.refusal_before) {
      rows.push_back({w.device.shown(), "skip", "", *w.refusal_before});
    } else if (w.first.empty() && w.second.empty()) {
      rows.push_back({w.device.shown(), "unchanged", "", "as in the snapshot"});
    }
    // The steps of `first` are listed before those of `second`, in plan order, and each row is
    // tagged by its plan word or result.
    for (const auto* phase : {&w.first, &w.second}) {
      for (const snapshot::ApplyStep& s : *phase) rows.push_back(apply_row(w, s, v.applied));
    }
    for (const auto& row : rows) {
      tcl().call({v.list, "insert", "", "end", "-values", tcl().call({"list", row[0], row[1], row[2], row[3]}), "-tags",
                  row_tag(row[1])});
    }
  }
}
