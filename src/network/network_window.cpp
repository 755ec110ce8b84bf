// The "Network" window: the Devices table and the Routes list, filled from the window's
// own reader of every listed device, and the "Network" button of the status bar that
// opens it.
#include "network/network_window.h"

#include <algorithm>
#include <array>
#include <iterator>

#include "app/tk/interp.h"
#include "app/tk/ui_thread.h"
#include "base/diag_log.h"
#include "network/find_devices.h"
#include "network/repair_dialog.h"
#include "network/snapshots_dialog.h"
#include "client/event_log.h"
#include "client/route_monitoring.h"

namespace {

using network_view::kDeviceColumns;
using network_view::kRouteColumns;

// Ids follow the order of network_view::kDeviceHeadings and of the indices network_view::name,
// address, state and clock used below. The widths are starting widths that open widens to fit each
// heading.
const char* const kDeviceColumnIds[kDeviceColumns] = {"name",   "address", "state",     "type",  "clock",
                                                      "domain", "senders", "receivers", "age"};
const char* const kDeviceWidths[kDeviceColumns] = {"110", "90", "130", "110", "200", "55", "60", "70", "80"};
// Route ids follow kRouteHeadings. network_view::source marks the one column that takes spare
// width.
const char* const kRouteColumnIds[kRouteColumns] = {"device", "receiver", "ports", "source", "state"};
const char* const kRouteWidths[kRouteColumns] = {"140", "140", "110", "260", "170"};
// The events table's four columns match the four cells of network::Event::cells(), the third being
// the device text.
const char* const kEventColumnIds[4] = {"time", "kind", "device", "what"};
const char* const kEventHeadings[4] = {"Time (UTC)", "Kind", "Device", "What"};
const char* const kEventWidths[4] = {"215", "150", "190", "420"};
// The filters' no-filter choices: show_events treats them like an empty filter.
const char* const kAllDevices = "All devices";
const char* const kAllKinds = "All kinds";

// Joins count words with single spaces into a Tcl list for -columns: {"name", "address"} gives
// "name address". The ids hold no spaces, so each stays one list element.
std::string joined(const char* const* words, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += (i ? " " : "") + std::string(words[i]);
  return text;
}

}  // namespace

// The announcements callback goes both to this window and to Find Devices. The snapshots dialog
// reads view_.readings through its first lambda, so it sees the latest readings. Its second lambda
// starts a read after an apply and sets last_round, so tick does not start another round at once.
NetworkWindow::NetworkWindow(WindowHost& host, const Waits& waits,
                             std::function<orvo_module::SapListener*()> announcements)
    : host_(host),
      waits_(waits),
      announcements_(announcements),
      find_devices_(std::make_unique<FindDevicesDialog>(host, std::move(announcements))),
      repair_dialog_(std::make_unique<RepairDialog>(host)),
      snapshots_(std::make_unique<SnapshotsDialog>(host, view_.window,
                                                   [this]() -> const std::vector<network::DeviceReading>& {
                                                     return view_.readings;
                                                   },
                                                   [this] {
                                                     // After an apply: the network read at once.
                                                     if (!view_.reader) return;
                                                     view_.reader->read_all();
                                                     view_.last_round = network::Clock::now();
                                                   })) {}

// Stopping the reader joins its workers; the scan's thread is joined by its dialog.
NetworkWindow::~NetworkWindow() {
  if (view_.reader) view_.reader->stop();
}

// Column 12's weight takes the bar's spare width, which holds the button in column 13 at the right
// end.
void NetworkWindow::build_button(const std::string& status_frame) {
  const Theme& t = host_.theme();
  // The status bar's spare width goes to an empty column left of the button, so the
  // button keeps to the bar's right end.
  tcl().call({"button", view_.button, "-text", "Network", "-font", "TkDefaultFont 10", "-background",
              t.button_bg, "-foreground", t.button_fg, "-highlightbackground", t.button_highlight, "-borderwidth",
              "0", "-padx", "6", "-command", tcl().callback([this] { open(); }, "network_button")});
  tcl().call({"grid", "columnconfigure", status_frame, "12", "-weight", "1"});
  tcl().call({"grid", view_.button, "-row", "1", "-column", "13", "-sticky", "nse", "-padx", "1",
              "-pady", "1"});
}

