// Choosing a device: probe, type, status bar, pages adapted to the type, settings loaded.
#include <gtest/gtest.h>

#include <fstream>

#include "api/orvo_module.h"
#include "gui_fixture.h"
#include "sim_process.h"

namespace {

using namespace std::chrono_literals;
using orvo_test::SimDeviceSpec;
using orvo_test::SimProcess;

class Connection : public testsupport::GuiTest {
 protected:
  void SetUp() override {
    auto_start_ = false;
    GuiTest::SetUp();
  }

  // Starts the window with these devices in its list.
  void start_with(const std::vector<std::pair<std::string, std::string>>& devices) {
    DeviceList list;
    for (const auto& [name, address] : devices) list.push_back({name, address});
    save_device_list(dir_ / "devices.json", list);
    start_gui();
    ASSERT_TRUE(pump_until([&] { return gui_->device_list.size() == devices.size(); }));
  }

  // Presses the device's button and waits until the sequence has ended (device bar enabled
  // and a final message); returns every distinct terminal text seen on the way.
  std::vector<std::string> connect(size_t slot, std::chrono::milliseconds timeout = 30s) {
    std::vector<std::string> seen;
    gui_->update_terminal("");
    press(".device_frame.device" + std::to_string(slot));
    auto final_text = [&] {
      std::string t = gui_->terminal_text();
      if (seen.empty() || seen.back() != t) seen.push_back(t);
      bool final = (t.rfind("Successfully connected to ", 0) == 0 || t.rfind("Failed to connect to ", 0) == 0) &&
                   count_starting_with(seen, "Attempting to connect to ") > 0;
      return final && tcl({OrvoGui::add_device_button, "cget", "-state"}) == "normal";
    };
    EXPECT_TRUE(pump_until(final_text, timeout)) << "last text: " << gui_->terminal_text();
    return seen;
  }

