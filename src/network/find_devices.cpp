// "Find Devices..." of the Network window: asks every address of a range (or every device
// that announces streams) for its hardware record, lists the Morvek devices that answered,
// and adds the chosen ones to the device list.
#include <algorithm>
#include <set>
#include <thread>

#include "app/orvo_gui.h"
#include "base/diag_log.h"

// A scan runs on a thread of its own that never touches Tk and never waits for the UI
// thread: it counts its progress and leaves its result here, and the dialog's timer shows
// both. Closing the dialog stops it and joins the thread.
struct OrvoGui::FindDevicesDialog::Scan {
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> done{0};
  std::atomic<std::size_t> total{0};
  std::atomic<bool> finished{false};
  std::mutex mutex;
  std::vector<network::FoundDevice> found;  // under mutex, once finished
  std::string failure;                      // under mutex
  std::thread thread;
  unsigned long timer = 0;

  ~Scan() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
};

namespace {
const char* const kFoundColumnIds[] = {"address", "model", "type", "host", "listed"};
const char* const kFoundHeadings[] = {"Address", "Model", "Type", "Host name", "Listed"};
const char* const kFoundWidths[] = {"120", "110", "150", "170", "60"};
}  // namespace

void OrvoGui::open_find_devices() {
  FindDevicesDialog& f = find_devices;
  const Theme& t = theme_;
  if (tcl().call({"winfo", "exists", f.window}) == "1") {
    tcl().call({"raise", f.window});
    return;
  }
  tcl().call({"toplevel", f.window, "-background", t.window_bg});
  tcl().call({"wm", "title", f.window, "Find Devices"});
  tcl().call({"wm", "geometry", f.window, "680x420"});
  tcl().call({"wm", "protocol", f.window, "WM_DELETE_WINDOW",
              tcl().callback([this] { close_find_devices(); }, "find devices close")});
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
  button(f.scan_button, "Scan", [this] { start_device_scan(false); });
  button(f.stop_button, "Stop", [this] { stop_device_scan(); });
  button(f.announcing_button, "Announcing Devices", [this] { start_device_scan(true); });
  tcl().call({f.stop_button, "configure", "-state", "disabled"});
  tcl().call({"ttk::progressbar", f.progress, "-orient", "horizontal", "-mode", "determinate", "-maximum", "1",
              "-value", "0"});
  tcl().call({"label", f.progress_label, "-text", "", "-anchor", "w", "-background", t.label_bg, "-foreground",
              t.label_fg});
  tcl().call({"ttk::treeview", f.results_tree, "-style", "Network.Treeview", "-show", "headings", "-selectmode",
              "extended", "-columns", "address model type host listed"});
  for (int i = 0; i < 5; ++i) {
    tcl().call({f.results_tree, "heading", kFoundColumnIds[i], "-text", kFoundHeadings[i], "-anchor", "w"});
    tcl().call({f.results_tree, "column", kFoundColumnIds[i], "-width", kFoundWidths[i], "-anchor", "w"});
  }
  button(f.add_button, "Add to Device List", [this] { add_found_devices(); });
  tcl().call({"label", f.status_label, "-text", "", "-anchor", "w", "-background", t.label_bg, "-foreground",
              t.label_fg});
  tcl().call({"bind", f.range_field, "<Return>", tcl().callback([this] { start_device_scan(false); }, "Scan")});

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
  if (!sap_listener || !sap_listener->running()) {
    tcl().call({f.announcing_button, "configure", "-state", "disabled"});
  }
  f.found.clear();
  tcl().call({"focus", f.range_field});
}

