// The main window: frame, status bar, tabs, terminal pane and the error display.
#include <gtest/gtest.h>

#include <stdexcept>

#include "gui_fixture.h"

namespace {

using testsupport::GuiTest;
using namespace std::chrono_literals;

// Uses GuiTest's tcl, press and pump_until as they are, with no extra helpers.
class MainWindow : public GuiTest {};

TEST_F(MainWindow, TitleSizeAndStretch) {
  // Runs pending geometry work so that winfo reports the real mapped sizes.
  tcl({"update"});
  EXPECT_EQ(tcl({"wm", "title", "."}), "Orvo Manager - v2.8");
  // It opens at its minimum size: at least 683x600, more where its pages need it.
  const int width = std::stoi(tcl({"winfo", "width", "."}));
  // A minsize equal to the current size shows the window opened at its minimum.
  const int height = std::stoi(tcl({"winfo", "height", "."}));
  EXPECT_GE(width, 683);
  EXPECT_GE(height, 600);
  EXPECT_EQ(tcl({"wm", "minsize", "."}), std::to_string(width) + " " + std::to_string(height));

  // Records the page and terminal heights first, so the test can see which of the two takes up
  // extra height.
  int page_before = std::stoi(tcl({"winfo", "height", OrvoGui::main_frame}));
  int term_before = std::stoi(tcl({"winfo", "height", OrvoGui::term_text}));
  tcl({"wm", "geometry", ".", std::to_string(width) + "x" + std::to_string(height + 200)});
  tcl({"update"});
  // After growing the window by 200 px, the page keeps its height and the terminal absorbs all
  // 200.
  EXPECT_EQ(std::stoi(tcl({"winfo", "height", OrvoGui::main_frame})), page_before);
  EXPECT_EQ(std::stoi(tcl({"winfo", "height", OrvoGui::term_text})), term_before + 200);

  // It cannot be made smaller than its minimum.
  tcl({"wm", "geometry", ".", "500x400"});
  // The request for 500x400 is below the minsize, so the window must stay at the width and height
  // measured above.
  tcl({"update"});
  EXPECT_EQ(std::stoi(tcl({"winfo", "width", "."})), width);
  EXPECT_EQ(std::stoi(tcl({"winfo", "height", "."})), height);
}

TEST_F(MainWindow, StatusBarAndTabsAtStart) {
  const auto& s = gui_->status;
  // The placeholders include trailing spaces and are compared exactly, so changing their padding
  // breaks these checks.
  EXPECT_EQ(tcl({s.online_status_label, "cget", "-text"}), "Device: ");
  EXPECT_EQ(tcl({s.online_status, "cget", "-text"}), "...    ");
  EXPECT_EQ(tcl({s.device_ip_label, "cget", "-text"}), "IP: ");
  EXPECT_EQ(tcl({s.device_ip, "cget", "-text"}), "...    ");
  EXPECT_EQ(tcl({s.sync_status_label, "cget", "-text"}), "Sync: ");
  EXPECT_EQ(tcl({s.refresh_status_button, "cget", "-text"}), "\u27F3");
  EXPECT_EQ(tcl({s.sync_status, "cget", "-text"}), "...             ");
  // An empty manager means the offline sync label is not placed at start.
  EXPECT_EQ(tcl({"winfo", "manager", s.offline_sync_status}), "");
  // The cells, left to right.
  const std::pair<std::string, std::string> cells[] = {
      {s.online_status_label, "1"}, {s.online_status, "2"},         {s.divider_label2, "3"},
      {s.device_ip_label, "4"},     {s.device_ip, "5"},             {s.divider_label, "6"},
      {s.sync_status_label, "7"},   {s.refresh_status_button, "8"}, {s.sync_status, "9"}};
  // grid info returns a Tcl dict, and its -column entry gives each cell's position from 1 to 9.
  for (const auto& [path, column] : cells) {
    EXPECT_EQ(tcl({"dict", "get", tcl({"grid", "info", path}), "-column"}), column) << path;
  }

  // Four tabs placed, "Interfaces" not; "Add Senders" shown inverted.
  EXPECT_EQ(tcl({"llength", tcl({"grid", "slaves", OrvoGui::tab_frame})}), "4");
  // Here too, an empty manager means the Interfaces tab button is not gridded.
  EXPECT_EQ(tcl({"winfo", "manager", gui_->tabs.interfaces_tab}), "");
  const Theme& t = gui_->theme();
  // The active tab is shown with its colours swapped. The test polls because the colour may be
  // applied by a pending event.
  ASSERT_TRUE(pump_until([&] { return tcl({gui_->tabs.add_senders_tab, "cget", "-background"}) == t.button_fg; }));
  EXPECT_EQ(tcl({gui_->tabs.add_senders_tab, "cget", "-foreground"}), t.button_bg);
  for (const auto& tab : {gui_->tabs.add_receivers_tab, gui_->tabs.sessions_tab, gui_->tabs.settings_tab}) {
    EXPECT_EQ(tcl({tab, "cget", "-background"}), t.button_bg) << tab;
  }

  // A tab press moves the marking.
  press(gui_->tabs.sessions_tab);
  // active_tab holds the tab's label text, and the colour swap follows it.
  EXPECT_EQ(gui_->active_tab.get(), "Sessions");
  ASSERT_TRUE(pump_until([&] { return tcl({gui_->tabs.sessions_tab, "cget", "-background"}) == t.button_fg; }));
  EXPECT_EQ(tcl({gui_->tabs.add_senders_tab, "cget", "-background"}), t.button_bg);
}

TEST_F(MainWindow, TerminalPaneWriters) {
  // update_terminal replaces the whole pane, so "first" does not survive.
  gui_->update_terminal("first");
  gui_->update_terminal("second\nmessage");
  EXPECT_EQ(gui_->terminal_text(), "second\nmessage");
  // term_insert_start prepends and term_append adds at the end. term_delete_first_line then
  // removes "top" together with its newline.
  gui_->term_insert_start("top\n");
  gui_->term_append("\nend");
  EXPECT_EQ(gui_->terminal_text(), "top\nsecond\nmessage\nend");
  gui_->term_delete_first_line();
  EXPECT_EQ(gui_->terminal_text(), "second\nmessage\nend");
  // The writers leave the pane disabled, which is why the typed keys below have no effect.
  EXPECT_EQ(tcl({OrvoGui::term_text, "cget", "-state"}), "disabled");

  // Typing into the pane changes nothing.
  tcl({"update"});
  // Key events go to the focused widget, so focus is forced onto the pane. The update before it
  // ensures the window is mapped.
  tcl({"focus", "-force", OrvoGui::term_text});
  tcl({"update"});
  ASSERT_EQ(tcl({"focus"}), OrvoGui::term_text);
  for (const char* key : {"a", "b", "Return", "BackSpace", "Delete"}) {
    // Using -when now handles each key at once, before the text is read back.
    tcl({"event", "generate", OrvoGui::term_text, "<KeyPress>", "-keysym", key, "-when", "now"});
  }
  tcl({"update"});
  EXPECT_EQ(gui_->terminal_text(), "second\nmessage\nend");
}

TEST_F(MainWindow, CopyMenuCopiesSelectionOnly) {
  gui_->update_terminal("alpha beta gamma");
  tcl({"clipboard", "clear"});
  tcl({"clipboard", "append", "untouched"});

  // Nothing selected: the clipboard keeps what it had.
  tcl({".term_menu", "invoke", "0"});
  EXPECT_EQ(tcl({"clipboard", "get"}), "untouched");

  EXPECT_EQ(tcl({".term_menu", "entrycget", "0", "-label"}), " Copy");
  // "alpha " is 6 characters, so indices 1.6 to 1.10 select "beta". Likewise, 1.11 to 1.16 select
  // "gamma".
  tcl({OrvoGui::term_text, "tag", "add", "sel", "1.6", "1.10"});
  tcl({".term_menu", "invoke", "0"});
  EXPECT_EQ(tcl({"clipboard", "get"}), "beta");

  // Control+C does the same.
  tcl({OrvoGui::term_text, "tag", "remove", "sel", "1.0", "end"});
  tcl({OrvoGui::term_text, "tag", "add", "sel", "1.11", "1.16"});
  tcl({"update"});
  tcl({"focus", "-force", OrvoGui::term_text});
  tcl({"update"});
  ASSERT_EQ(tcl({"focus"}), OrvoGui::term_text);
  tcl({"event", "generate", OrvoGui::term_text, "<Control-c>", "-when", "now"});
  EXPECT_EQ(tcl({"clipboard", "get"}), "gamma");
}

TEST_F(MainWindow, FailingCallbackIsShownAndWindowGoesOn) {
  // callback turns the lambda into a Tcl command name. The exception it throws is reported in the
  // terminal instead of ending the event loop.
  std::string cmd = gui_->tcl().callback([] { throw std::invalid_argument("invalid literal for port: 'abc'"); },
                                         "create_sender_button");
  tcl({"button", ".thrower", "-command", cmd});
  press(".thrower");
  std::string text = gui_->terminal_text();
  // The report starts with the message line, followed by a rule of 81 dashes.
  const std::string header =
      "ERROR! Check you have entered correct values and that you have a valid connection\n" + std::string(81, '-') +
      "\n";
  ASSERT_EQ(text.substr(0, header.size()), header);
  // The report's last line is the exception's type name, then ": " and its message.
  EXPECT_EQ(text.substr(text.rfind('\n') + 1), "std::invalid_argument: invalid literal for port: 'abc'");
  EXPECT_EQ(tcl({OrvoGui::term_text, "cget", "-state"}), "disabled");

  // A second failure replaces the first report, also one raised inside Tcl itself.
  tcl({"button", ".tcl_thrower", "-command", "error {no such thing}"});
  // Scheduling the invoke with "after 0" makes the error surface from the event loop, so the test
  // pumps until it appears.
  tcl({"after", "0", ".tcl_thrower invoke"});
  ASSERT_TRUE(pump_until([&] { return gui_->terminal_text().find("no such thing") != std::string::npos; }));
  text = gui_->terminal_text();
  EXPECT_EQ(text.substr(0, header.size()), header);
  EXPECT_EQ(text.find("invalid literal"), std::string::npos);
  // Errors raised by Tcl itself are reported with a "TclError: " prefix.
  EXPECT_EQ(text.substr(text.rfind('\n') + 1), "TclError: no such thing");

  // The window still works.
  gui_->update_terminal("still here");
  // Normal writes still replace the error report afterwards.
  EXPECT_EQ(gui_->terminal_text(), "still here");
}

}  // namespace