// When the window exists, this only restores and raises it. Otherwise it builds four pages
// (Devices, Routes, Routing Grid, Events), resets all per-window state, creates a fresh reader for
// the listed devices and starts the poll timer.
void NetworkWindow::open() {
  View& n = view_;
  if (tcl().call({"winfo", "exists", n.window}) == "1") {
    tcl().call({"wm", "deiconify", n.window});
    tcl().call({"raise", n.window});
    return;
  }
  const Theme& t = host_.theme();
  tcl().call({"toplevel", n.window, "-background", t.window_bg});
  tcl().call({"wm", "title", n.window, "Network"});
  // Wide enough for long states and clock masters, but never wider than the screen.
  const int screen_width = std::stoi(tcl().call({"winfo", "screenwidth", n.window}));
  // The width is the screen less 24 pixels, held between 560 and 1200. A 1920-pixel screen gives
  // 1200x560, a 1024-pixel one 1000x560, and a 560-pixel one 560x560.
  tcl().call({"wm", "geometry", n.window, std::to_string(std::clamp(screen_width - 24, 560, 1200)) + "x560"});
  tcl().call({"wm", "minsize", n.window, "560", "320"});
  tcl().call({"wm", "protocol", n.window, "WM_DELETE_WINDOW",
              tcl().callback([this] { close(); }, "network close")});

  // Tools.
  tcl().call({"frame", n.tools_frame, "-background", t.window_bg, "-borderwidth", "0"});
  tcl().call({"button", n.find_button, "-text", "Find Devices...", "-borderwidth", "0", "-background", t.button_bg,
              "-foreground", t.button_fg, "-highlightbackground", t.button_highlight, "-padx", "8", "-command",
              tcl().callback([this] { find_devices_->open(); }, "Find Devices...")});
  tcl().call({"pack", n.find_button, "-side", "left", "-padx", "4", "-pady", "4"});
  tcl().call({"button", n.monitor_button, "-text", "Monitor", "-borderwidth", "0", "-background", t.button_bg,
              "-foreground", t.button_fg, "-highlightbackground", t.button_highlight, "-padx", "8", "-command",
              tcl().callback([this] { monitor_selected_sender(); }, "network Monitor")});
  tcl().call({"pack", n.monitor_button, "-side", "left", "-padx", "4", "-pady", "4"});
  tcl().call({"button", n.snapshots_button, "-text", "Snapshots...", "-borderwidth", "0", "-background", t.button_bg,
              "-foreground", t.button_fg, "-highlightbackground", t.button_highlight, "-padx", "8", "-command",
              tcl().callback([this] { snapshots_->open(); }, "Snapshots...")});
  tcl().call({"pack", n.snapshots_button, "-side", "left", "-padx", "4", "-pady", "4"});
  tcl().call({"grid", n.tools_frame, "-row", "0", "-column", "0", "-sticky", "ew"});

  // Styles of the lists, in the window's colours.
  tcl().call({"ttk::style", "configure", "Network.Treeview", "-background", t.entry_bg, "-fieldbackground",
              t.entry_bg, "-foreground", t.entry_fg, "-borderwidth", "0"});
  // Selected rows take the theme's selection colour instead of the ttk default.
  tcl().call({"ttk::style", "map", "Network.Treeview", "-background", "selected " + t.list_selection});
  tcl().call({"ttk::style", "configure", "Network.Treeview.Heading", "-background", t.button_bg, "-foreground",
              t.button_fg, "-relief", "flat"});
  tcl().call({"ttk::notebook", n.notebook});
  tcl().call({"grid", n.notebook, "-row", "1", "-column", "0", "-sticky", "nsew", "-padx", "4"});
  tcl().call({"label", n.status_label, "-text", "", "-anchor", "w", "-background", t.terminal_bg, "-foreground",
              t.terminal_fg});
  tcl().call({"grid", n.status_label, "-row", "2", "-column", "0", "-sticky", "ew", "-padx", "4", "-pady", "4"});
  tcl().call({"grid", "columnconfigure", n.window, "0", "-weight", "1"});
  tcl().call({"grid", "rowconfigure", n.window, "1", "-weight", "1"});

  // Devices.
  tcl().call({"frame", n.devices_frame, "-background", t.label_bg});
  // Browse mode allows one selected row. The handlers below still skip a selection holding a
  // space, which would list several ids.
  tcl().call({"ttk::treeview", n.devices_tree, "-style", "Network.Treeview", "-show", "headings", "-selectmode",
              "browse", "-columns", joined(kDeviceColumnIds, kDeviceColumns), "-yscrollcommand",
              n.devices_frame + ".scroll set"});
  for (int i = 0; i < kDeviceColumns; ++i) {
    tcl().call({n.devices_tree, "heading", kDeviceColumnIds[i], "-text", network_view::kDeviceHeadings[i], "-anchor",
                "w", "-command",
                tcl().callback([this, i] { sort_devices(i); }, std::string("sort ") + kDeviceColumnIds[i])});
    // Wide enough for its heading in the theme's heading font, so no heading is cut.
    const int heading = std::stoi(tcl().call({"font", "measure", "TkHeadingFont", network_view::kDeviceHeadings[i]}));
    // A heading measuring 100 pixels gives max(110, 114) = 114 for the name column. Only state and
    // clock stretch.
    const std::string width = std::to_string(std::max(std::stoi(kDeviceWidths[i]), heading + 14));
    tcl().call({n.devices_tree, "column", kDeviceColumnIds[i], "-width", width, "-minwidth", "40",
                "-anchor", "w", "-stretch", i == network_view::state || i == network_view::clock ? "1" : "0"});
  }
  tcl().call({"scrollbar", n.devices_frame + ".scroll", "-orient", "vertical", "-command", n.devices_tree + " yview"});
  tcl().call({"grid", n.devices_tree, "-row", "0", "-column", "0", "-sticky", "nsew"});
  tcl().call({"grid", n.devices_frame + ".scroll", "-row", "0", "-column", "1", "-sticky", "ns"});
  tcl().call({"grid", "columnconfigure", n.devices_frame, "0", "-weight", "1"});
  tcl().call({"grid", "rowconfigure", n.devices_frame, "0", "-weight", "1"});
  // The selected row's state and clock in full in the status line, where a column may
  // be too narrow for a long problem text or a master's identity.
  tcl().call({"bind", n.devices_tree, "<<TreeviewSelect>>",
              tcl().callback([this] { show_selected_device_detail(); }, "network device selected")});
  // A double-click on a row chooses that device, as its button in the device bar does.
  tcl().call({"bind", n.devices_tree, "<Double-1>",
              tcl().callback(tk::Handler([this](const tk::Words& args) {
                               // The binding appends " %x %y", so args 0 and 1 are the pointer's
                               // coordinates. identify returns the row under them, or empty over
                               // the heading or blank space.
                               const std::string item = tcl().call({view_.devices_tree, "identify", "item",
                                                                    args.at(0), args.at(1)});
                               if (!item.empty()) choose_device(item);
                               return std::string();
                             }),
                             "network device chosen") +
                  " %x %y"});
  tcl().call({"bind", n.devices_tree, "<Return>",
              tcl().callback([this] {
                // Return acts on the focused row, which the keyboard moves.
                const std::string item = tcl().call({view_.devices_tree, "focus"});
                if (!item.empty()) choose_device(item);
              }, "network device chosen")});
  tcl().call({n.notebook, "add", n.devices_frame, "-text", "Devices"});

  // Routes.
  tcl().call({"frame", n.routes_frame, "-background", t.label_bg});
  tcl().call({"label", n.routes_frame + ".filter_label", "-text", "Filter:", "-background", t.label_bg, "-foreground",
              t.label_fg});
  tcl().call({"entry", n.routes_filter_field, "-borderwidth", "0", "-background", t.entry_bg, "-foreground",
              t.entry_fg, "-insertbackground", t.entry_fg, "-width", "30"});
  // Unchecked each time the window is built.
  tcl().set_var(n.broken_only, "0");
  // One callback serves the checkbutton and every key release in the filter field, so typing
  // refilters at once.
  const std::string refilter = tcl().callback([this] { show_routes(); }, "routes filter");
  tcl().call({"checkbutton", n.broken_only_check, "-text", "Broken only", "-variable", n.broken_only, "-background",
              t.checkbox_bg, "-foreground", t.checkbox_fg, "-activebackground", t.checkbox_activebg,
              "-activeforeground", t.checkbox_activefg, "-selectcolor", t.checkbox_select, "-highlightthickness", "0",
              "-command", refilter});
  tcl().call({"bind", n.routes_filter_field, "<KeyRelease>", refilter});
  tcl().call({"ttk::treeview", n.routes_tree, "-style", "Network.Treeview", "-show", "headings", "-selectmode",
              "browse", "-columns", joined(kRouteColumnIds, kRouteColumns), "-yscrollcommand",
              n.routes_frame + ".scroll set"});
  for (int i = 0; i < kRouteColumns; ++i) {
    tcl().call({n.routes_tree, "heading", kRouteColumnIds[i], "-text", network_view::kRouteHeadings[i], "-anchor",
                "w"});
    tcl().call({n.routes_tree, "column", kRouteColumnIds[i], "-width", kRouteWidths[i], "-minwidth", "40", "-anchor",
                "w", "-stretch", i == network_view::source ? "1" : "0"});
  }
  tcl().call({"scrollbar", n.routes_frame + ".scroll", "-orient", "vertical", "-command", n.routes_tree + " yview"});
  // The chosen route is what "Monitor" acts on here.
  tcl().call({"bind", n.routes_tree, "<<TreeviewSelect>>",
              tcl().callback([this] { route_selected(); }, "network route selected")});
  tcl().call({"grid", n.routes_frame + ".filter_label", "-row", "0", "-column", "0", "-sticky", "w", "-padx", "4",
              "-pady", "4"});
  tcl().call({"grid", n.routes_filter_field, "-row", "0", "-column", "1", "-sticky", "w", "-pady", "4"});
  tcl().call({"grid", n.broken_only_check, "-row", "0", "-column", "2", "-sticky", "w", "-padx", "8"});
  tcl().call({"button", n.repair_button, "-text", "Repair...", "-borderwidth", "0", "-background", t.button_bg,
              "-foreground", t.button_fg, "-highlightbackground", t.button_highlight, "-padx", "8", "-command",
              tcl().callback([this] { open_repair_dialog(); }, "Repair...")});
  tcl().call({"grid", n.repair_button, "-row", "0", "-column", "3", "-sticky", "e", "-padx", "4"});
  tcl().call({"grid", n.routes_tree, "-row", "1", "-column", "0", "-columnspan", "4", "-sticky", "nsew"});
  tcl().call({"grid", n.routes_frame + ".scroll", "-row", "1", "-column", "4", "-sticky", "ns"});
  tcl().call({"grid", "columnconfigure", n.routes_frame, "3", "-weight", "1"});
  tcl().call({"grid", "rowconfigure", n.routes_frame, "1", "-weight", "1"});
  tcl().call({n.notebook, "add", n.routes_frame, "-text", "Routes"});

  build_grid();
  tcl().call({n.notebook, "add", n.grid_frame, "-text", "Routing Grid"});

  // Events.
  tcl().call({"frame", n.events_frame, "-background", t.label_bg});
  const std::string refilter_events = tcl().callback([this] { show_events(); }, "events filter");
  tcl().set_var(n.events_device, kAllDevices);
  tcl().set_var(n.events_kind, kAllKinds);
  // The kind box is read-only and lists the no-filter choice and every kind of
  // network::event_kinds. The device box is editable, and show_events fills its values.
  tk::Words kinds{"list", kAllKinds};
  for (const std::string& k : network::event_kinds()) kinds.push_back(k);
  tcl().call({"ttk::combobox", n.events_device_filter, "-textvariable", n.events_device, "-width", "24", "-values",
              tcl().call({"list", kAllDevices})});
  tcl().call({"ttk::combobox", n.events_kind_filter, "-textvariable", n.events_kind, "-width", "22", "-state",
              "readonly", "-values", tcl().call(kinds)});
  for (const auto& field : {n.events_device_filter, n.events_kind_filter}) {
    tcl().call({"bind", field, "<<ComboboxSelected>>", refilter_events});
    tcl().call({"bind", field, "<KeyRelease>", refilter_events});
  }
  tcl().call({"button", n.open_log_button, "-text", "Open Log...", "-borderwidth", "0", "-background", t.button_bg,
              "-foreground", t.button_fg, "-highlightbackground", t.button_highlight, "-padx", "8", "-command",
              tcl().callback([this] {
                // The file dialog starts in the default event log's folder. A cancelled dialog
                // returns empty, and nothing changes.
                const std::string folder = network::default_event_log_path().parent_path().string();
                const std::string path = tcl().call({"tk_getOpenFile", "-parent", view_.window, "-title",
                                                     "Open Event Log", "-initialdir", folder});
                if (!path.empty()) open_event_log(path);
              }, "Open Log...")});
  // Disabled until a log file replaces the window's own events.
  tcl().call({"button", n.own_events_button, "-text", "Own Events", "-borderwidth", "0", "-background", t.button_bg,
              "-foreground", t.button_fg, "-highlightbackground", t.button_highlight, "-padx", "8", "-state",
              "disabled", "-command", tcl().callback([this] { show_own_events(); }, "Own Events")});
  tcl().call({"ttk::treeview", n.events_tree, "-style", "Network.Treeview", "-show", "headings", "-selectmode",
              "browse", "-columns", joined(kEventColumnIds, 4), "-yscrollcommand", n.events_frame + ".scroll set",
              "-xscrollcommand", n.events_frame + ".xscroll set"});
  for (int i = 0; i < 4; ++i) {
    tcl().call({n.events_tree, "heading", kEventColumnIds[i], "-text", kEventHeadings[i], "-anchor", "w"});
    tcl().call({n.events_tree, "column", kEventColumnIds[i], "-width", kEventWidths[i], "-minwidth", "40", "-anchor",
                "w", "-stretch", i == 3 ? "1" : "0"});
  }
  tcl().call({"scrollbar", n.events_frame + ".scroll", "-orient", "vertical", "-command", n.events_tree + " yview"});
  // The "What" column is as wide as its longest text (show_events): wider than the table,
  // it is scrolled to.
  tcl().call({"scrollbar", n.events_frame + ".xscroll", "-orient", "horizontal", "-command",
              n.events_tree + " xview"});
  // The selected event whole in the status line, where its column is too narrow.
  tcl().call({"bind", n.events_tree, "<<TreeviewSelect>>", tcl().callback([this] {
                // Shows the selected event's four cells, joined by two spaces, in the Events
                // page's status.
                const std::string item = tcl().call({view_.events_tree, "selection"});
                if (item.empty() || item.find(' ') != std::string::npos) return;
                const std::string values = tcl().call({view_.events_tree, "item", item, "-values"});
                std::string line;
                for (int c = 0; c < 4; ++c) {
                  line += (c ? "  " : "") + tcl().call({"lindex", values, std::to_string(c)});
                }
                show_status(view_.events_frame, line);
              }, "network event selected")});
  tcl().call({"grid", n.events_device_filter, "-row", "0", "-column", "0", "-sticky", "w", "-padx", "4", "-pady", "4"});
  tcl().call({"grid", n.events_kind_filter, "-row", "0", "-column", "1", "-sticky", "w", "-pady", "4"});
  tcl().call({"grid", n.open_log_button, "-row", "0", "-column", "3", "-sticky", "e", "-padx", "4"});
  tcl().call({"grid", n.own_events_button, "-row", "0", "-column", "4", "-sticky", "e", "-padx", "4"});
  tcl().call({"grid", n.events_tree, "-row", "1", "-column", "0", "-columnspan", "5", "-sticky", "nsew"});
  tcl().call({"grid", n.events_frame + ".scroll", "-row", "1", "-column", "5", "-sticky", "ns"});
  tcl().call({"grid", n.events_frame + ".xscroll", "-row", "2", "-column", "0", "-columnspan", "5", "-sticky", "ew"});
  tcl().call({"grid", "columnconfigure", n.events_frame, "2", "-weight", "1"});
  tcl().call({"grid", "rowconfigure", n.events_frame, "1", "-weight", "1"});
  tcl().call({n.notebook, "add", n.events_frame, "-text", "Events"});
  // Only the page in view is kept current; another page catches up when it is chosen.
  // The status line speaks of the page in view.
  tcl().call({"bind", n.notebook, "<<NotebookTabChanged>>", tcl().callback([this] {
                // A tab change forces a redraw of the page now in view and restores that page's
                // own status text.
                refresh_views(true);
                const std::string page = tcl().call({view_.notebook, "select"});
                tcl().call({view_.status_label, "configure", "-text", view_.page_status[page]});
                hide_heading_tip();
              }, "network page")});

  // The reads: at once, and then every round.
  n.readings.clear();
  n.reading_stamps.clear();
  n.routes.clear();
  n.grid = {};
  n.device_rows.clear();
  n.device_order.clear();
  n.route_rows.clear();
  n.grid_drawn = false;
  n.grid_cursor.reset();
  n.heading_cursor.reset();
  n.selected_sender.reset();
  n.selected_route.reset();
  n.route_row_ids.clear();
  n.selected_device.reset();
  n.page_status.clear();
  n.shown_generation.reset();
  n.views_stale = true;
  n.changes = {};
  n.events.clear();
  n.log_file.reset();
  n.log_events.clear();
  // A new reader for each opening: close destroyed the previous one.
  n.reader = std::make_unique<network::NetworkReader>();
  n.listed = host_.devices();
  n.reader->set_devices(n.listed);
  // The first read starts at once. round_open asks tick to run find_events when this round
  // completes.
  n.reader->read_all();
  n.round_open = true;
  n.last_round = network::Clock::now();
  refresh_views(true);
  // The new generation makes any tick still pending from an earlier opening do nothing.
  ++n.timer;
  schedule_tick();
  tcl().call({"raise", n.window});
}

