// "Repair..." of the Network window's Routes tab.
#include "network/repair_dialog.h"

#include <algorithm>
#include <memory>
#include <stop_token>

#include "api/http_session.h"
#include "app/background_runner.h"
#include "app/tk/interp.h"
#include "app/tk/ui_thread.h"
#include "base/diag_log.h"

namespace {

// The three tables run in parallel, indexed together by the loop in open: column id, heading text
// and smallest width in pixels. Their order must match the "-columns" list given to the treeview
// and the five values each row carries.
const char* const kColumnIds[] = {"device", "receiver", "ports", "source", "how"};
const char* const kHeadings[] = {"Receiving device", "Receiver", "Ports", "Will take", "How / result"};
const int kWidths[] = {130, 130, 60, 200, 380};

// Tree item ids for plan steps are "s0", "s1" and so on, while left-alone rows use "l0", "l1", so
// the two never clash. show_row finds its row again by this same id.
std::string step_id(std::size_t i) { return "s" + std::to_string(i); }

}  // namespace

RepairDialog::RepairDialog(WindowHost& host) : host_(host) {}

// Labels build up in known_ across calls, so plan_repair in open can name a sender seen in an
// earlier round that has since disappeared.
void RepairDialog::saw(const std::vector<network::DeviceReading>& readings) {
  network::remember_sender_labels(readings, known_);
}

