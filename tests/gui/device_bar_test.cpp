// The device bar, the add-device dialog and the device list file behind them.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "gui_fixture.h"

namespace {

using namespace std::chrono_literals;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class DeviceBar : public testsupport::GuiTest {
 protected:
  void SetUp() override {
    auto_start_ = false;
    GuiTest::SetUp();
  }
  void start_with(const std::string& devices_json) {
    if (!devices_json.empty()) {
      std::ofstream(dir_ / "devices.json", std::ios::binary) << devices_json;
    }
    start_gui();
    // The list is loaded by a task; wait for the bar to be built.
    ASSERT_TRUE(pump_until([&] { return tcl({"winfo", "manager", OrvoGui::add_device_button}) == "grid"; }));
  }
  // The bar's buttons in column order, by their texts.
  std::vector<std::string> bar() {
    std::vector<std::pair<int, std::string>> cells;
    std::string slaves = tcl({"grid", "slaves", OrvoGui::device_frame});
    int n = std::stoi(tcl({"llength", slaves}));
    for (int i = 0; i < n; ++i) {
      std::string w = tcl({"lindex", slaves, std::to_string(i)});
      cells.emplace_back(std::stoi(tcl({"dict", "get", tcl({"grid", "info", w}), "-column"})),
                         tcl({w, "cget", "-text"}));
    }
    std::sort(cells.begin(), cells.end());
    std::vector<std::string> texts;
    for (auto& c : cells) texts.push_back(c.second);
    return texts;
  }
  void type_device(const std::string& name, const std::string& address) {
    tcl({".add_device_window.name_field", "delete", "0", "end"});
    tcl({".add_device_window.name_field", "insert", "0", name});
    tcl({".add_device_window.address_field", "delete", "0", "end"});
    tcl({".add_device_window.address_field", "insert", "0", address});
  }
  std::string error_line() { return tcl({".add_device_window.error_label", "cget", "-text"}); }
  bool saved_as(const std::string& bytes) {
    return pump_until([&] { return read_file(dir_ / "devices.json") == bytes; }, 5s);
  }
};

TEST_F(DeviceBar, FirstStartCreatesEmptyList) {
  start_with("");
  EXPECT_EQ(read_file(dir_ / "devices.json"), "[]");
  EXPECT_EQ(bar(), std::vector<std::string>{"+"});
}

TEST_F(DeviceBar, AddingShowsButtonsAndSaves) {
  start_with("");
  press(OrvoGui::add_device_button);
  EXPECT_EQ(tcl({"wm", "title", ".add_device_window"}), "Add Device");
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
  EXPECT_TRUE(saved_as("[[\"Core\", \"192.168.1.20\"]]"));
}

TEST_F(DeviceBar, ValidationMessagesAndDoubles) {
  start_with("[[\"Core\", \"192.168.1.20\"]]");
  press(OrvoGui::add_device_button);
  struct Case {
    std::string name, address, message;
  };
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
    tcl({"event", "generate", ".add_device_window.address_field", "<Return>", "-when", "now"});
    EXPECT_EQ(error_line(), c.message) << c.name << " " << c.address;
  }
  EXPECT_EQ(gui_->device_list.size(), 1u);
  pump_for(100ms);
  EXPECT_EQ(read_file(dir_ / "devices.json"), "[[\"Core\", \"192.168.1.20\"]]");

  // Other letter case is another name.
  type_device("core", "10.0.0.2");
  press(".add_device_window.add_button");
  EXPECT_EQ(bar(), (std::vector<std::string>{"Core", "x", "core", "x", "+"}));
}

TEST_F(DeviceBar, OutsideTextIsShownAndSavedAsTyped) {
  start_with("");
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
  EXPECT_FALSE(gui_->ip.get());
  EXPECT_FALSE(gui_->online);
  pump_for(100ms);
  EXPECT_EQ(tcl({".device_frame.device0", "cget", "-background"}), t.button_bg);
}

TEST_F(DeviceBar, UnreadableListIsKeptAsideAndReported) {
  start_with("{\"not\": \"a list\"}");
  EXPECT_EQ(bar(), std::vector<std::string>{"+"});
  EXPECT_EQ(read_file(dir_ / "devices.json.invalid"), "{\"not\": \"a list\"}");
  ASSERT_TRUE(pump_until([&] { return gui_->terminal_text().find("devices.json.invalid") != std::string::npos; }));
}

}  // namespace