// The generation is bumped first, so a tick already queued returns without touching destroyed
// widgets or a null reader. The child dialogs close as well, and open can build the window again
// later.
void NetworkWindow::close() {
  View& n = view_;
  ++n.timer;  // ends the window's timer
  // Stopping joins the reader's workers; none of them waits for this thread, and each
  // ends its read within a second.
  if (n.reader) n.reader->stop();
  n.reader.reset();
  for (const auto& w : {n.route_dialog, n.receivers_dialog, n.window}) {
    if (tcl().call({"winfo", "exists", w}) == "1") tcl().call({"destroy", w});
  }
  find_devices_->close();
  repair_dialog_->close();  // a repair that runs keeps its dialog until its results are in
  snapshots_->close();
}

// On each poll: once the current round has finished (wait_idle with zero wait only tests), events
// are found once for it; when network_round has passed since the last round, or none has started,
// a new read starts; then the views refresh. Errors are logged and the next tick is still
// scheduled, but the early return for a closed window or missing reader ends the chain.
void NetworkWindow::tick() {
  View& n = view_;
  if (!n.reader || tcl().call({"winfo", "exists", n.window}) != "1") return;
  try {
    const auto now = network::Clock::now();
    if (n.round_open && n.reader->wait_idle(std::chrono::milliseconds(0))) find_events();
    if (!n.last_round || now - *n.last_round >= waits_.network_round) {
      n.reader->read_all();
      n.round_open = true;
      n.last_round = now;
    }
    refresh_views(false);
  } catch (const std::exception& e) {
    diag::error(std::string("Network window: ") + e.what());
  }
  schedule_tick();
}

