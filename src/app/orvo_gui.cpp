/*
 * Builds the tool's main window and terminal pane, and runs the UI. The constructor keeps a fixed
 * order: the log and the config path first, then the interpreter and the UI thread. Next come the
 * window, the terminal, the device bar, the status bar, the tab bar and the page area. Last it
 * starts the background loops and shows the first page. Tk is driven as lists of command words
 * through tcl(). The terminal writers go through ui().run or ui().get so worker threads can call
 * them, and the pane stays disabled except inside a Writable scope. threaded starts detached
 * threads that log any failure.
 */
#include "app/orvo_gui.h"

#include <cstdlib>
#include <exception>

#include "base/diag_log.h"

OrvoGui::OrvoGui(Start start, Waits w) : waits(w) {
  // The log of the tool itself (never the terminal pane); the SSH client's own transport
  // log is left switched off, so it is shown and written nowhere.
  diag::open(std::filesystem::current_path() / "orvo-manager.log");
  // Resolved against the working directory at start-up, as the log is.
  config_path = std::filesystem::current_path() / "devices.json";

  tcl_ = std::make_unique<tk::Interp>();
  ui_ = std::make_unique<tk::UiThread>();
  // Set before any widget callback exists, so every callback failure reaches show_error.
  tcl_->set_error_reporter([this](const tk::Failure& f) { show_error(f); });
  make_windows();

  build_main_window();
  build_terminal_pane();

  // Device bar and its "+" button; the device buttons come from the device list. The bar
  // is a canvas so that its buttons can continue on further rows, and scroll when those
  // rows would not fit the screen; it asks for no width of its own.
  tcl().call({"canvas", device_frame, "-background", theme_.label_bg, "-borderwidth", "0",
              "-highlightthickness", "0", "-width", "1", "-height", "1"});
  tcl().call({"grid", device_frame, "-row", "1", "-column", "1", "-columnspan", "10", "-sticky", "nsew"});
  // The scrollbar and the canvas are linked both ways: the scrollbar moves the canvas's view, and
  // the canvas reports its position back to the scrollbar.
  tcl().call({"scrollbar", device_scroll, "-orient", "vertical", "-command", std::string(device_frame) + " yview"});
  tcl().call({device_frame, "configure", "-yscrollcommand", std::string(device_scroll) + " set"});
  tcl().call({"button", add_device_button, "-text", "+", "-font", "TkDefaultFont 14", "-background",
              theme_.button_bg, "-foreground", theme_.button_fg, "-highlightbackground",
              theme_.button_highlight, "-borderwidth", "0", "-command",
              tcl().callback([this] { add_new_device(); }, "add_device_button")});
  build_device_bar_commands();
  // The device list and its highlighting each run on a detached thread of their own.
  threaded([this] { manage_devices(); }, "manage_devices");
  threaded([this] { highlight_active_device(); }, "highlight_active_device");

  build_status_bar();
  build_network_button();
  online = false;
  build_tab_bar();
  threaded([this] { highlight_active_tab(); }, "highlight_active_tab");

  tcl().call({"frame", main_frame, "-background", theme_.label_bg, "-borderwidth", "0",
              "-highlightthickness", "0"});
  tcl().call({"grid", main_frame, "-row", "4", "-column", "1", "-rowspan", "11", "-columnspan", "8",
              "-sticky", "nsew"});
  // Row 15 is the row given weight 1 in build_main_window, so the terminal takes any extra height.
  tcl().call({"grid", term_text, "-row", "15", "-column", "1", "-rowspan", "13", "-columnspan", "8",
              "-sticky", "nsew"});
  tcl().call({"grid", ".term_scroll", "-row", "15", "-column", "9", "-rowspan", "13", "-sticky", "ns"});

  create_page_widgets();
  ssm_capability = false;
  fit_window_to_pages();
  start_loops();
  build_ui("add_senders");

  // Without run_loop the constructor returns once the windows are built, with no event loop and no
  // announcement listener.
  if (start == Start::run_loop) {
    listen_for_announced_streams();
    ui().loop();
    // destroy_all ends the process, so the constructor never returns from this branch.
    destroy_all();
  }
}

