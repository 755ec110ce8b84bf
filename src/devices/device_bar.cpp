// The device bar, the add-device dialog, removal and saving of the device list.
#include <mutex>

#include <algorithm>

#include "base/diag_log.h"
#include "app/orvo_gui.h"

namespace {
// The binding tag of every widget of the device bar (its mouse-wheel scrolling).
constexpr const char* kBarTag = "OrvoDeviceBar";
// Room left on the screen for the window manager's title bar and panels.
constexpr int kScreenMargin = 64;
}  // namespace

// Saves run one at a time; each carries the number of the change it follows, and a save
// older than one already written is skipped, so the file always ends with the latest list.
struct OrvoGui::SaveQueue {
  std::mutex mutex;
  unsigned long long next_ticket = 0;    // guarded by the UI thread
  unsigned long long last_written = 0;   // guarded by mutex
};

void OrvoGui::build_device_bar_commands() {
  saves_ = std::make_shared<SaveQueue>();
  // One command per kind of bar button; the slot number (ours) picks the entry, so no
  // device text ever reaches a script.
  tcl().def("::orvo_device_pick", [this](const tk::Words& args) {
    size_t slot = std::stoul(args.at(0));
    if (slot >= bar_entries_.size()) return std::string();
    DeviceEntry entry = bar_entries_[slot];
    update_device_buttons();
    threaded([this, address = entry.address] { set_ip(address); }, "set_ip");
    return std::string();
  }, "device button");
  tcl().def("::orvo_device_remove", [this](const tk::Words& args) {
    size_t slot = std::stoul(args.at(0));
    if (slot >= bar_entries_.size()) return std::string();
    DeviceEntry entry = bar_entries_[slot];
    threaded([this, entry] { remove_device(entry); }, "remove_device");
    return std::string();
  }, "remove button");
  // The bar lays its buttons out again whenever its width changes.
  std::string resized = tcl().callback(
      tk::Handler([this](const tk::Words& args) {
        if (std::stoi(args.at(0)) != bar_flow_width_) flow_device_bar();
        return std::string();
      }),
      "device bar resized");
  tcl().call({"bind", device_frame, "<Configure>", resized + " %w"});
  // The mouse wheel scrolls the bar when its rows are more than it shows.
  const std::string bar = device_frame;
  tcl().call({"bind", kBarTag, "<Button-4>", bar + " yview scroll -1 units"});
  tcl().call({"bind", kBarTag, "<Button-5>", bar + " yview scroll 1 units"});
  tcl().call({"bind", kBarTag, "<MouseWheel>", bar + " yview scroll [expr {%D > 0 ? -1 : 1}] units"});
  tcl().call({"bindtags", device_frame, tcl().call({"list", device_frame, "Canvas", kBarTag, ".", "all"})});
  tcl().call({"bindtags", add_device_button, tcl().call({"list", add_device_button, "Button", kBarTag, ".", "all"})});
}

void OrvoGui::manage_devices() {
  LoadedDeviceList loaded;
  bool unreadable = false;
  std::string problem;
  try {
    loaded = load_device_list(config_path);
    if (loaded.problem) problem = *loaded.problem;
  } catch (const std::exception& e) {
    unreadable = true;
    problem = std::string("The device list could not be read: ") + e.what() +
              ". Starting with an empty list; changes will not be saved over it.";
  }
  if (!problem.empty()) diag::error(problem);
  ui().run([&] {
    device_list = loaded.list;
    list_file_unreadable_ = unreadable;
    update_device_buttons();
    device_list_loaded = true;
  });
  if (!problem.empty()) update_terminal(problem);
}

void OrvoGui::update_device_buttons() {
  for (const auto& path : device_buttons_) tcl().call({"destroy", path});
  device_buttons_.clear();
  button_dict.clear();
  bar_entries_ = device_list;
  const Theme& t = theme_;
  for (size_t i = 0; i < device_list.size(); ++i) {
    std::string slot = std::to_string(i);
    std::string button = std::string(device_frame) + ".device" + slot;
    std::string remove = std::string(device_frame) + ".remove" + slot;
    tcl().call({"button", button, "-text", device_list[i].name, "-font", "TkDefaultFont 14", "-borderwidth", "0",
                "-background", t.button_bg, "-foreground", t.button_fg, "-highlightbackground",
                t.button_highlight, "-command", "::orvo_device_pick " + slot});
    tcl().call({"button", remove, "-text", "x", "-font", "TkDefaultFont 10", "-borderwidth", "0",
                "-background", t.button_bg, "-foreground", t.button_fg, "-highlightbackground",
                t.button_highlight, "-command", "::orvo_device_remove " + slot});
    for (const auto& path : {button, remove}) {
      tcl().call({"bindtags", path, tcl().call({"list", path, "Button", kBarTag, ".", "all"})});
    }
    device_buttons_.push_back(button);
    device_buttons_.push_back(remove);
    button_dict.emplace_back(device_list[i].name, button);
  }
  // A rebuild during a connection (a device added meanwhile) keeps the bar disabled.
  if (!bar_enabled_) set_device_bar_state(false);
  flow_device_bar();
  online = false;
  network_list_changed();
}