// The callback runs only if this object still exists (alive_ held weakly) and the timer generation
// has not changed since scheduling.
void NetworkWindow::schedule_tick() {
  const unsigned long timer = view_.timer;
  ui().after(waits_.network_poll, [this, timer, alive = std::weak_ptr<int>(alive_)] {
    if (alive.lock() && timer == view_.timer) tick();
  });
}

// Does nothing while the window is not reading or when the list is unchanged. Otherwise the reader
// gets the new list, a read starts, and choices of devices that left are dropped.
void NetworkWindow::list_changed() {
  View& n = view_;
  if (!n.reader || n.listed == host_.devices()) return;
  n.listed = host_.devices();
  n.reader->set_devices(n.listed);
  // New entries are read at once; the others keep their round.
  n.reader->read_all();
  refresh_views(false);
  forget_gone_choices();
}

// Status for the page in view; ignored before the notebook exists.
void NetworkWindow::show_status(const std::string& text) {
  if (tcl().call({"winfo", "exists", view_.notebook}) != "1") return;
  show_status(tcl().call({view_.notebook, "select"}), text);
}

// Each page keeps its own status text. The label shows it only while that page is selected, and
// the tab-change handler puts it back when the page returns.
void NetworkWindow::show_status(const std::string& page, const std::string& text) {
  View& n = view_;
  n.page_status[page] = text;
  if (tcl().call({"winfo", "exists", n.status_label}) != "1") return;
  if (tcl().call({n.notebook, "select"}) == page) tcl().call({n.status_label, "configure", "-text", text});
}

