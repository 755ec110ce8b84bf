// The device bar, the add-device dialog and the device list file behind them.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <tuple>

#include "gui_fixture.h"

namespace {

using namespace std::chrono_literals;

// Reads the file's bytes unchanged (binary mode, so no line-ending translation); a file that
// cannot be opened gives an empty string, which lets saved_as keep polling instead of failing at
// once.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test starts the window itself, after writing the device list it needs into the fixture
// directory.
class DeviceBar : public testsupport::GuiTest {
 protected:
  void SetUp() override {
    // Cleared before the base SetUp runs, so the window is started only through start_with once
    // devices.json holds the test's text.
    auto_start_ = false;
    GuiTest::SetUp();
  }
  void start_with(const std::string& devices_json) {
    // An empty argument writes no file at all; this is how the first-start case runs with no
    // devices.json present.
    if (!devices_json.empty()) {
      std::ofstream(dir_ / "devices.json", std::ios::binary) << devices_json;
    }
    start_gui();
  }
  // The bar's buttons in reading order (row by row, left to right), by their texts.
  std::vector<std::string> bar() {
    // Each button is kept as (y, x, text), so sorting orders by row first and then left to right;
    // a button at y=30, x=0 sorts after one at y=0, x=400.
    std::vector<std::tuple<int, int, std::string>> spots;
    // The bar is a canvas with one window item per button; "find all" lists their item ids.
    std::string items = tcl({OrvoGui::device_frame, "find", "all"});
    int n = std::stoi(tcl({"llength", items}));
    for (int i = 0; i < n; ++i) {
      std::string item = tcl({"lindex", items, std::to_string(i)});
      std::string xy = tcl({OrvoGui::device_frame, "coords", item});
      std::string w = tcl({OrvoGui::device_frame, "itemcget", item, "-window"});
      // Canvas coords come back as "x y", so index 1 is the row key and index 0 the column key.
      spots.emplace_back(std::stoi(tcl({"lindex", xy, "1"})), std::stoi(tcl({"lindex", xy, "0"})),
                         tcl({w, "cget", "-text"}));
    }
    std::sort(spots.begin(), spots.end());
    std::vector<std::string> texts;
    for (auto& s : spots) texts.push_back(std::get<2>(s));
    return texts;
  }
  void type_device(const std::string& name, const std::string& address) {
    // Each field is emptied before typing, so a case never inherits the previous case's text.
    tcl({".add_device_window.name_field", "delete", "0", "end"});
    tcl({".add_device_window.name_field", "insert", "0", name});
    tcl({".add_device_window.address_field", "delete", "0", "end"});
    tcl({".add_device_window.address_field", "insert", "0", address});
  }
  std::string error_line() { return tcl({".add_device_window.error_label", "cget", "-text"}); }
  // The save can land after the press has returned, so the exact bytes are polled for up to five
  // seconds.
  bool saved_as(const std::string& bytes) {
    return pump_until([&] { return read_file(dir_ / "devices.json") == bytes; }, 5s);
  }
};

TEST_F(DeviceBar, FirstStartCreatesEmptyList) {
  start_with("");
  // With no list file, the first start writes an empty JSON array, and the bar holds only the "+"
  // button.
  EXPECT_EQ(read_file(dir_ / "devices.json"), "[]");
  EXPECT_EQ(bar(), std::vector<std::string>{"+"});
}

TEST_F(DeviceBar, AddingShowsButtonsAndSaves) {
  start_with("");
  press(OrvoGui::add_device_button);
  EXPECT_EQ(tcl({"wm", "title", ".add_device_window"}), "Add Device");
  // Runs Tk's pending layout, so winfo reports the dialog's real size rather than its size before
  // mapping.
  tcl({"update"});
  EXPECT_EQ(tcl({"winfo", "width", ".add_device_window"}), "220");
  EXPECT_EQ(tcl({"winfo", "height", ".add_device_window"}), "140");
  EXPECT_EQ(tcl({"wm", "resizable", ".add_device_window"}), "0 0");
  EXPECT_EQ(tcl({"focus", "-lastfor", ".add_device_window"}), ".add_device_window.name_field");

  // Pressing "+" again keeps the one dialog and what was typed.
  type_device("Core", "192.168.1.20");
  press(OrvoGui::add_device_button);
  EXPECT_EQ(tcl({".add_device_window.name_field", "get"}), "Core");

  press(".add_device_window.add_button");
  EXPECT_EQ(tcl({"winfo", "exists", ".add_device_window"}), "0");
  EXPECT_FALSE(gui_->add_device_window);
  EXPECT_EQ(bar(), (std::vector<std::string>{"Core", "x", "+"}));
  // The file stores each device as a [name, address] pair, with ", " between the two items.
  EXPECT_TRUE(saved_as("[[\"Core\", \"192.168.1.20\"]]"));
}

TEST_F(DeviceBar, ValidationMessagesAndDoubles) {
  start_with("[[\"Core\", \"192.168.1.20\"]]");
  press(OrvoGui::add_device_button);
  struct Case {
    std::string name, address, message;
  };
  // Rejected entries: three malformed addresses, a trailing space, an IPv6 address, and two
  // duplicates, one matching on address and one on name.
  const Case cases[] = {
      {"New", "256.1.1.1", "ERROR: Please enter a valid IPv4 address"},
      {"New", "192.168.1.20", "ERROR: That device is already in the list"},
      {"New", "10.0.0", "ERROR: Please enter a valid IPv4 address"},
      {"Core", "10.0.0.2", "ERROR: That device is already in the list"},
      {"New", "10.0.0.1 ", "ERROR: Please enter a valid IPv4 address"},
      {"New", "fe80::1", "ERROR: Please enter a valid IPv4 address"},
  };
  for (const auto& c : cases) {
    type_device(c.name, c.address);
    // Return in the address field does what "Add" does.
    tcl({"update"});
    tcl({"focus", "-force", ".add_device_window.address_field"});
    tcl({"update"});
    ASSERT_EQ(tcl({"focus"}), ".add_device_window.address_field");
    // "-when now" handles the event before generate returns, so the error line read next already
    // shows that case's result.
    tcl({"event", "generate", ".add_device_window.address_field", "<Return>", "-when", "now"});
    EXPECT_EQ(error_line(), c.message) << c.name << " " << c.address;
  }
  EXPECT_EQ(gui_->device_list.size(), 1u);
  // Gives any stray save time to run; the file must still hold only the original device.
  pump_for(100ms);
  EXPECT_EQ(read_file(dir_ / "devices.json"), "[[\"Core\", \"192.168.1.20\"]]");

  // Other letter case is another name.
  type_device("core", "10.0.0.2");
  press(".add_device_window.add_button");
  EXPECT_EQ(bar(), (std::vector<std::string>{"Core", "x", "core", "x", "+"}));
}

TEST_F(DeviceBar, OutsideTextIsShownAndSavedAsTyped) {
  start_with("");
  // The name mixes Tcl command, brace, quote, variable and backslash syntax with a non-ASCII
  // letter; none of it may be evaluated.
  const std::string name = "[exec rm -rf ~] {\" $HOME\\; Ü";
  press(OrvoGui::add_device_button);
  type_device(name, "10.1.2.3");
  press(".add_device_window.add_button");
  EXPECT_EQ(bar(), (std::vector<std::string>{name, "x", "+"}));
  EXPECT_TRUE(saved_as("[[\"[exec rm -rf ~] {\\\" $HOME\\\\; \\u00dc\", \"10.1.2.3\"]]"));
  EXPECT_EQ(parse_device_list(read_file(dir_ / "devices.json")), (DeviceList{{name, "10.1.2.3"}}));
}

TEST_F(DeviceBar, RemovingTheCurrentDeviceClearsItsMarking) {
  start_with("[[\"A\", \"10.0.0.1\"], [\"B\", \"10.0.0.2\"]]");
  const Theme& t = gui_->theme();
  gui_->ip.set("10.0.0.2");
  gui_->online = true;
  ASSERT_TRUE(pump_until([&] { return tcl({".device_frame.device1", "cget", "-background"}) == t.button_fg; }));
  EXPECT_EQ(tcl({".device_frame.device0", "cget", "-background"}), t.button_bg);

  press(".device_frame.remove1");
  ASSERT_TRUE(saved_as("[[\"A\", \"10.0.0.1\"]]"));
  ASSERT_TRUE(pump_until([&] { return bar() == std::vector<std::string>{"A", "x", "+"}; }));
  // Removing the current device clears both the current address and the online flag.
  EXPECT_FALSE(gui_->ip.get());
  EXPECT_FALSE(gui_->online);
  pump_for(100ms);
  EXPECT_EQ(tcl({".device_frame.device0", "cget", "-background"}), t.button_bg);
}

TEST_F(DeviceBar, UnreadableListIsKeptAsideAndReported) {
  // Valid JSON that is not a list of pairs is moved to devices.json.invalid, and the terminal
  // names that file.
  start_with("{\"not\": \"a list\"}");
  EXPECT_EQ(bar(), std::vector<std::string>{"+"});
  EXPECT_EQ(read_file(dir_ / "devices.json.invalid"), "{\"not\": \"a list\"}");
  ASSERT_TRUE(pump_until([&] { return gui_->terminal_text().find("devices.json.invalid") != std::string::npos; }));
}

// Buttons wider than the window continue on further rows, in list order, each device
// button beside its remove button; the rows follow the window's width and the list, the
// marking and the slot commands stay with their devices, and the window grows in height.
TEST_F(DeviceBar, RowsFollowTheWidthAndTheList) {
  std::string json = "[";
  DeviceList list;
  for (int i = 0; i < 12; ++i) {
    std::string name = "Studio " + std::to_string(i) + " monitoring gateway north";
    // Each name ("Studio 0 monitoring gateway north" is 33 characters) is cut to 31, so every
    // button is wide enough to force several rows.
    name.resize(31, '#');
    list.push_back({name, "10.8.0." + std::to_string(i + 1)});
    json += std::string(i ? ", " : "") + "[\"" + name + "\", \"10.8.0." + std::to_string(i + 1) + "\"]";
  }
  start_with(json + "]");
  const Theme& t = gui_->theme();
  const std::string bar_path = OrvoGui::device_frame;
  // Runs a Tcl command and reads its result as an integer.
  auto number = [&](std::initializer_list<std::string_view> words) { return std::stoi(tcl(words)); };
  // Returns the (x, y) of the canvas item showing widget w, or (-1, -1) together with a test
  // failure when no item shows it.
  auto spot = [&](const std::string& w) {
    std::string items = tcl({bar_path, "find", "all"});
    for (int i = 0; i < number({"llength", items}); ++i) {
      std::string item = tcl({"lindex", items, std::to_string(i)});
      if (tcl({bar_path, "itemcget", item, "-window"}) == w) {
        std::string xy = tcl({bar_path, "coords", item});
        return std::pair<int, int>(number({"lindex", xy, "0"}), number({"lindex", xy, "1"}));
      }
    }
    ADD_FAILURE() << w << " is not in the bar";
    return std::pair<int, int>(-1, -1);
  };
  // The bar as the user reads it, and its shape: rows, pairs side by side, nothing past
  // the right edge, the window tall enough for the bar, the pages and the terminal pane.
  auto check = [&](const DeviceList& expected, const std::string& context) {
    tcl({"update"});
    std::vector<std::string> texts;
    for (const auto& e : expected) texts.insert(texts.end(), {e.name, "x"});
    texts.push_back("+");
    EXPECT_EQ(bar(), texts) << context;
    std::set<int> rows;
    const int room = number({"winfo", "width", bar_path});
    for (size_t i = 0; i < expected.size(); ++i) {
      std::string device = bar_path + ".device" + std::to_string(i), remove = bar_path + ".remove" + std::to_string(i);
      auto [dx, dy] = spot(device);
      auto [rx, ry] = spot(remove);
      EXPECT_EQ(ry, dy) << context << ": pair " << i;
      // A remove button sits one pixel past its device button's requested width, on the same row.
      EXPECT_EQ(rx, dx + number({"winfo", "reqwidth", device}) + 1) << context << ": pair " << i;
      EXPECT_LE(rx + number({"winfo", "reqwidth", remove}) + 1, room) << context << ": pair " << i;
      EXPECT_EQ(tcl({device, "cget", "-command"}), "::orvo_device_pick " + std::to_string(i)) << context;
      rows.insert(dy);
    }
    // The window must be at least as tall as the height part of its minimum size.
    EXPECT_GE(number({"winfo", "height", "."}), number({"lindex", tcl({"wm", "minsize", "."}), "1"})) << context;
    // The bar needs at least one "+"-button height per row it uses.
    EXPECT_GE(number({"winfo", "height", bar_path}), static_cast<int>(rows.size()) * number({"winfo", "reqheight", OrvoGui::add_device_button})) << context;
    return static_cast<int>(rows.size());
  };

  const int opening_height = number({"winfo", "height", "."});
  const int narrow_rows = check(list, "at the opening width");
  EXPECT_GT(narrow_rows, 1);

  // The current device stays marked wherever its button goes.
  gui_->ip.set("10.8.0.8");
  ASSERT_TRUE(pump_until([&] { return tcl({".device_frame.device7", "cget", "-background"}) == t.button_fg; }));

  // Wider: fewer rows; narrower again: as many as before, and the window is as tall as they need.
  tcl({"wm", "geometry", ".", "1280x" + std::to_string(opening_height)});
  const int wide_rows = check(list, "1280 wide");
  EXPECT_LT(wide_rows, narrow_rows);
  tcl({"wm", "geometry", ".", "683x" + std::to_string(opening_height)});
  EXPECT_EQ(check(list, "back to the narrowest"), narrow_rows);

  // Removing and adding re-flow the bar; the marking follows the device, not the slot.
  press(".device_frame.remove3");
  ASSERT_TRUE(pump_until([&] { return gui_->device_list.size() == 11; }));
  list.erase(list.begin() + 3);
  check(list, "after removing the fourth");
  ASSERT_TRUE(pump_until([&] { return tcl({".device_frame.device6", "cget", "-background"}) == t.button_fg; }));
  EXPECT_EQ(tcl({".device_frame.device7", "cget", "-background"}), t.button_bg);
  press(OrvoGui::add_device_button);
  type_device("Late arrival", "10.8.0.99");
  press(".add_device_window.add_button");
  // A new device goes at the end of the list and of the bar.
  list.push_back({"Late arrival", "10.8.0.99"});
  check(list, "after adding one");
}

}  // namespace