void OrvoGui::build_main_window() {
  tcl().call({"wm", "title", ".", "Orvo Manager - " + sw_version});
  tcl().call({"wm", "geometry", ".", "683x600"});
  tcl().call({"wm", "minsize", ".", "683", "600"});
  tcl().call({".", "configure", "-background", theme_.window_bg});
  tcl().call({"grid", "columnconfigure", ".", "1", "-weight", "1"});
  tcl().call({"grid", "rowconfigure", ".", "15", "-weight", "1"});
  // Closing the window ends the whole process through destroy_all.
  tcl().call({"wm", "protocol", ".", "WM_DELETE_WINDOW", tcl().callback([this] { destroy_all(); }, "close")});

  // Courier New where the machine has it, else a fixed-pitch family that stands in for it.
  std::string families = tcl().call({"font", "families"});
  // The fallback if none of the candidates below is installed.
  status_font_family = "Courier";
  for (const char* candidate : {"Courier New", "DejaVu Sans Mono", "Liberation Mono"}) {
    // lsearch -exact returns "-1" for a family that is absent; the first candidate found, in the
    // order listed, wins.
    if (tcl().call({"lsearch", "-exact", families, candidate}) != "-1") {
      status_font_family = candidate;
      break;
    }
  }
}

void OrvoGui::build_status_bar() {
  const Theme& t = theme_;
  tcl().call({"frame", status_frame, "-background", t.terminal_bg, "-borderwidth", "0",
              "-highlightthickness", "0"});
  tcl().call({"grid", status_frame, "-row", "2", "-column", "1", "-columnspan", "10", "-sticky", "nsew"});
  // Built as a Tcl list, so a family name with spaces, such as Courier New, stays one element.
  std::string font = tcl().call({"list", status_font_family, "10", "bold"});
  auto caption = [&](const std::string& path, const std::string& text, int column) {
    tcl().call({"label", path, "-text", text, "-font", font, "-anchor", "e", "-background", t.terminal_bg,
                "-foreground", t.label_fg});
    tcl().call({"grid", path, "-row", "1", "-column", std::to_string(column), "-sticky", "nsew"});
  };
  // Value labels are only created here; each one is gridded where it is used.
  auto value = [&](const std::string& path, const std::string& text) {
    tcl().call({"label", path, "-text", text, "-font", font, "-anchor", "center", "-background",
                t.terminal_bg, "-foreground", t.terminal_fg});
  };
  auto spacer = [&](const std::string& path, int column) {
    tcl().call({"label", path, "-text", "    ", "-font", "TkDefaultFont 12", "-background", t.terminal_bg,
                "-foreground", t.label_fg});
    tcl().call({"grid", path, "-row", "1", "-column", std::to_string(column), "-sticky", "nsew"});
  };
  caption(status.online_status_label, "Device: ", 1);
  value(status.online_status, "...    ");
  tcl().call({"grid", status.online_status, "-row", "1", "-column", "2", "-sticky", "nsew"});
  spacer(status.divider_label2, 3);
  caption(status.device_ip_label, "IP: ", 4);
  value(status.device_ip, "...    ");
  tcl().call({"grid", status.device_ip, "-row", "1", "-column", "5", "-sticky", "nsew"});
  spacer(status.divider_label, 6);
  caption(status.sync_status_label, "Sync: ", 7);
  tcl().call({"button", status.refresh_status_button, "-text", "\u27F3", "-font", "TkDefaultFont 12",
              "-background", t.terminal_bg, "-foreground", t.label_fg, "-activebackground", t.terminal_bg,
              "-activeforeground", t.label_fg, "-borderwidth", "0", "-highlightthickness", "0", "-command",
              tcl().callback([this] { threaded([this] { show_sync_status(); }, "show_sync_status"); }, "refresh_status_button")});
  tcl().call({"grid", status.refresh_status_button, "-row", "1", "-column", "8", "-sticky", "nsew"});
  value(status.sync_status, "...             ");
  tcl().call({"grid", status.sync_status, "-row", "1", "-column", "9", "-columnspan", "3", "-sticky", "nsew"});
  // Created without being placed, so it takes no space here.
  value(status.offline_sync_status, "...             ");
}

std::vector<std::array<std::string, 3>> OrvoGui::tab_table() const {
  // Each row holds the tab's text, its button path and its page key. The text is what active_tab
  // holds and what highlight_active_tab compares.
  return {{"Add Senders", tabs.add_senders_tab, "add_senders"},
          {"Add Receivers", tabs.add_receivers_tab, "add_receivers"},
          {"Sessions", tabs.sessions_tab, "sessions"},
          {"Settings", tabs.settings_tab, "settings"},
          {"Interfaces", tabs.interfaces_tab, "interfaces"}};
}