// Clears a grid sender choice whose column, matched by address, sender key and kind, no longer
// exists. It also clears a device choice whose address is no longer read. Each clears its own
// page's status. A column without a device compares as an empty address.
void NetworkWindow::forget_gone_choices() {
  View& n = view_;
  if (n.selected_sender) {
    const auto& m = n.grid;
    const bool still = std::any_of(m.columns.begin(), m.columns.end(), [&](const network_view::GridColumn& c) {
      const std::string address = c.device == network_view::kNoDevice ? "" : n.readings.at(c.device).entry.address;
      return address == n.selected_sender->address && c.sender_uuid == n.selected_sender->key &&
             c.kind == n.selected_sender->kind;
    });
    if (!still) {
      n.selected_sender.reset();
      show_status(n.grid_frame, "");
      if (n.grid_drawn) draw_grid();
    }
  }
  if (n.selected_device) {
    const bool listed = std::any_of(n.readings.begin(), n.readings.end(),
                                    [&](const network::DeviceReading& r) { return r.entry.address == *n.selected_device; });
    if (!listed) {
      n.selected_device.reset();
      if (tcl().call({"winfo", "exists", n.devices_tree}) == "1") tcl().call({n.devices_tree, "selection", "set", ""});
      show_status(n.devices_frame, "");
    }
  }
}

// Readings, routes and grid are rebuilt only when the reader's generation differs from the one
// shown; otherwise only drawing is done. Other pages redraw when data changed (views_stale) or
// force is set. Events redraws only on force, since find_events redraws it as events arrive.
void NetworkWindow::refresh_views(bool force) {
  View& n = view_;
  if (!n.reader || tcl().call({"winfo", "exists", n.window}) != "1") return;
  const std::uint64_t generation = n.reader->generation();
  if (n.shown_generation != generation) {
    n.reader->update(n.readings, n.reading_stamps);
    std::vector<network::AnnouncedGroup> announced;
    orvo_module::SapListener* sap = announcements_ ? announcements_() : nullptr;
    // Announced groups count only while the SAP listener runs; without it, routes are matched from
    // the readings alone.
    if (sap && sap->running()) announced = network::announced_groups(sap->sessions());
    n.routes = network::match_routes(n.readings, announced);
    n.grid = network_view::build_grid(n.readings, n.routes);
    repair_dialog_->saw(n.readings);
    n.shown_generation = generation;
    n.views_stale = true;
    forget_gone_choices();
  }
  const std::string page = tcl().call({n.notebook, "select"});
  // The Devices table shows ages, which change with time alone.
  if (page == n.devices_frame) show_devices();
  if (!n.views_stale && !force) return;
  if (page == n.routes_frame) show_routes();
  if (page == n.grid_frame) draw_grid();
  if (page == n.events_frame && force) show_events();
  // The grid and Routes catch up when shown; the table is cheap to keep current.
  if (page != n.devices_frame) show_devices();
  n.views_stale = false;
}

// Writes the Devices table as rows keyed by reading index and placed by moves, so only changed
// rows and order changes reach Tk. A sort_column below 0 keeps reading order.
void NetworkWindow::show_devices() {
  View& n = view_;
  const auto now = network::Clock::now();
  std::vector<std::size_t> order;
  if (n.sort_column >= 0) {
    order = network_view::device_order(n.readings, n.sort_column, n.sort_descending, now);
  } else {
    for (std::size_t i = 0; i < n.readings.size(); ++i) order.push_back(i);
  }
  // Rows are kept by their place in the list ("d0", "d1", ...); only what changed is
  // written, so a round of 200 devices costs the UI thread little.
  const std::size_t count = n.readings.size();
  // Surplus rows go first: with 5 rows kept and 3 readings, d3 and d4 are deleted and the cache
  // shrinks to 3.
  for (std::size_t i = count; i < n.device_rows.size(); ++i) {
    tcl().call({n.devices_tree, "delete", "d" + std::to_string(i)});
  }
  n.device_rows.resize(std::min(n.device_rows.size(), count));
  for (std::size_t i = 0; i < count; ++i) {
    std::vector<std::string> row = network_view::device_row(n.readings[i], now);
    const std::string id = "d" + std::to_string(i);
    if (i >= n.device_rows.size()) {
      tcl().call({n.devices_tree, "insert", "", "end", "-id", id});
      n.device_rows.emplace_back();
    }
    // An unchanged row costs one comparison and no Tcl call.
    if (n.device_rows[i] == row) continue;
    tk::Words list{"list"};
    list.insert(list.end(), row.begin(), row.end());
    tcl().call({n.devices_tree, "item", id, "-values", tcl().call(list)});
    n.device_rows[i] = std::move(row);
  }
  // A selected row whose place now holds another device (the list changed) is no
  // longer selected, and its text leaves the status line.
  if (n.selected_device) {
    const std::string item = tcl().call({n.devices_tree, "selection"});
    // A selection holding a space names several ids and is left as it is.
    if (item.size() >= 2 && item[0] == 'd' && item.find(' ') == std::string::npos) {
      const std::size_t index = std::stoul(item.substr(1));
      if (index >= n.readings.size() || n.readings[index].entry.address != *n.selected_device) {
        tcl().call({n.devices_tree, "selection", "set", ""});
        n.selected_device.reset();
        show_status(n.devices_frame, "");
      }
    }
  }
  // Each row moves to its sorted place: order {2, 0, 1} puts d2 first, then d0, then d1. Nothing
  // moves when the order is unchanged.
  if (order != n.device_order) {
    for (std::size_t place = 0; place < order.size(); ++place) {
      tcl().call({n.devices_tree, "move", "d" + std::to_string(order[place]), "", std::to_string(place)});
    }
    n.device_order = order;
  }
}