void OrvoGui::flow_device_bar() {
  auto number = [this](const tk::Words& words) { return std::stoi(tcl().call(words)); };
  // Before the window is first shown the bar has no width yet: use the width it opens with.
  int width = number({"winfo", "width", device_frame});
  if (tcl().call({"winfo", "ismapped", device_frame}) != "1" || width <= 1) width = opening_width_;
  bar_flow_width_ = width;

  // The bar's groups in list order: each device button with its remove button, then "+".
  // A group never splits across rows; the remove button keeps 1 pixel on each side.
  struct Group {
    std::vector<std::string> paths;
    std::vector<int> widths;
    int width = 0;
  };
  std::vector<Group> groups;
  int row_height = 1;
  auto add_group = [&](const std::vector<std::string>& paths) {
    Group g;
    g.paths = paths;
    for (size_t k = 0; k < paths.size(); ++k) {
      int w = number({"winfo", "reqwidth", paths[k]});
      g.widths.push_back(w);
      g.width += w + (k > 0 ? 2 : 0);
      row_height = std::max(row_height, number({"winfo", "reqheight", paths[k]}));
    }
    groups.push_back(std::move(g));
  };
  for (size_t i = 0; i + 1 < device_buttons_.size(); i += 2) add_group({device_buttons_[i], device_buttons_[i + 1]});
  add_group({add_device_button});

  // Groups fill a row from the left and continue on the next row when the next one would
  // pass the right edge. Returns the number of rows.
  struct Spot {
    std::string path;
    int x, y, w;
  };
  std::vector<Spot> spots;
  auto flow = [&](int room) {
    spots.clear();
    int x = 0, row = 0;
    for (const auto& g : groups) {
      if (x > 0 && x + g.width > room) {
        ++row;
        x = 0;
      }
      for (size_t k = 0; k < g.paths.size(); ++k) {
        if (k > 0) x += 1;
        spots.push_back({g.paths[k], x, row * row_height, g.widths[k]});
        x += g.widths[k] + (k > 0 ? 1 : 0);
      }
    }
    return row + 1;
  };
  int rows = flow(width);
  // The rows the screen has room for beside the rest of the window; beyond them, the bar
  // scrolls.
  const int screen_room = number({"winfo", "screenheight", "."}) - kScreenMargin - height_below_device_bar();
  const int rows_shown_at_most = std::max(1, screen_room / row_height);
  const bool scrolls = rows > rows_shown_at_most;
  if (scrolls) rows = flow(width - number({"winfo", "reqwidth", device_scroll}));
  const int shown = std::min(rows, rows_shown_at_most) * row_height;

  tcl().call({device_frame, "delete", "all"});
  for (const auto& s : spots) {
    tcl().call({device_frame, "create", "window", std::to_string(s.x), std::to_string(s.y), "-anchor", "nw",
                "-window", s.path, "-width", std::to_string(s.w), "-height", std::to_string(row_height)});
  }
  tcl().call({device_frame, "configure", "-height", std::to_string(shown), "-yscrollincrement",
              std::to_string(row_height), "-scrollregion",
              tcl().call({"list", "0", "0", std::to_string(width), std::to_string(rows * row_height)})});
  if (scrolls) {
    tcl().call({"place", device_scroll, "-in", device_frame, "-relx", "1", "-anchor", "ne", "-relheight", "1"});
    tcl().call({"raise", device_scroll});
  } else {
    tcl().call({"place", "forget", device_scroll});
    tcl().call({device_frame, "yview", "moveto", "0"});
  }
  fit_window_height();
}

void OrvoGui::highlight_active_device() {
  ui().every(waits.device_marking, [this] {
    std::optional<std::string> current = ip.get();
    for (const auto& [text, button] : button_dict) {
      const DeviceEntry* decides = nullptr;
      for (const auto& entry : device_list) {
        if (entry.name == text) decides = &entry;
      }
      if (!decides) continue;
      bool marked = current && decides->address == *current;
      tcl().call({button, "configure", "-background", marked ? theme_.button_fg : theme_.button_bg,
                  "-foreground", marked ? theme_.button_bg : theme_.button_fg});
    }
  });
}

namespace {
constexpr const char* kDialog = ".add_device_window";
constexpr const char* kNameField = ".add_device_window.name_field";
constexpr const char* kAddressField = ".add_device_window.address_field";
constexpr const char* kErrorLabel = ".add_device_window.error_label";
}  // namespace