void OrvoGui::start_device_scan(bool announcing) {
  FindDevicesDialog& f = find_devices;
  if (f.scan && !f.scan->finished) return;  // one scan at a time
  std::vector<std::string> addresses;
  if (announcing) {
    if (!sap_listener || !sap_listener->running()) return;
    std::set<std::string> seen;
    for (const auto& s : sap_listener->sessions()) {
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
  f.scan.reset();  // the last scan's thread has ended
  auto scan = std::make_shared<FindDevicesDialog::Scan>();
  scan->total = addresses.size();
  const DeviceList listed = device_list;
  scan->thread = std::thread([scan = scan.get(), addresses = std::move(addresses), listed] {
    std::vector<network::FoundDevice> found;
    std::string failure;
    try {
      found = network::scan(addresses, listed, scan->stop,
                            [scan](std::size_t done, std::size_t total) {
                              scan->done = done;
                              scan->total = total;
                            });
    } catch (const std::exception& e) {
      failure = e.what();
    }
    std::lock_guard lock(scan->mutex);
    scan->found = std::move(found);
    scan->failure = std::move(failure);
    scan->finished = true;
  });
  f.scan = scan;
  f.found.clear();
  tcl().call({f.results_tree, "delete", tcl().call({f.results_tree, "children", ""})});
  tcl().call({f.scan_button, "configure", "-state", "disabled"});
  tcl().call({f.announcing_button, "configure", "-state", "disabled"});
  tcl().call({f.stop_button, "configure", "-state", "normal"});
  tcl().call({f.status_label, "configure", "-text", "Scanning..."});
  const unsigned long timer = ++scan->timer;
  std::weak_ptr<FindDevicesDialog::Scan> weak = scan;
  ui().after(std::chrono::milliseconds(100), [this, weak, timer] {
    if (auto s = weak.lock(); s && s == find_devices.scan && s->timer == timer) find_devices_tick();
  });
}

void OrvoGui::stop_device_scan() {
  if (find_devices.scan) find_devices.scan->stop = true;
}

void OrvoGui::find_devices_tick() {
  FindDevicesDialog& f = find_devices;
  auto scan = f.scan;
  if (!scan || tcl().call({"winfo", "exists", f.window}) != "1") return;
  const std::size_t done = scan->done, total = scan->total;
  tcl().call({f.progress, "configure", "-maximum", std::to_string(std::max<std::size_t>(total, 1)), "-value",
              std::to_string(done)});
  std::string text = std::to_string(done) + " of " + std::to_string(total) + " addresses asked";
  if (!scan->finished) {
    tcl().call({f.progress_label, "configure", "-text", text});
    std::weak_ptr<FindDevicesDialog::Scan> weak = scan;
    const unsigned long timer = scan->timer;
    ui().after(std::chrono::milliseconds(100), [this, weak, timer] {
      if (auto s = weak.lock(); s && s == find_devices.scan && s->timer == timer) find_devices_tick();
    });
    return;
  }
  if (scan->thread.joinable()) scan->thread.join();
  std::string failure;
  {
    std::lock_guard lock(scan->mutex);
    f.found = scan->found;
    failure = scan->failure;
  }
  // Entries added meanwhile count as listed.
  for (auto& d : f.found) {
    d.listed = d.listed || std::any_of(device_list.begin(), device_list.end(),
                                       [&](const DeviceEntry& e) { return e.address == d.address; });
  }
  for (std::size_t i = 0; i < f.found.size(); ++i) {
    tk::Words list{"list"};
    for (auto& cell : network_view::found_row(f.found[i])) list.push_back(cell);
    tcl().call({f.results_tree, "insert", "", "end", "-id", "f" + std::to_string(i), "-values", tcl().call(list)});
  }
  text += ", " + std::to_string(f.found.size()) + (f.found.size() == 1 ? " Morvek device found" : " Morvek devices found");
  if (scan->stop) text += " (stopped)";
  tcl().call({f.progress_label, "configure", "-text", text});
  tcl().call({f.status_label, "configure", "-text", failure.empty() ? "" : "The scan failed: " + failure});
  tcl().call({f.scan_button, "configure", "-state", "normal"});
  tcl().call({f.stop_button, "configure", "-state", "disabled"});
  if (sap_listener && sap_listener->running()) tcl().call({f.announcing_button, "configure", "-state", "normal"});
}

void OrvoGui::add_found_devices() {
  FindDevicesDialog& f = find_devices;
  if (tcl().call({"winfo", "exists", f.results_tree}) != "1") return;
  const std::string selection = tcl().call({f.results_tree, "selection"});
  const int count = std::stoi(tcl().call({"llength", selection}));
  std::size_t added = 0;
  for (int i = 0; i < count; ++i) {
    const std::string id = tcl().call({"lindex", selection, std::to_string(i)});
    const std::size_t index = std::stoul(id.substr(1));
    if (index >= f.found.size()) continue;
    network::FoundDevice& found = f.found[index];
    const bool listed = std::any_of(device_list.begin(), device_list.end(),
                                    [&](const DeviceEntry& e) { return e.address == found.address; });
    if (listed) continue;
    device_list.push_back(network::entry_for(found, device_list));
    found.listed = true;
    tk::Words list{"list"};
    for (auto& cell : network_view::found_row(found)) list.push_back(cell);
    tcl().call({f.results_tree, "item", id, "-values", tcl().call(list)});
    ++added;
  }
  if (added == 0) {
    tcl().call({f.status_label, "configure", "-text", "Nothing to add: choose devices that are not listed yet."});
    return;
  }
  // Saved as the add-device dialog saves: the bar rebuilt, the whole list written.
  update_device_buttons();
  update_config();
  tcl().call({f.status_label, "configure", "-text",
              std::to_string(added) + (added == 1 ? " device added" : " devices added") + " to the device list."});
}

void OrvoGui::close_find_devices() {
  FindDevicesDialog& f = find_devices;
  if (f.scan) {
    f.scan->stop = true;
    // The scan ends within a second of being told to stop.
    if (f.scan->thread.joinable()) f.scan->thread.join();
    f.scan.reset();
  }
  if (tcl().call({"winfo", "exists", f.window}) == "1") tcl().call({"destroy", f.window});
}