// Remembers the selected device by address, not by row, so show_devices and forget_gone_choices
// can tell when its row holds another device. The clock part is added only when that cell has
// text.
void NetworkWindow::show_selected_device_detail() {
  View& n = view_;
  const std::string item = tcl().call({n.devices_tree, "selection"});
  if (item.size() < 2 || item[0] != 'd' || item.find(' ') != std::string::npos) return;
  const std::size_t index = std::stoul(item.substr(1));
  if (index >= n.readings.size()) return;
  n.selected_device = n.readings[index].entry.address;
  const auto row = network_view::device_row(n.readings[index], network::Clock::now());
  std::string text = row[network_view::name] + " (" + row[network_view::address] + "): " + row[network_view::state];
  if (!row[network_view::clock].empty()) text += "; clock " + row[network_view::clock];
  show_status(n.devices_frame, text);
}

// Clicking the sorted column flips its direction; another column sorts ascending. Every heading is
// rewritten, so only the sorted one carries an arrow: down when descending, up when ascending.
void NetworkWindow::sort_devices(int column) {
  View& n = view_;
  if (n.sort_column == column) {
    n.sort_descending = !n.sort_descending;
  } else {
    n.sort_column = column;
    n.sort_descending = false;
  }
  for (int i = 0; i < kDeviceColumns; ++i) {
    std::string heading = network_view::kDeviceHeadings[i];
    if (i == column) heading += n.sort_descending ? " \u25BC" : " \u25B2";
    tcl().call({n.devices_tree, "heading", kDeviceColumnIds[i], "-text", heading});
  }
  show_devices();
}

// Ids are "dN", the reading index, wherever the row sits after sorting. On not_listed, the status
// stays as it was.
void NetworkWindow::choose_device(const std::string& item) {
  View& n = view_;
  if (item.size() < 2 || item[0] != 'd') return;
  const std::size_t index = std::stoul(item.substr(1));
  if (index >= n.readings.size()) return;
  const DeviceEntry entry = n.readings[index].entry;
  // Exactly what the entry's button in the device bar does; while a connection runs the
  // bar is disabled, and so is this.
  switch (host_.make_current(entry)) {
    case WindowHost::Choice::connection_running:
      show_status(n.devices_frame, "A connection is in progress; choose the device when it has ended.");
      return;
    case WindowHost::Choice::not_listed:
      return;
    case WindowHost::Choice::connecting:
      show_status(n.devices_frame, "Connecting to " + entry.name + " (" + entry.address + ")");
      return;
  }
}

// Rebuilds the Routes rows from n.routes, filtered by the text field and Broken only. A route is
// followed across refreshes by its receiving device's address and its receiver uuid, not by row.
// The selection thus follows it when rows shift, and it is dropped when filtered out or gone.
void NetworkWindow::show_routes() {
  View& n = view_;
  if (tcl().call({"winfo", "exists", n.routes_tree}) != "1") return;
  const std::string filter = tcl().call({n.routes_filter_field, "get"});
  const bool broken_only = tcl().get_var(n.broken_only) == "1";
  // The row selected now is the chosen route, also when its selection event has not been
  // handled yet.
  const std::string selected_now = tcl().call({n.routes_tree, "selection"});
  // The selection Tk holds now is read before rows are rewritten, so a click not yet handled is
  // not lost.
  if (selected_now.size() >= 2 && selected_now[0] == 'r' && selected_now.find(' ') == std::string::npos) {
    const std::size_t row = std::stoul(selected_now.substr(1));
    if (row < n.route_row_ids.size()) n.selected_route = n.route_row_ids[row];
  }
  std::vector<std::vector<std::string>> rows;
  std::vector<std::pair<std::string, std::string>> shown;
  std::optional<std::size_t> chosen_row;
  for (std::size_t i = 0; i < n.routes.size(); ++i) {
    const network::Route& route = n.routes[i];
    std::vector<std::string> row = network_view::route_row(route, n.readings);
    if (!network_view::route_shown(route, row, filter, broken_only)) continue;
    std::pair<std::string, std::string> id{n.readings.at(route.receiving_device).entry.address, route.receiver_uuid};
    if (n.selected_route == id) chosen_row = rows.size();
    // The row's last text is no column: it tells a broken route's row apart.
    row.push_back(network::is_broken(route.state) ? "broken" : "");
    rows.push_back(std::move(row));
    shown.push_back(std::move(id));
  }
  n.route_row_ids = std::move(shown);
  // The chosen route keeps its selection where its row moved to; a route no longer shown
  // is no longer chosen.
  const std::string selected_item = tcl().call({n.routes_tree, "selection"});
  if (n.selected_route && !chosen_row) {
    n.selected_route.reset();
    show_status(n.routes_frame, "");
  }
  const std::string wanted_item = chosen_row ? "r" + std::to_string(*chosen_row) : "";
  // With unchanged rows, only the selection is corrected.
  if (rows == n.route_rows) {
    if (selected_item != wanted_item) tcl().call({n.routes_tree, "selection", "set", wanted_item});
    return;
  }
  // Rows are replaced where they changed; surplus rows go, new ones are added.
  for (std::size_t i = rows.size(); i < n.route_rows.size(); ++i) {
    tcl().call({n.routes_tree, "delete", "r" + std::to_string(i)});
  }
  // Set on every rewrite, so the tag follows the current theme.
  tcl().call({n.routes_tree, "tag", "configure", "broken", "-foreground", host_.theme().attention_fg});
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string id = "r" + std::to_string(i);
    if (i >= n.route_rows.size()) {
      tcl().call({n.routes_tree, "insert", "", "end", "-id", id});
    } else if (n.route_rows[i] == rows[i]) {
      continue;
    }
    tk::Words list{"list"};
    // The values exclude the last string, which becomes the row's tag.
    list.insert(list.end(), rows[i].begin(), rows[i].end() - 1);
    tcl().call({n.routes_tree, "item", id, "-values", tcl().call(list), "-tags", rows[i].back()});
  }
  n.route_rows = std::move(rows);
  if (tcl().call({n.routes_tree, "selection"}) != wanted_item) {
    tcl().call({n.routes_tree, "selection", "set", wanted_item});
  }
  // The chosen route's status text is rebuilt, since its row may have changed.
  if (chosen_row) route_selected();  // its texts may have changed
}

