// "Find Devices..." of the Network window: asks every address of a range (or every device
// that announces streams) for its hardware record, lists the Morvek devices that answered,
// and adds the chosen ones to the device list.
#include "network/find_devices.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

#include "app/tk/interp.h"
#include "app/tk/ui_thread.h"
#include "base/diag_log.h"
#include "client/network_view.h"

// A scan runs on a thread of its own that never touches Tk and never waits for the UI
// thread: it counts its progress and leaves its result here, and the dialog's timer shows
// both. Closing the dialog stops it and joins the thread.
struct FindDevicesDialog::Scan {
  // Set by Stop, by close, by the destructor and by the thread's stop callback. network::scan
  // receives this flag, and tick appends "(stopped)" when it is set.
  std::atomic<bool> stop{false};
  // Written by the scan's progress callback on the scan thread and read by tick on the UI thread,
  // hence atomic. total starts as the address count, and the callback may replace it.
  std::atomic<std::size_t> done{0};
  std::atomic<std::size_t> total{0};
  // Set last, under the mutex, after found and failure are stored. tick and start_scan take true
  // to mean the thread's work is done, and only then is found read.
  std::atomic<bool> finished{false};
  std::mutex mutex;
  std::vector<network::FoundDevice> found;  // under mutex, once finished
  std::string failure;                      // under mutex
  std::jthread thread;  // after what it uses: it is stopped and joined before they go
  // Generation of this scan's tick timer: schedule_tick captures it, and a tick whose captured
  // value no longer matches does nothing.
  unsigned long timer = 0;
};

namespace {
// Column ids follow the order of the treeview's -columns list and of network_view::kFoundHeadings.
// open's loop indexes all three with 0 to 4, so each array must keep five entries.
const char* const kFoundColumnIds[] = {"address", "model", "type", "host", "listed"};
const char* const kFoundWidths[] = {"120", "110", "150", "170", "60"};
}  // namespace

FindDevicesDialog::FindDevicesDialog(WindowHost& host, std::function<orvo_module::SapListener*()> announcements)
    : host_(host), announcements_(std::move(announcements)) {}

// Only raises the stop flag. When scan_ is then released, the Scan's jthread requests a stop and
// joins, so the thread ends before the raw Scan pointer it holds goes away.
FindDevicesDialog::~FindDevicesDialog() {
  if (scan_) scan_->stop = true;
}

// Null when no announcements callback was given, when it returns null, or when the listener is not
// running. start_scan and the Announcing button both rely on this one test.
orvo_module::SapListener* FindDevicesDialog::listening() {
  orvo_module::SapListener* sap = announcements_ ? announcements_() : nullptr;
  return sap && sap->running() ? sap : nullptr;
}

// Each tick fires 100 ms later on the UI thread. The weak pointer lets a Scan that was reset or
// replaced die without its pending tick running. Comparing it with scan_ and with the timer
// generation drops ticks of an earlier scan even while its object is still alive.
void FindDevicesDialog::schedule_tick(const std::shared_ptr<Scan>& scan) {
  std::weak_ptr<Scan> weak = scan;
  const unsigned long timer = scan->timer;
  host_.ui().after(std::chrono::milliseconds(100), [this, weak, timer] {
    if (auto s = weak.lock(); s && s == scan_ && s->timer == timer) tick();
  });
}