void OrvoGui::build_tab_bar() {
  const Theme& t = theme_;
  tcl().call({"frame", tab_frame, "-background", t.label_bg, "-borderwidth", "0", "-highlightthickness", "0"});
  tcl().call({"grid", tab_frame, "-row", "3", "-column", "1", "-columnspan", "6", "-sticky", "nsew"});
  int column = 1;
  for (const auto& [text, path, key] : tab_table()) {
    // Copies are made because the callback outlives the loop and its bindings.
    std::string tab_text = text, page_key = key;
    tcl().call({"button", path, "-text", text, "-font", "TkDefaultFont 10", "-background", t.button_bg,
                "-foreground", t.button_fg, "-highlightbackground", t.button_highlight, "-borderwidth", "0",
                "-command", tcl().callback(
                                [this, tab_text, page_key] {
                                  set_active_tab(tab_text);
                                  build_ui(page_key);
                                },
                                path)});
    // The Interfaces button is created but not placed. The column still advances, so the other
    // tabs keep their positions.
    if (key != "interfaces") {
      tcl().call({"grid", path, "-row", "1", "-column", std::to_string(column), "-padx", "1", "-pady", "1",
                  "-sticky", "nsew"});
    }
    ++column;
  }
}

void OrvoGui::build_terminal_pane() {
  const Theme& t = theme_;
  // Created disabled so the user cannot type into it; writers open it through Writable.
  tcl().call({"text", term_text, "-height", "20", "-borderwidth", "0", "-highlightthickness", "0",
              "-background", t.terminal_bg, "-foreground", t.terminal_fg, "-insertbackground", t.terminal_fg,
              "-state", "disabled", "-yscrollcommand", ".term_scroll set"});
  tcl().call({"scrollbar", ".term_scroll", "-orient", "vertical", "-command", std::string(term_text) + " yview"});
  tcl().call({"menu", ".term_menu", "-tearoff", "0"});
  std::string copy = tcl().callback([this] { copy_terminal_selection(); }, "copy");
  tcl().call({".term_menu", "add", "command", "-label", " Copy", "-command", copy});
  // "; break" stops the text widget's own bindings from also handling Control-c.
  tcl().call({"bind", term_text, "<Control-c>", copy + "; break"});
  std::string popup = tcl().callback(
      tk::Handler([this](const tk::Words& args) {
        try {
          tcl().call({"focus", term_text});
          // %X and %Y arrive as screen coordinates; the menu opens 40 pixels right and 10 below
          // the pointer. A bad number throws into the catch below.
          int x = std::stoi(args.at(0)), y = std::stoi(args.at(1));
          tcl().call({"tk_popup", ".term_menu", std::to_string(x + 40), std::to_string(y + 10), "0"});
        } catch (...) {
          // A menu that cannot be shown is no failure of the user's.
        }
        return std::string();
      }),
      "copy menu");
  tcl().call({"bind", term_text, "<Button-3>", popup + " %X %Y; break"});
}

void OrvoGui::copy_terminal_selection() {
  // With no selection there is nothing to copy, and "sel.first" would raise an error.
  if (tcl().call({term_text, "tag", "ranges", "sel"}).empty()) return;
  std::string text = tcl().call({term_text, "get", "sel.first", "sel.last"});
  tcl().call({"clipboard", "clear"});
  // "--" keeps text that starts with '-' from being read as an option.
  tcl().call({"clipboard", "append", "--", text});
}

void OrvoGui::start_loops() {
  threaded([this] { check_fields(); }, "check_fields");
  threaded([this] { check_protocol_option(); }, "check_protocol_option");
}

// --- task runner -------------------------------------------------------------------

void OrvoGui::threaded(std::function<void()> fn, std::string name) {
  // The thread is detached, so nothing waits for it. A failure is logged under the task's name
  // instead of ending the process.
  std::thread([fn = std::move(fn), name = std::move(name)] {
    try {
      fn();
    } catch (const std::exception& e) {
      diag::error("task " + name + " ended: " + tk::kind_of(e) + ": " + e.what());
    } catch (...) {
      diag::error("task " + name + " ended by an unknown failure");
    }
  }).detach();
}

// --- terminal pane -------------------------------------------------------------------

namespace {
// Opens the pane for writing on construction and closes it again on destruction, even when a call
// in between throws. The destructor swallows errors so that it never throws during unwinding.
struct Writable {
  tk::Interp& tcl;
  explicit Writable(tk::Interp& t) : tcl(t) { tcl.call({OrvoGui::term_text, "configure", "-state", "normal"}); }
  ~Writable() {
    try {
      tcl.call({OrvoGui::term_text, "configure", "-state", "disabled"});
    } catch (...) {
    }
  }
};
}  // namespace