// Runs once per completed read round, because it clears round_open. It builds a round from the
// reader's snapshot and the announced groups, and n.changes returns the events found in it. At
// most max_events are kept, oldest dropped first: with a limit of 1000 and 1005 held, the first 5
// go.
void NetworkWindow::find_events() {
  View& n = view_;
  n.round_open = false;
  network::NetworkRound round;
  round.readings = n.reader->snapshot();
  std::vector<network::AnnouncedGroup> announced;
  orvo_module::SapListener* sap = announcements_ ? announcements_() : nullptr;
  if (sap && sap->running()) announced = network::announced_groups(sap->sessions());
  round.routes = network::match_routes(round.readings, announced);
  std::vector<network::Event> found = n.changes.next(std::move(round), std::chrono::system_clock::now());
  if (found.empty()) return;
  n.events.insert(n.events.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  if (n.events.size() > max_events) {
    n.events.erase(n.events.begin(), n.events.begin() + static_cast<long>(n.events.size() - max_events));
  }
  // Redrawn here only when the table shows this window's own events and its page is in view, so a
  // log view is left undisturbed.
  if (!n.log_file && tcl().call({n.notebook, "select"}) == n.events_frame) show_events();
}

// Shows the own events or an opened log's, newest first, filtered by device and kind. The device
// box's choices are rebuilt from all events' device texts, each once and sorted. The table is
// cleared and refilled on every call.
void NetworkWindow::show_events() {
  View& n = view_;
  if (tcl().call({"winfo", "exists", n.events_tree}) != "1") return;
  const std::vector<network::Event>& events = n.log_file ? n.log_events : n.events;
  const std::string device = tcl().get_var(n.events_device);
  const std::string kind = tcl().get_var(n.events_kind);
  // The device filter offers every device the events name.
  tk::Words devices{"list", kAllDevices};
  std::vector<std::string> named;
  for (const network::Event& e : events) {
    const std::string shown = e.cells()[2];
    if (std::find(named.begin(), named.end(), shown) == named.end()) named.push_back(shown);
  }
  std::sort(named.begin(), named.end());
  devices.insert(devices.end(), named.begin(), named.end());
  tcl().call({n.events_device_filter, "configure", "-values", tcl().call(devices)});

  tcl().call({n.events_tree, "delete", tcl().call({n.events_tree, "children", ""})});
  std::size_t shown = 0;
  constexpr std::size_t kMeasured = 16;
  std::vector<std::string> longest;  // the longest "What" texts shown, shortest first
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    const std::array<std::string, 4> cells = it->cells();
    // A device is chosen by its whole text, or found by a part of its name or address.
    if (!device.empty() && device != kAllDevices && cells[2] != device && cells[2].find(device) == std::string::npos) {
      continue;
    }
    if (!kind.empty() && kind != kAllKinds && it->kind != kind) continue;
    tcl().call({n.events_tree, "insert", "", "end", "-values",
                tcl().call({"list", cells[0], cells[1], cells[2], cells[3]})});
    ++shown;
    // Keeps the 16 longest What texts, sorted shortest first: front() is the one to beat, and the
    // erase drops the shortest once a 17th enters. Only these are measured, so at most 16 font
    // calls are made.
    if (longest.size() < kMeasured || cells[3].size() > longest.front().size()) {
      longest.push_back(cells[3]);
      std::sort(longest.begin(), longest.end(), [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
      if (longest.size() > kMeasured) longest.erase(longest.begin());
    }
  }
  // The "What" column never narrower than its longest text: the table scrolls sideways
  // instead of cutting it. Only the texts longest in characters are measured.
  const std::string font = tcl().call({"ttk::style", "lookup", "Network.Treeview", "-font"});
  int need = 0;
  for (const std::string& text : longest) {
    need = std::max(need, std::stoi(tcl().call({"font", "measure", font.empty() ? "TkDefaultFont" : font, text})));
  }
  need += 16;  // the cell's padding
  // A longest text of 600 pixels gives 616 for both widths; one of 200 pixels gives a minwidth of
  // 216 and a width of 420.
  tcl().call({n.events_tree, "column", "what", "-minwidth", std::to_string(std::max(40, need)), "-width",
              std::to_string(std::max(std::stoi(kEventWidths[3]), need))});
  const std::string whose = n.log_file ? "Events of " + *n.log_file : std::string("Events of this window's reading");
  show_status(n.events_frame, whose + ": " + std::to_string(shown) + " of " + std::to_string(events.size()) + " shown");
}

// An empty result still becomes the log view, with 0 events, when files exist for the path. Only
// with neither events nor files is the view left as it was and a message shown. Own Events is
// enabled so the view can return.
void NetworkWindow::open_event_log(const std::string& path) {
  View& n = view_;
  std::size_t skipped = 0;
  n.log_events = network::read_event_log(path, &skipped);
  if (n.log_events.empty() && network::event_log_files(path).empty()) {
    n.log_file.reset();
    show_status(n.events_frame, "No event log at " + path);
    return;
  }
  n.log_file = path;
  tcl().call({n.own_events_button, "configure", "-state", "normal"});
  show_events();
}

// Returns to the window's own events and disables its button until another log is opened.
void NetworkWindow::show_own_events() {
  View& n = view_;
  n.log_file.reset();
  n.log_events.clear();
  tcl().call({n.own_events_button, "configure", "-state", "disabled"});
  show_events();
}

// Remembers the selected row's route and shows in the Routes status what Monitor would do with it.
void NetworkWindow::route_selected() {
  View& n = view_;
  const std::string item = tcl().call({n.routes_tree, "selection"});
  if (item.size() < 2 || item[0] != 'r' || item.find(' ') != std::string::npos) return;
  const std::size_t row = std::stoul(item.substr(1));
  if (row >= n.route_row_ids.size()) return;
  n.selected_route = n.route_row_ids[row];
  show_status(n.routes_frame, monitor_target(n.routes_frame).text);
}

// For a page, returns what Monitor acts on: the sender as (reading index, sender index) when it
// can be opened, its label, and a status text. Routes uses the chosen route's sending device and
// sender uuid; Routing Grid uses the chosen column only if it is a sender column; other pages have
// none.
NetworkWindow::MonitorTarget NetworkWindow::monitor_target(const std::string& page) {
  View& n = view_;
  MonitorTarget target;
  auto find_sender = [&](const std::string& address,
                         const std::string& uuid) -> std::optional<std::pair<std::size_t, std::size_t>> {
    for (std::size_t d = 0; d < n.readings.size(); ++d) {
      const network::DeviceReading& r = n.readings[d];
      // Only an online reading with that address is searched, so an offline device's senders are
      // never opened.
      if (r.entry.address != address || r.state != network::DeviceState::online) continue;
      for (std::size_t k = 0; k < r.senders.size(); ++k) {
        if (r.senders[k].uuid == uuid) return std::make_pair(d, k);
      }
    }
    return std::nullopt;
  };
  if (page == n.routes_frame) {
    const network::Route* route = nullptr;
    if (n.selected_route) {
      for (const network::Route& r : n.routes) {
        if (n.readings.at(r.receiving_device).entry.address == n.selected_route->first &&
            r.receiver_uuid == n.selected_route->second) {
          route = &r;
        }
      }
    }
    if (!route) {
      target.text = "Choose a route first: click its row; Monitor opens the route's source.";
      return target;
    }
    const std::string receiver =
        "\"" + route->receiver_label + "\" on " + n.readings.at(route->receiving_device).entry.name;
    // A route whose state is none takes no source.
    if (route->state == network::RouteState::none) {
      target.text = "Route chosen: " + receiver + " takes no source; there is nothing to monitor.";
      return target;
    }
    // Without a sending device among the readings, sender stays empty, and the text gives the
    // route's state as the reason.
    if (route->sending_device) {
      target.sender = find_sender(n.readings.at(*route->sending_device).entry.address, route->sender_uuid);
    }
    if (target.sender) {
      const network::DeviceReading& r = n.readings[target.sender->first];
      target.what = r.entry.name + ": " + network_view::stream_label(r.senders[target.sender->second].record);
      target.text = "Route chosen: " + receiver + "; Monitor opens its source " + target.what + ".";
    } else {
      target.text = "Route chosen: " + receiver + "; Monitor cannot open its source " + route->source +
                    ": it is not a listed sender (" + network::route_state_text(route->state) + ").";
    }
    return target;
  }
  if (page == n.grid_frame) {
    if (!n.selected_sender) {
      target.text = "Choose a sender first: click its heading in the Routing Grid.";
      return target;
    }
    const auto& choice = *n.selected_sender;
    if (choice.kind == network_view::ColumnKind::sender) target.sender = find_sender(choice.address, choice.key);
    if (target.sender) {
      target.what = choice.title;
      target.text = "Sender chosen: " + choice.title + "; Monitor opens its stream.";
    } else {
      target.text = "Chosen: " + choice.title + "; Monitor cannot open it: it is not a listed sender.";
    }
    return target;
  }
  target.text = "Choose a route on the Routes tab or a sender in the Routing Grid; Monitor opens its stream.";
  return target;
}

// "Monitor": a monitor of the chosen route's source, or of the sender chosen in the grid,
// from its record as last read. The status line says what it opens, or why it cannot.
void NetworkWindow::monitor_selected_sender() {
  // Acts on the page in view. Without a sender, it only shows why. Otherwise the device entry and
  // sender record come from the readings as last read, and the record's JSON and the device's
  // packet time go to host_.open_sender_monitor.
  View& n = view_;
  const MonitorTarget target = monitor_target(tcl().call({n.notebook, "select"}));
  if (!target.sender) {
    show_status(target.text);
    return;
  }
  const DeviceEntry entry = n.readings.at(target.sender->first).entry;
  const network::StreamRecord sender = n.readings.at(target.sender->first).senders.at(target.sender->second);
  show_status("Monitoring " + target.what + " (" + entry.address + ").");
  host_.open_sender_monitor(entry.name, entry.address, sender.uuid, sender.record.dump(),
                            network::device_packet_time_us(n.readings.at(target.sender->first)));
}

// Does nothing while the window is not reading. Views refresh first, so the dialog gets the
// current readings and routes. Its callback starts a read once a repair is done, unless this
// object is gone or the window closed.
void NetworkWindow::open_repair_dialog() {
  View& n = view_;
  if (!n.reader) return;
  refresh_views(false);
  repair_dialog_->open(n.window, n.readings, n.routes, [this, alive = std::weak_ptr<int>(alive_)] {
    if (!alive.lock() || !view_.reader) return;
    // The repaired routes are read at once.
    view_.reader->read_all();
    view_.last_round = network::Clock::now();
  });
}