// Builds the dialog on the first call. Later calls, while the window exists, only raise it,
// keeping its results and any running scan.
void FindDevicesDialog::open() {
  View& f = view_;
  const Theme& t = host_.theme();
  if (tcl().call({"winfo", "exists", f.window}) == "1") {
    tcl().call({"raise", f.window});
    return;
  }
  tcl().call({"toplevel", f.window, "-background", t.window_bg});
  tcl().call({"wm", "title", f.window, "Find Devices"});
  tcl().call({"wm", "geometry", f.window, "680x420"});
  tcl().call({"wm", "protocol", f.window, "WM_DELETE_WINDOW",
              tcl().callback([this] { close(); }, "find devices close")});
  // Every button takes the theme's colours, and its callback is registered under the button's
  // text.
  auto button = [&](const std::string& path, const char* text, std::function<void()> fn) {
    tcl().call({"button", path, "-text", text, "-borderwidth", "0", "-background", t.button_bg, "-foreground",
                t.button_fg, "-highlightbackground", t.button_highlight, "-padx", "8", "-command",
                tcl().callback(std::move(fn), text)});
  };
  tcl().call({"label", f.window + ".range_label", "-text", "Address range:", "-background", t.label_bg, "-foreground",
              t.label_fg});
  tcl().call({"entry", f.range_field, "-borderwidth", "0", "-background", t.entry_bg, "-foreground", t.entry_fg,
              "-insertbackground", t.entry_fg, "-width", "32"});
  tcl().call({"label", f.window + ".range_hint", "-text", "192.168.1.0/24 or 192.168.1.10-192.168.1.40",
              "-background", t.label_bg, "-foreground", t.terminal_fg});
  button(f.scan_button, "Scan", [this] { start_scan(false); });
  button(f.stop_button, "Stop", [this] { stop_scan(); });
  button(f.announcing_button, "Announcing Devices", [this] { start_scan(true); });
  tcl().call({f.stop_button, "configure", "-state", "disabled"});
  tcl().call({"ttk::progressbar", f.progress, "-orient", "horizontal", "-mode", "determinate", "-maximum", "1",
              "-value", "0"});
  tcl().call({"label", f.progress_label, "-text", "", "-anchor", "w", "-background", t.label_bg, "-foreground",
              t.label_fg});
  tcl().call({"ttk::treeview", f.results_tree, "-style", "Network.Treeview", "-show", "headings", "-selectmode",
              "extended", "-columns", "address model type host listed"});
  for (int i = 0; i < 5; ++i) {
    tcl().call({f.results_tree, "heading", kFoundColumnIds[i], "-text", network_view::kFoundHeadings[i], "-anchor", "w"});
    tcl().call({f.results_tree, "column", kFoundColumnIds[i], "-width", kFoundWidths[i], "-anchor", "w"});
  }
  button(f.add_button, "Add to Device List", [this] { add_found(); });
  tcl().call({"label", f.status_label, "-text", "", "-anchor", "w", "-background", t.label_bg, "-foreground",
              t.label_fg});
  // Return in the range field starts the same range scan as the Scan button.
  tcl().call({"bind", f.range_field, "<Return>", tcl().callback([this] { start_scan(false); }, "Scan")});

  tcl().call({"grid", f.window + ".range_label", "-row", "0", "-column", "0", "-sticky", "e", "-padx", "4", "-pady", "4"});
  tcl().call({"grid", f.range_field, "-row", "0", "-column", "1", "-sticky", "ew", "-pady", "4"});
  tcl().call({"grid", f.scan_button, "-row", "0", "-column", "2", "-padx", "4"});
  tcl().call({"grid", f.stop_button, "-row", "0", "-column", "3", "-padx", "4"});
  tcl().call({"grid", f.window + ".range_hint", "-row", "1", "-column", "1", "-columnspan", "3", "-sticky", "w"});
  tcl().call({"grid", f.progress, "-row", "2", "-column", "0", "-columnspan", "4", "-sticky", "ew", "-padx", "4",
              "-pady", "4"});
  tcl().call({"grid", f.progress_label, "-row", "3", "-column", "0", "-columnspan", "4", "-sticky", "ew", "-padx", "4"});
  tcl().call({"grid", f.results_tree, "-row", "4", "-column", "0", "-columnspan", "4", "-sticky", "nsew", "-padx", "4",
              "-pady", "4"});
  tcl().call({"grid", f.announcing_button, "-row", "5", "-column", "0", "-columnspan", "2", "-sticky", "w", "-padx",
              "4", "-pady", "4"});
  tcl().call({"grid", f.add_button, "-row", "5", "-column", "2", "-columnspan", "2", "-sticky", "e", "-padx", "4",
              "-pady", "4"});
  tcl().call({"grid", f.status_label, "-row", "6", "-column", "0", "-columnspan", "4", "-sticky", "ew", "-padx", "4",
              "-pady", "4"});
  tcl().call({"grid", "columnconfigure", f.window, "1", "-weight", "1"});
  tcl().call({"grid", "rowconfigure", f.window, "4", "-weight", "1"});
  // Devices that announce streams are offered only where the listener already runs.
  if (!listening()) tcl().call({f.announcing_button, "configure", "-state", "disabled"});
  // Results from an earlier opening are dropped, so add_found cannot index them with ids from the
  // new, empty tree.
  f.found.clear();
  tcl().call({"focus", f.range_field});
}