  std::string text(const std::string& widget) { return tcl({widget, "cget", "-text"}); }
  std::string field(const std::string& widget) { return tcl({widget, "get"}); }
  std::string var(const std::string& name) { return gui_->tcl().get_var(name); }
  bool placed(const std::string& widget) { return tcl({"winfo", "manager", widget}) == "grid"; }
  std::vector<std::string> options(const std::string& dropdown) {
    std::vector<std::string> labels;
    int last = std::stoi(tcl({dropdown + ".menu", "index", "end"}));
    for (int i = 0; i <= last; ++i) labels.push_back(tcl({dropdown + ".menu", "entrycget", std::to_string(i), "-label"}));
    return labels;
  }
  static int count_starting_with(const std::vector<std::string>& texts, const std::string& prefix) {
    int n = 0;
    for (const auto& t : texts) n += t.rfind(prefix, 0) == 0;
    return n;
  }
};

TEST_F(Connection, FirstConnectionRunsTwiceAndFillsTheForms) {
  // PTP reads that take a moment keep the first pass's status refresh from finishing
  // before that pass checks the status shown, as on a real network.
  SimProcess sim({SimDeviceSpec{"KM7140", {"delay=300:/morvek/sync/ptp"}, ""}});
  start_with({{"Plexo", sim.address()}});
  const std::string a = sim.address();
  auto seen = connect(0);

  EXPECT_EQ(seen.back(), "Successfully connected to " + a);
  // At the first connection after start the status shown at the check is still the
  // placeholder, so the sequence runs a second full pass.
  EXPECT_EQ(count_starting_with(seen, "Attempting to connect to " + a + ", please wait..."), 2);
  EXPECT_TRUE(gui_->online);
  EXPECT_EQ(gui_->type.get(), "Plexo I/O");
  EXPECT_TRUE(gui_->ssm_capability);

  const auto& s = gui_->status;
  EXPECT_EQ(text(s.online_status), "Plexo I/O");
  EXPECT_EQ(text(s.device_ip), a);
  EXPECT_EQ(text(s.sync_status), "SLAVE / PASSIVE");
  EXPECT_TRUE(placed(s.sync_status));
  EXPECT_FALSE(placed(s.offline_sync_status));
  EXPECT_EQ(tcl({".device_frame.device0", "cget", "-state"}), "normal");
  EXPECT_EQ(tcl({".device_frame.remove0", "cget", "-state"}), "normal");

  // Tabs and NIC pairs for this type.
  EXPECT_TRUE(placed(gui_->tabs.interfaces_tab));
  const PageWidgets& p = gui_->pages;
  EXPECT_EQ(options(p.src_nic_dropdown), (std::vector<std::string>{"0/1", "2/3"}));
  EXPECT_EQ(options(p.dst_nic_dropdown), (std::vector<std::string>{"0/1", "2/3"}));
  EXPECT_EQ(var(p.src_nic), "0/1");

  // The settings read: PTP and hardware values in the Settings forms, the interfaces of
  // the device in order, and the link offset for its packet time.
  ASSERT_TRUE(pump_until([&] { return field(p.dst_linkoffset_field) == "2000"; }));
  auto hw = sim.state()["morvek"]["hardware"];
  EXPECT_EQ(field(p.domain_field), "0");
  EXPECT_EQ(field(p.priority1_field), "128");
  EXPECT_EQ(field(p.priority2_field), "128");
  EXPECT_EQ(var(p.slave_only), "1");
  EXPECT_EQ(var(p.pri_sync_int), "125ms");
  EXPECT_EQ(var(p.pri_announce_int), "2s");
  EXPECT_EQ(field(p.pri_announce_timeout_field), "3");
  EXPECT_EQ(var(p.ptime), "125");
  EXPECT_EQ(var(p.operatinglevel), "18 dBu");
  EXPECT_EQ(var(p.headroom), "24 dB");
  EXPECT_EQ(var(p.impedance), "18 dBu");
  for (int nic : {0, 1, 2, 3}) {
    auto n = hw["nics"][std::to_string(nic)];
    EXPECT_EQ(field(p.nic(nic).ip_field), n["address"].get<std::string>()) << nic;
    EXPECT_EQ(field(p.nic(nic).mask_field), n["netmask"].get<std::string>()) << nic;
    EXPECT_EQ(field(p.nic(nic).gw_field), n["gateway"].get<std::string>()) << nic;
  }
}

TEST_F(Connection, ServiceDownAndUnreachableDevicesFail) {
  // Loopback answers the probe, but nothing listens on this address.
  const std::string silent = "127.255.255.254";
  start_with({{"Down", silent}, {"Gone", "10.0.0.300"}});
  auto seen = connect(0);
  EXPECT_EQ(seen.back(), "Failed to connect to " + silent);
  EXPECT_EQ(count_starting_with(seen, "Unrecognised device: "), 1);
  EXPECT_FALSE(gui_->online);
  EXPECT_FALSE(gui_->type.get());
  EXPECT_EQ(text(gui_->status.online_status), "...    ");
  EXPECT_EQ(text(gui_->status.device_ip), "...    ");
  EXPECT_TRUE(placed(gui_->status.offline_sync_status));

  // An address the probe never gets (not IPv4, from a hand-edited list) is unreachable:
  // no "Unrecognised device", the button stays marked, device actions stay disabled.
  seen = connect(1);
  EXPECT_EQ(seen.back(), "Failed to connect to 10.0.0.300");
  EXPECT_EQ(count_starting_with(seen, "Unrecognised device: "), 0);
  EXPECT_EQ(gui_->ip.get(), "10.0.0.300");
  const Theme& t = gui_->theme();
  EXPECT_TRUE(pump_until([&] { return tcl({".device_frame.device1", "cget", "-background"}) == t.button_fg; }));
  EXPECT_TRUE(pump_until([&] { return tcl({gui_->pages.create_source_button, "cget", "-state"}) == "disabled"; }));
  EXPECT_TRUE(placed(gui_->tabs.interfaces_tab));
}

TEST_F(Connection, TabsFollowTheDeviceType) {
  SimProcess sim({SimDeviceSpec{"KM7130", {}, ""}, SimDeviceSpec{"KM7160", {}, ""}, SimDeviceSpec{"KM7140", {}, ""}});
  start_with({{"Zephon", sim.address(0)}, {"Panel", sim.address(1)}, {"Plexo", sim.address(2)}});

  connect(0);
  EXPECT_EQ(gui_->type.get(), "Zephon Core");
  EXPECT_FALSE(placed(gui_->tabs.interfaces_tab));
  // A Zephon Core gets the fixed link offset whatever its packet time.
  EXPECT_TRUE(pump_until([&] { return field(gui_->pages.dst_linkoffset_field) == "2000"; }));

  connect(1);
  EXPECT_EQ(gui_->type.get(), "Voxa Panel");
  EXPECT_TRUE(placed(gui_->tabs.interfaces_tab));
  EXPECT_EQ(options(gui_->pages.src_nic_dropdown), (std::vector<std::string>{"0/1", "2/3", "4/5", "6/7"}));

  // With Interfaces shown, connecting to a Plexo I/O moves to Settings.
  press(gui_->tabs.interfaces_tab);
  ASSERT_EQ(gui_->active_tab.get(), "Interfaces");
  connect(2);
  EXPECT_EQ(gui_->active_tab.get(), "Settings");
  EXPECT_TRUE(placed(gui_->pages.sync_frame));
}

// The conversions of the settings load, each from a device state changed in the simulator.
TEST_F(Connection, SettingsLoadConversions) {
  SimProcess sim({SimDeviceSpec{"KM7110", {}, ""}});
  start_gui();
  make_current(sim.address(), "Tolva-X Combo I/O");
  const PageWidgets& p = gui_->pages;

  struct Case {
    const char* pointer;
    nlohmann::ordered_json value;
    std::string variable_or_field;
    bool is_field;
    std::string expected;
  };
  const Case cases[] = {
      {"/hardware/operatinglevel", 185, p.operatinglevel, false, "18 dBu"},
      {"/hardware/micheadroom", 360, p.headroom, false, "36 dB"},
      {"/sync/ptp/syncinterval", {4, 4}, p.pri_sync_int, false, "16s"},
      {"/sync/ptp/announceinterval", {-3, 1}, p.pri_announce_int, false, "125ms"},
      {"/sync/ptp/syncinterval", {9, -3}, p.sec_sync_int, false, "0"},
      {"/hardware/packettime", 1000, p.dst_linkoffset_field, true, "20000"},
      {"/hardware/packettime", 250, p.dst_linkoffset_field, true, "4000"},
      {"/hardware/packettime", 125, p.dst_linkoffset_field, true, "2000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pointer) + " " + c.value.dump());
    sim.patch_state(c.pointer, c.value);
    gui_->threaded([this] { gui_->update_globals(); }, "update_globals");
    auto current = [&] { return c.is_field ? field(c.variable_or_field) : var(c.variable_or_field); };
    EXPECT_TRUE(pump_until([&] { return current() == c.expected; }, 5s)) << current();
    if (std::string(c.pointer) == "/sync/ptp/syncinterval" && c.expected == "0") {
      // One interval without a label puts "0" in all four.
      for (const auto& v : {p.pri_sync_int, p.pri_announce_int, p.sec_announce_int}) EXPECT_EQ(var(v), "0");
    }
  }

  // A default-type device fills NIC 5 and NIC 6 from the first two interfaces it lists.
  auto nics = sim.state()["morvek"]["hardware"]["nics"];
  auto first = nics.begin().value();
  EXPECT_EQ(field(p.nic(5).ip_field), first["address"].get<std::string>());
}

}  // namespace