void OrvoGui::update_terminal(const std::string& text) {
  // Replaces the whole pane with `text`.
  ui().run([&] {
    Writable w(tcl());
    tcl().call({term_text, "delete", "1.0", "end"});
    tcl().call({term_text, "insert", "end", text});
  });
}

bool OrvoGui::show_if_current(const std::optional<std::string>& address,
                              const std::shared_ptr<orvo_module::HttpSession>& device_session,
                              const std::string& action, const std::string& text) {
  // The check and the write are one step of the UI thread: a connection pass names its new
  // device before it writes anything to the pane, so a result checked here as current
  // cannot land after the new device's messages.
  const bool shown = ui().get<bool>([&] {
    if (!still_current(address, device_session)) return false;
    Writable w(tcl());
    tcl().call({term_text, "delete", "1.0", "end"});
    tcl().call({term_text, "insert", "end", text});
    return true;
  });
  if (!shown && !text.empty()) {
    // One log line per result: its line breaks are written as \n and \r.
    std::string line;
    // Example: "a\nb" is logged as a\nb on one line.
    for (char c : text) {
      if (c == '\n') line += "\\n";
      else if (c == '\r') line += "\\r";
      else line += c;
    }
    diag::info(action + " on " + address.value_or("no device") +
               " answered after another connection was made; not shown: " + line);
  }
  return shown;
}

// The same currency check as show_if_current, but a dropped piece of text is not logged.
void OrvoGui::append_if_current(const std::optional<std::string>& address,
                                const std::shared_ptr<orvo_module::HttpSession>& device_session,
                                const std::string& text) {
  ui().run([&] {
    if (!still_current(address, device_session)) return;
    Writable w(tcl());
    tcl().call({term_text, "insert", "end", text});
  });
}

void OrvoGui::term_clear() {
  ui().run([&] {
    Writable w(tcl());
    tcl().call({term_text, "delete", "1.0", "end"});
  });
}

void OrvoGui::term_append(const std::string& text) {
  ui().run([&] {
    Writable w(tcl());
    tcl().call({term_text, "insert", "end", text});
  });
}

void OrvoGui::term_insert_start(const std::string& text) {
  ui().run([&] {
    Writable w(tcl());
    // Inserts at "1.0", before everything already in the pane.
    tcl().call({term_text, "insert", "1.0", text});
  });
}

void OrvoGui::term_delete_first_line() {
  ui().run([&] {
    Writable w(tcl());
    // "1.0" to "2.0" removes the first line together with its line break.
    tcl().call({term_text, "delete", "1.0", "2.0"});
  });
}

std::string OrvoGui::terminal_text() {
  // "end-1c" leaves out the final newline that a Tk text widget always holds.
  return ui().get<std::string>([&] { return tcl().call({term_text, "get", "1.0", "end-1c"}); });
}

// The report has a fixed heading, a rule of 81 dashes, the chain lines, and then kind and message.
// It is also logged, and it replaces the pane's content directly.
void OrvoGui::show_error(const tk::Failure& failure) {
  std::string report = "ERROR! Check you have entered correct values and that you have a valid connection\n";
  report += std::string(81, '-') + "\n";
  for (const auto& line : failure.chain) report += line + "\n";
  report += failure.kind + ": " + failure.message;
  diag::error("callback failed: " + failure.kind + ": " + failure.message);
  Writable w(tcl());
  tcl().call({term_text, "delete", "1.0", "end"});
  tcl().call({term_text, "insert", "end", report});
}

void OrvoGui::destroy_all() {
  end_windows();
  diag::flush();
  // _Exit skips destructors and exit handlers, so the flush above is what gets the log written.
  // Detached threads end along with the process.
  std::_Exit(0);
}

// --- tabs ----------------------------------------------------------------------------

void OrvoGui::set_active_tab(const std::string& tab) { active_tab.set(tab); }

void OrvoGui::highlight_active_tab() {
  // Every tab_marking period, the active tab gets the button colours swapped (foreground as
  // background, and the reverse); the other tabs get the normal colours.
  ui().every(waits.tab_marking, [this] {
    std::string active = active_tab.get();
    for (const auto& [text, path, key] : tab_table()) {
      bool on = text == active;
      tcl().call({path, "configure", "-background", on ? theme_.button_fg : theme_.button_bg, "-foreground",
                  on ? theme_.button_bg : theme_.button_fg});
    }
  });
}