// Refuses a second scan while one runs. Addresses come either from the SAP sessions' origins, each
// kept once in first-seen order (origins a, b, a give a, b), or from the range field, whose parse
// errors become the status text. An empty announcing list or a bad range returns before anything
// else changes.
void FindDevicesDialog::start_scan(bool announcing) {
  View& f = view_;
  if (scan_ && !scan_->finished) return;  // one scan at a time
  std::vector<std::string> addresses;
  if (announcing) {
    orvo_module::SapListener* sap = listening();
    if (!sap) return;
    std::set<std::string> seen;
    for (const auto& s : sap->sessions()) {
      if (seen.insert(s.origin).second) addresses.push_back(s.origin);
    }
    if (addresses.empty()) {
      tcl().call({f.status_label, "configure", "-text", "No device has announced a stream yet."});
      return;
    }
  } else {
    try {
      addresses = network::expand_range(tcl().call({f.range_field, "get"}));
    } catch (const std::exception& e) {
      tcl().call({f.status_label, "configure", "-text", e.what()});
      return;
    }
  }
  // Any previous Scan is finished here, so releasing it joins a thread that has already stored its
  // result.
  scan_.reset();  // the last scan's thread has ended
  auto scan = std::make_shared<Scan>();
  scan->total = addresses.size();
  // The device list is copied into the thread, which never reaches into host_ while the UI thread
  // may change it.
  const DeviceList listed = host_.devices();
  // The thread holds a raw Scan pointer. It stays valid because the Scan owns the jthread, which
  // is joined before the Scan's other members are destroyed.
  scan->thread = std::jthread([scan = scan.get(), addresses = std::move(addresses), listed](std::stop_token token) {
    // A stop asked of the thread (the dialog going) stops the scan as "Stop" does.
    std::stop_callback on_stop(token, [scan] { scan->stop = true; });
    std::vector<network::FoundDevice> found;
    std::string failure;
    try {
      found = network::scan(addresses, listed, scan->stop,
                            [scan](std::size_t done, std::size_t total) {
                              scan->done = done;
                              scan->total = total;
                            });
    } catch (const std::exception& e) {
      // A throwing scan still reaches finished, with an empty result and the message, so tick
      // always sees an end.
      failure = e.what();
    }
    // found and failure are published under the mutex before finished is set, so tick, having seen
    // finished, reads a complete result.
    std::lock_guard lock(scan->mutex);
    scan->found = std::move(found);
    scan->failure = std::move(failure);
    scan->finished = true;
  });
  scan_ = scan;
  f.found.clear();
  // Old rows go in one delete call given the whole children list.
  tcl().call({f.results_tree, "delete", tcl().call({f.results_tree, "children", ""})});
  tcl().call({f.scan_button, "configure", "-state", "disabled"});
  tcl().call({f.announcing_button, "configure", "-state", "disabled"});
  tcl().call({f.stop_button, "configure", "-state", "normal"});
  tcl().call({f.status_label, "configure", "-text", "Scanning..."});
  // Bumping the generation before scheduling makes any tick still pending from an earlier scan
  // stale.
  ++scan->timer;
  schedule_tick(scan);
}

// Only asks the scan to stop. The buttons and the final line are reset by tick once the thread
// reports finished.
void FindDevicesDialog::stop_scan() {
  if (scan_) scan_->stop = true;
}