void RepairDialog::open(const std::string& parent, std::vector<network::DeviceReading> readings,
                        const std::vector<network::Route>& routes, std::function<void()> finished) {
  View& v = view_;
  const Theme& t = host_.theme();
  if (v.running) {
    // One repair at a time: the dialog that runs stays.
    tcl().call({"raise", v.window});
    return;
  }
  // An idle dialog that is already open is destroyed and built again, so the fixed widget paths in
  // View can be reused.
  if (tcl().call({"winfo", "exists", v.window}) == "1") tcl().call({"destroy", v.window});
  // A new serial makes any UI callback still queued from an earlier dialog's repair see a mismatch
  // and drop its result.
  ++v.serial;
  v.readings = std::move(readings);
  v.plan = network::plan_repair(v.readings, routes, known_);
  // There is one empty slot per step; show_row and show_summary treat an empty slot as "no result
  // yet".
  v.results.assign(v.plan.steps.size(), std::nullopt);
  v.done = false;
  finished_ = std::move(finished);

  const std::string& w = v.window;
  tcl().call({"toplevel", w, "-background", t.window_bg});
  tcl().call({"wm", "title", w, "Repair Routes"});
  tcl().call({"wm", "transient", w, parent});
  tcl().call({"wm", "protocol", w, "WM_DELETE_WINDOW", tcl().callback([this] { close(); }, "Repair close")});
  std::string heading;
  if (v.plan.empty()) {
    heading = "No route has lost its sender: there is nothing to repair.";
  } else {
    // For example, 3 steps and 2 left alone give "3 routes whose sender is gone ... again; 2 left
    // alone. Nothing is sent until you press Repair."
    heading = std::to_string(v.plan.steps.size()) + (v.plan.steps.size() == 1 ? " route" : " routes") +
              " whose sender is gone can take the sender of the same label and channel count again; " +
              std::to_string(v.plan.left_alone.size()) + " left alone. Nothing is sent until you press Repair.";
  }
  tcl().call({"label", v.heading, "-text", heading, "-anchor", "w", "-justify", "left", "-wraplength", "820",
              "-background", t.label_bg, "-foreground", t.label_fg});
  tcl().call({"ttk::treeview", v.plan_tree, "-style", "Network.Treeview", "-show", "headings", "-selectmode", "browse",
              "-height", "10", "-columns", "device receiver ports source how", "-yscrollcommand", w + ".scroll set"});
  for (int i = 0; i < 5; ++i) {
    tcl().call({v.plan_tree, "heading", kColumnIds[i], "-text", kHeadings[i], "-anchor", "w"});
    // Wide enough for its heading in the heading font, so no heading is cut.
    const int heading = std::stoi(tcl().call({"font", "measure", "TkHeadingFont", kHeadings[i]}));
    // The width is the larger of the table width and the measured heading plus 14 px. For example,
    // "Ports" has 60 px in the table; a 52 px measure gives max(60, 66) = 66. Only the last column
    // stretches with the window.
    tcl().call({v.plan_tree, "column", kColumnIds[i], "-width", std::to_string(std::max(kWidths[i], heading + 14)),
                "-minwidth", "50", "-anchor", "w", "-stretch", i == 4 ? "1" : "0"});
  }
  tcl().call({"scrollbar", w + ".scroll", "-orient", "vertical", "-command", v.plan_tree + " yview"});
  tcl().call({v.plan_tree, "tag", "configure", "left", "-foreground", t.attention_fg});
  tcl().call({v.plan_tree, "tag", "configure", "failed", "-foreground", t.warning_fg});
  for (std::size_t i = 0; i < v.plan.steps.size(); ++i) {
    tcl().call({v.plan_tree, "insert", "", "end", "-id", step_id(i)});
    show_row(i);
  }
  for (std::size_t i = 0; i < v.plan.left_alone.size(); ++i) {
    const network::LeftAlone& l = v.plan.left_alone[i];
    // Left-alone rows are inserted once and never rewritten by show_row; the "left" tag gives them
    // the attention colour. readings.at throws if receiving_device is out of range.
    tcl().call({v.plan_tree, "insert", "", "end", "-id", "l" + std::to_string(i), "-tags", "left", "-values",
                tcl().call({"list", v.readings.at(l.receiving_device).entry.name, l.receiver_label, l.ports,
                            "nothing", "Left alone: " + l.reason})});
  }
  // The whole row's text in the status line, where a column is too narrow for it.
  tcl().call({"bind", v.plan_tree, "<<TreeviewSelect>>", tcl().callback([this] {
                // With browse selection the result holds at most one id; an empty or many-item
                // result leaves the status line as it was.
                const std::string item = tcl().call({view_.plan_tree, "selection"});
                if (item.empty() || item.find(' ') != std::string::npos) return;
                const std::string values = tcl().call({view_.plan_tree, "item", item, "-values"});
                std::string line;
                // Joins the five column values with two spaces between them.
                for (int c = 0; c < 5; ++c) line += (c ? "  " : "") + tcl().call({"lindex", values, std::to_string(c)});
                tcl().call({view_.status_label, "configure", "-text", line});
              }, "Repair row selected")});
  tcl().call({"label", v.status_label, "-text", "", "-anchor", "w", "-justify", "left", "-wraplength", "820",
              "-background", t.terminal_bg, "-foreground", t.terminal_fg});
  const std::string buttons = w + ".buttons";
  tcl().call({"frame", buttons, "-background", t.window_bg});
  tcl().call({"button", v.repair_button, "-text", "Repair", "-borderwidth", "0", "-background", t.button_bg,
              "-foreground", t.button_fg, "-highlightbackground", t.button_highlight, "-padx", "10", "-command",
              tcl().callback([this] { repair(); }, "Repair")});
  tcl().call({"button", v.close_button, "-text", "Cancel", "-borderwidth", "0", "-background", t.button_bg,
              "-foreground", t.button_fg, "-highlightbackground", t.button_highlight, "-padx", "10", "-command",
              tcl().callback([this] { close(); }, "Repair Cancel")});
  // With no step there is nothing to start, so Repair is disabled and Cancel reads "Close".
  if (v.plan.steps.empty()) {
    tcl().call({v.repair_button, "configure", "-state", "disabled"});
    tcl().call({v.close_button, "configure", "-text", "Close"});
  }
  tcl().call({"pack", v.close_button, "-side", "right", "-padx", "4"});
  tcl().call({"pack", v.repair_button, "-side", "right", "-padx", "4"});

  tcl().call({"grid", v.heading, "-row", "0", "-column", "0", "-columnspan", "2", "-sticky", "ew", "-padx", "6",
              "-pady", "6"});
  tcl().call({"grid", v.plan_tree, "-row", "1", "-column", "0", "-sticky", "nsew", "-padx", "6"});
  tcl().call({"grid", w + ".scroll", "-row", "1", "-column", "1", "-sticky", "ns"});
  tcl().call({"grid", v.status_label, "-row", "2", "-column", "0", "-columnspan", "2", "-sticky", "ew", "-padx", "6",
              "-pady", "4"});
  tcl().call({"grid", buttons, "-row", "3", "-column", "0", "-columnspan", "2", "-sticky", "e", "-padx", "6", "-pady",
              "6"});
  tcl().call({"grid", "columnconfigure", w, "0", "-weight", "1"});
  tcl().call({"grid", "rowconfigure", w, "1", "-weight", "1"});

  // Inside the screen, whatever its size: at most the screen less a margin, over the
  // window it belongs to where that fits.
  const int screen_w = std::stoi(tcl().call({"winfo", "screenwidth", w}));
  const int screen_h = std::stoi(tcl().call({"winfo", "screenheight", w}));
  // For example, a 1280×1024 screen gives 960×420, and an 800×400 screen gives 760×320.
  const int width = std::min(960, screen_w - 40);
  const int height = std::min(420, screen_h - 80);
  int x = std::stoi(tcl().call({"winfo", "rootx", parent})) + 20;
  int y = std::stoi(tcl().call({"winfo", "rooty", parent})) + 40;
  // max(0, …) keeps clamp's bounds in order when the window is larger than the screen. The y bound
  // keeps a further 40 px clear at the bottom.
  x = std::clamp(x, 0, std::max(0, screen_w - width));
  y = std::clamp(y, 0, std::max(0, screen_h - height - 40));
  tcl().call({"wm", "geometry", w, std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x) +
                                       "+" + std::to_string(y)});
  tcl().call({"wm", "minsize", w, "480", "240"});
  tcl().call({"raise", w});
}