void OrvoGui::add_new_device() {
  if (add_device_window) {
    tcl().call({"raise", *add_device_window});
    return;
  }
  const Theme& t = theme_;
  std::string platform = tcl().call({"string", "tolower", tcl().call({"set", "::tcl_platform(os)"}) + "-" +
                                                         tcl().call({"set", "::tcl_platform(osVersion)"})});
  bool wide = platform.find("windows-10") != std::string::npos || platform.find("windows-8") != std::string::npos;
  tcl().call({"toplevel", kDialog, "-background", t.window_bg});
  add_device_window = kDialog;
  tcl().call({"wm", "title", kDialog, "Add Device"});
  tcl().call({"wm", "geometry", kDialog, wide ? "260x140" : "220x140"});
  tcl().call({"wm", "resizable", kDialog, "0", "0"});
  tcl().call({"wm", "protocol", kDialog, "WM_DELETE_WINDOW", tcl().callback([this] { set_to_none(); }, "close")});
  std::string w = kDialog;
  tcl().call({"label", w + ".heading", "-text", "Add new device", "-font", "TkDefaultFont 16", "-anchor", "w",
              "-background", t.label_bg, "-foreground", t.label_fg});
  tcl().call({"grid", w + ".heading", "-row", "1", "-column", "1", "-columnspan", "2", "-sticky", "w"});
  auto row = [&](const std::string& label, const std::string& field, const char* caption, const char* r) {
    tcl().call({"label", label, "-text", caption, "-anchor", "e", "-background", t.label_bg, "-foreground",
                t.label_fg});
    tcl().call({"grid", label, "-row", r, "-column", "1", "-sticky", "e"});
    tcl().call({"entry", field, "-borderwidth", "0", "-background", t.entry_bg, "-foreground", t.entry_fg,
                "-insertbackground", t.entry_fg});
    tcl().call({"grid", field, "-row", r, "-column", "2", "-sticky", "nsew"});
  };
  row(w + ".name_label", kNameField, "Device Name", "2");
  row(w + ".address_label", kAddressField, "Device Address", "3");
  std::string add = tcl().callback([this] { add_device(); }, "Add");
  tcl().call({"button", w + ".add_button", "-text", "Add", "-borderwidth", "0", "-background", t.button_bg,
              "-foreground", t.button_fg, "-highlightbackground", t.button_highlight, "-command", add});
  tcl().call({"grid", w + ".add_button", "-row", "4", "-column", "2", "-sticky", "nsew"});
  tcl().call({"label", kErrorLabel, "-text", "", "-background", t.label_bg, "-foreground", t.label_fg});
  tcl().call({"grid", kErrorLabel, "-row", "5", "-column", "1", "-columnspan", "2"});
  tcl().call({"bind", kNameField, "<Return>", add});
  tcl().call({"bind", kAddressField, "<Return>", add});
  tcl().call({"raise", kDialog});
  tcl().call({"focus", kNameField});
}

void OrvoGui::add_device() {
  // Return in a field while a connection runs: the "Add" button is disabled then.
  if (!bar_enabled_) return;
  std::string name = tcl().call({kNameField, "get"});
  std::string address = tcl().call({kAddressField, "get"});
  if (auto error = check_new_device(device_list, name, address)) {
    tcl().call({kErrorLabel, "configure", "-text", *error});
    return;
  }
  device_list.push_back({name, address});
  update_device_buttons();
  set_to_none();
  update_config();
}

void OrvoGui::set_to_none() {
  if (add_device_window) tcl().call({"destroy", *add_device_window});
  add_device_window.reset();
}

void OrvoGui::remove_device(const DeviceEntry& entry) {
  ui().run([&] {
    for (auto it = device_list.begin(); it != device_list.end(); ++it) {
      if (*it == entry) {
        device_list.erase(it);
        break;
      }
    }
    update_config();
    update_device_buttons();
    if (ip.get() == entry.address) ip.set(std::nullopt);
  });
}

// Called on the UI thread after a change: the write itself runs as a task.
void OrvoGui::update_config() {
  if (list_file_unreadable_) {
    update_terminal("The device list file could not be read at start, so it is not overwritten; "
                    "this change is kept until the tool is closed.");
    return;
  }
  DeviceList snapshot = device_list;
  unsigned long long ticket = ++saves_->next_ticket;
  auto queue = saves_;
  threaded(
      [this, queue, ticket, snapshot = std::move(snapshot)] {
        std::lock_guard lock(queue->mutex);
        if (ticket <= queue->last_written) return;
        try {
          save_device_list(config_path, snapshot);
          queue->last_written = ticket;
        } catch (const std::exception& e) {
          diag::error(e.what());
          update_terminal(std::string("Could not save the device list: ") + e.what());
        }
      },
      "update_config");
}