// Runs every 100 ms on the UI thread while a scan is in progress. It stops rescheduling when the
// dialog is gone or once it has shown the final result. The bar's maximum is at least 1, so a
// total of 0 shows 0 of 1 rather than a zero range.
void FindDevicesDialog::tick() {
  View& f = view_;
  auto scan = scan_;
  if (!scan || tcl().call({"winfo", "exists", f.window}) != "1") return;
  const std::size_t done = scan->done, total = scan->total;
  tcl().call({f.progress, "configure", "-maximum", std::to_string(std::max<std::size_t>(total, 1)), "-value",
              std::to_string(done)});
  std::string text = std::to_string(done) + " of " + std::to_string(total) + " addresses asked";
  if (!scan->finished) {
    tcl().call({f.progress_label, "configure", "-text", text});
    schedule_tick(scan);
    return;
  }
  // The thread has set finished and is about to return, so this join is short.
  if (scan->thread.joinable()) scan->thread.join();
  std::string failure;
  {
    std::lock_guard lock(scan->mutex);
    f.found = scan->found;
    failure = scan->failure;
  }
  // Entries added meanwhile count as listed.
  const DeviceList& device_list = host_.devices();
  // A device found unlisted may have been added elsewhere during the scan. Matching by address
  // marks it listed before the rows are built.
  for (auto& d : f.found) {
    d.listed = d.listed || std::any_of(device_list.begin(), device_list.end(),
                                       [&](const DeviceEntry& e) { return e.address == d.address; });
  }
  for (std::size_t i = 0; i < f.found.size(); ++i) {
    tk::Words list{"list"};
    for (auto& cell : network_view::found_row(f.found[i])) list.push_back(cell);
    // Row ids are "f" plus the index into f.found, and add_found parses them back by the same
    // rule.
    tcl().call({f.results_tree, "insert", "", "end", "-id", "f" + std::to_string(i), "-values", tcl().call(list)});
  }
  text += ", " + std::to_string(f.found.size()) + (f.found.size() == 1 ? " Morvek device found" : " Morvek devices found");
  // The flag is also set when the stop came from close or from the thread's stop request.
  if (scan->stop) text += " (stopped)";
  tcl().call({f.progress_label, "configure", "-text", text});
  tcl().call({f.status_label, "configure", "-text", failure.empty() ? "" : "The scan failed: " + failure});
  tcl().call({f.scan_button, "configure", "-state", "normal"});
  tcl().call({f.stop_button, "configure", "-state", "disabled"});
  // Announcing is re-enabled only if the listener still runs; otherwise it stays disabled, as open
  // left it.
  if (listening()) tcl().call({f.announcing_button, "configure", "-state", "normal"});
}

// Adds each selected row whose address is not yet in the device list. The working copy grows with
// each addition, so a later found row with the same address is skipped. Selecting f0 and f2 that
// share one new address adds one device.
void FindDevicesDialog::add_found() {
  View& f = view_;
  if (tcl().call({"winfo", "exists", f.results_tree}) != "1") return;
  const std::string selection = tcl().call({f.results_tree, "selection"});
  const int count = std::stoi(tcl().call({"llength", selection}));
  // The list as it will be: each new entry's name is chosen against the ones before it.
  DeviceList device_list = host_.devices();
  std::vector<DeviceEntry> additions;
  for (int i = 0; i < count; ++i) {
    const std::string id = tcl().call({"lindex", selection, std::to_string(i)});
    // Ids are "fN". An index past f.found is ignored.
    const std::size_t index = std::stoul(id.substr(1));
    if (index >= f.found.size()) continue;
    network::FoundDevice& found = f.found[index];
    const bool listed = std::any_of(device_list.begin(), device_list.end(),
                                    [&](const DeviceEntry& e) { return e.address == found.address; });
    if (listed) continue;
    additions.push_back(network::entry_for(found, device_list));
    device_list.push_back(additions.back());
    found.listed = true;
    tk::Words list{"list"};
    for (auto& cell : network_view::found_row(found)) list.push_back(cell);
    // The row is rewritten so that its listed column shows the change at once.
    tcl().call({f.results_tree, "item", id, "-values", tcl().call(list)});
  }
  const std::size_t added = additions.size();
  if (added == 0) {
    tcl().call({f.status_label, "configure", "-text", "Nothing to add: choose devices that are not listed yet."});
    return;
  }
  // Saved as the add-device dialog saves: the bar rebuilt, the whole list written.
  host_.add_devices(additions);
  tcl().call({f.status_label, "configure", "-text",
              std::to_string(added) + (added == 1 ? " device added" : " devices added") + " to the device list."});
}

// Blocks the UI thread until the scan thread ends, then destroys the dialog. Once the window is
// gone, only the scan part runs.
void FindDevicesDialog::close() {
  View& f = view_;
  if (scan_) {
    scan_->stop = true;
    // The scan ends within a second of being told to stop.
    if (scan_->thread.joinable()) scan_->thread.join();
    scan_.reset();
  }
  if (tcl().call({"winfo", "exists", f.window}) == "1") tcl().call({"destroy", f.window});
}