// A known result replaces the planned "how" with "Repaired:" or "Failed:", its detail and any lost
// receiver, and a failure gets the "failed" tag. While running, steps without a result read
// "Waiting: …". An empty tag clears an earlier "failed".
void RepairDialog::show_row(std::size_t i) {
  View& v = view_;
  const network::RepairStep& s = v.plan.steps.at(i);
  std::string how = network::repair_way_text(s.way);
  std::string tag;
  if (v.results[i]) {
    const network::RepairResult& r = *v.results[i];
    how = (r.repaired ? "Repaired: " : "Failed: ") + r.detail;
    if (!r.lost.empty()) how += ". LOST: " + r.lost;
    if (!r.repaired) tag = "failed";
  } else if (v.running) {
    how = "Waiting: " + how;
  }
  const network::DeviceReading& sending = v.readings.at(s.sending_device);
  tcl().call({v.plan_tree, "item", step_id(i), "-tags", tag, "-values",
              tcl().call({"list", v.readings.at(s.receiving_device).entry.name, s.receiver_label, s.ports,
                          sending.entry.name + ": " + s.sender_label, how})});
}

void RepairDialog::show_summary() {
  View& v = view_;
  // Only filled slots count. A result with a non-empty lost text is counted as lost whether it
  // repaired or failed, and any failure turns the status line the warning colour.
  std::size_t repaired = 0, failed = 0, lost = 0;
  for (const auto& r : v.results) {
    if (!r) continue;
    (r->repaired ? repaired : failed) += 1;
    lost += r->lost.empty() ? 0 : 1;
  }
  std::string text = std::to_string(repaired) + " repaired, " + std::to_string(failed) + " failed, " +
                     std::to_string(v.plan.left_alone.size()) + " left alone";
  if (lost) text += "; " + std::to_string(lost) + " receiver" + (lost == 1 ? " was" : "s were") + " lost: see its row";
  tcl().call({v.status_label, "configure", "-text", text, "-foreground",
              failed ? host_.theme().warning_fg : host_.theme().terminal_fg});
}

void RepairDialog::repair() {
  View& v = view_;
  // Ignores a second press, an empty plan and a plan already carried out; done stays set until
  // open builds the dialog again.
  if (v.running || v.done || v.plan.steps.empty()) return;
  v.running = true;
  tcl().call({v.repair_button, "configure", "-state", "disabled"});
  tcl().call({v.close_button, "configure", "-state", "disabled"});
  tcl().call({v.status_label, "configure", "-text", "Repairing...", "-foreground", host_.theme().terminal_fg});
  // Redraws every row so that each one shows "Waiting:" now that running is set.
  for (std::size_t i = 0; i < v.plan.steps.size(); ++i) show_row(i);
  const unsigned long serial = v.serial;
  // Steps and device entries are copied for the background task so it does not read view_;
  // entries[i] is always the receiving device of steps[i].
  std::vector<network::RepairStep> steps = v.plan.steps;
  std::vector<DeviceEntry> entries;
  for (const auto& s : steps) entries.push_back(v.readings.at(s.receiving_device).entry);
  host_.runner().run("repair routes", [this, serial, steps = std::move(steps),
                                       entries = std::move(entries)](std::stop_token stop) {
    // Steps run one after another on this one HTTP session.
    orvo_module::HttpSession http(orvo_module::timed_request);
    for (std::size_t i = 0; i < steps.size(); ++i) {
      if (stop.stop_requested()) return;  // the window is going
      network::RepairResult result = network::carry_out_repair(steps[i], entries[i], http);
      diag::info("Repair...: " + steps[i].receiver_label + " on " + entries[i].name + ": " + result.detail);
      host_.ui().run([&] {
        // A result is stored and shown only if the dialog that started the repair is still the
        // current one and its window exists; otherwise it only reaches the diagnostic log.
        if (serial != view_.serial || tcl().call({"winfo", "exists", view_.window}) != "1") return;
        view_.results[i] = std::move(result);
        show_row(i);
      });
    }
    if (stop.stop_requested()) return;
    // The end is marked and finished_ called even if the window has gone; only the summary and the
    // Close button need the window.
    host_.ui().run([&] {
      if (serial != view_.serial) return;
      view_.running = false;
      view_.done = true;
      if (tcl().call({"winfo", "exists", view_.window}) == "1") {
        show_summary();
        tcl().call({view_.close_button, "configure", "-state", "normal", "-text", "Close"});
      }
      if (finished_) finished_();
    });
  });
}

void RepairDialog::close() {
  View& v = view_;
  if (v.running) return;  // the repair ends first: its results are shown here
  if (tcl().call({"winfo", "exists", v.window}) == "1") tcl().call({"destroy", v.window});
}
