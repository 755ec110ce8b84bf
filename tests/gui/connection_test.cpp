// Choosing a device: probe, type, status bar, pages adapted to the type, settings loaded.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>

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

// The reset pass between two full passes names the address 0.0.0.0, which on this system
// reaches the machine itself: a service listening here must get no request from it.
TEST_F(Connection, ResetPassReadsAndSendsNothing) {
  SimProcess local({SimDeviceSpec{"KM7110", {}, "127.0.0.1"}});
  SimProcess sim({SimDeviceSpec{"KM7140", {"delay=300:/morvek/sync/ptp"}, ""}});
  start_with({{"Plexo", sim.address()}});
  auto seen = connect(0);
  ASSERT_EQ(seen.back(), "Successfully connected to " + sim.address());
  // Two full passes, so a reset pass ran between them.
  ASSERT_EQ(count_starting_with(seen, "Attempting to connect to " + sim.address()), 2);
  ASSERT_TRUE(pump_until([&] { return field(gui_->pages.dst_linkoffset_field) == "2000"; }));
  // The reset pass's settings load and status refresh have had their time (the status
  // refresh waits out the one-second pause after the load starts).
  pump_for(1200ms);
  for (const auto& r : local.requests_to(0)) ADD_FAILURE() << r.method << " " << r.path << " Host: " << r.header("Host");
  EXPECT_TRUE(local.requests_to(0).empty());
  EXPECT_EQ(field(gui_->pages.nic(0).ip_field), sim.address());
}

// After a "Voxa Panel" its eth2 "Announce Timeout" is disabled when the next device's
// settings arrive; Tk ignores edits of a disabled entry. Every field the load writes must
// show the new device's value whatever its state, and keep that state. The field watcher
// is held off, so the states are the ones the test sets (as the watcher set them after
// the panel), and every written entry is disabled before the second device is chosen.
TEST_F(Connection, SettingsLoadFillsDisabledFieldsAndKeepsTheirState) {
  SimProcess sim({SimDeviceSpec{"Voxa Panel", {}, ""}, SimDeviceSpec{"TolvaX Analogue", {}, ""}});
  DeviceList list{{"Panel", sim.address(0)}, {"Analogue", sim.address(1)}};
  save_device_list(dir_ / "devices.json", list);
  Waits waits = testsupport::fast_waits();
  waits.field_watcher = std::chrono::hours(1);
  gui_ = new OrvoGui(OrvoGui::Start::build_only, waits);
  ASSERT_TRUE(pump_until([&] { return gui_->device_list.size() == 2; }));
  const PageWidgets& p = gui_->pages;

  // The second device differs from the panel in every value that the load writes.
  const std::pair<const char*, nlohmann::ordered_json> analogue_values[] = {
      {"/sync/ptp/domain", 7},
      {"/sync/ptp/pri1", 11},
      {"/sync/ptp/pri2", 22},
      {"/sync/ptp/slaveonly", false},
      {"/sync/ptp/syncinterval", {-2, -1}},
      {"/sync/ptp/announceinterval", {0, 2}},
      {"/sync/ptp/announcetimeout", {4, 6}},
      {"/hardware/packettime", 250},
      {"/hardware/operatinglevel", 240},
      {"/hardware/micheadroom", 300},
      {"/hardware/micimpedanceswitch", 120},
  };
  for (const auto& [pointer, value] : analogue_values) sim.patch_state(pointer, value, 1);
  ASSERT_NE(sim.state(0)["morvek"]["sync"]["ptp"]["announcetimeout"][1], 6);

  // The panel's settings, loaded once (its packet time of 1000 gives the link offset last).
  make_current(sim.address(0), "Voxa Panel");
  tcl({p.dst_linkoffset_field, "delete", "0", "end"});
  gui_->threaded([this] { gui_->update_globals(); }, "update_globals");
  ASSERT_TRUE(pump_until([&] { return field(p.dst_linkoffset_field) == "20000"; }));
  ASSERT_EQ(field(p.sec_announce_timeout_field), "3");

  // Every entry the load writes, each disabled now (the panel's eth2 timeout as the
  // watcher leaves it); NIC 5 and 6 hold another device's text.
  std::vector<std::string> entries = {p.domain_field, p.priority1_field, p.priority2_field,
                                      p.pri_announce_timeout_field, p.sec_announce_timeout_field,
                                      p.dst_linkoffset_field};
  for (int nic : {5, 6}) {
    NicFields f = p.nic(nic);
    for (const auto& e : {f.ip_field, f.mask_field, f.gw_field}) {
      tcl({e, "delete", "0", "end"});
      tcl({e, "insert", "0", "10.9.9.9"});
      entries.push_back(e);
    }
  }
  for (const auto& e : entries) tcl({e, "configure", "-state", "disabled"});

  const nlohmann::ordered_json nics = sim.state(1)["morvek"]["hardware"]["nics"];
  ASSERT_GE(nics.size(), 2u);
  auto nic_value = [&](std::size_t k, const char* key) {
    return std::next(nics.begin(), k).value()[key].get<std::string>();
  };
  const std::pair<std::string, std::string> shown[] = {
      {p.domain_field, "7"},
      {p.priority1_field, "11"},
      {p.priority2_field, "22"},
      {p.pri_announce_timeout_field, "4"},
      {p.sec_announce_timeout_field, "6"},
      {p.dst_linkoffset_field, "4000"},
      {p.nic(5).ip_field, nic_value(0, "address")},
      {p.nic(5).mask_field, nic_value(0, "netmask")},
      {p.nic(5).gw_field, nic_value(0, "gateway")},
      {p.nic(6).ip_field, nic_value(1, "address")},
      {p.nic(6).mask_field, nic_value(1, "netmask")},
      {p.nic(6).gw_field, nic_value(1, "gateway")},
  };
  // The device bar's connection to the second device (its passes each load the settings).
  connect(1);
  ASSERT_EQ(gui_->type.get(), "Tolva-X Analogue I/O");
  EXPECT_TRUE(pump_until([&] {
    for (const auto& [entry, expected] : shown)
      if (field(entry) != expected) return false;
    return true;
  }));
  for (const auto& [entry, expected] : shown) {
    EXPECT_EQ(field(entry), expected) << entry;
    EXPECT_EQ(tcl({entry, "cget", "-state"}), "disabled") << entry;
  }
  const std::pair<std::string, std::string> variables[] = {
      {p.slave_only, "0"},          {p.pri_sync_int, "250ms"},     {p.sec_sync_int, "500ms"},
      {p.pri_announce_int, "1s"},   {p.sec_announce_int, "4s"},    {p.ptime, "250"},
      {p.operatinglevel, "24 dBu"}, {p.headroom, "30 dB"},         {p.impedance, "12 dBu"},
  };
  for (const auto& [variable, expected] : variables) EXPECT_EQ(var(variable), expected) << variable;
}

// A slow device's settings load and PTP status that answer after the user has moved on to
// another device write nothing: the forms and the status bar keep the new device's values.
TEST_F(Connection, LoadsOfADeviceLeftBehindWriteNothing) {
  SimProcess sim({SimDeviceSpec{"TolvaX Analogue", {"delay=2500:GET/morvek/sync/ptp"}, ""},
                  SimDeviceSpec{"TolvaX Analogue", {}, ""}});
  start_gui();
  const PageWidgets& p = gui_->pages;
  sim.patch_state("/sync/ptp/domain", 7, 1);
  sim.patch_state("/sync/ptp/pri1", 11, 1);
  sim.patch_state("/sync/ptp/status", nlohmann::ordered_json::array({"MASTER", "LISTENING"}), 1);
  sim.patch_state("/hardware/packettime", 250, 1);
  const std::string b_address = sim.state(1)["morvek"]["hardware"]["nics"].begin().value()["address"];
  ASSERT_NE(sim.state(0)["morvek"]["hardware"]["nics"].begin().value()["address"], b_address);

  auto load = [&] {
    gui_->threaded([this] { gui_->update_globals(); }, "update_globals");
    gui_->threaded([this] { gui_->show_sync_status(); }, "show_sync_status");
  };
  make_current(sim.address(0), "Tolva-X Analogue I/O");
  load();
  pump_for(300ms);  // the first device's reads are under way
  make_current(sim.address(1), "Tolva-X Analogue I/O");
  load();
  const std::pair<std::string, std::string> shown[] = {
      {p.domain_field, "7"}, {p.priority1_field, "11"}, {p.nic(5).ip_field, b_address}, {p.dst_linkoffset_field, "4000"}};
  auto b_shown = [&] {
    for (const auto& [entry, expected] : shown)
      if (field(entry) != expected) return false;
    return text(gui_->status.sync_status) == "MASTER / LISTENING";
  };
  ASSERT_TRUE(pump_until(b_shown)) << field(p.domain_field) << " " << text(gui_->status.sync_status);

  // The first device answers now; its reads end, and nothing of it reaches the window.
  pump_for(6s);
  for (const auto& [entry, expected] : shown) EXPECT_EQ(field(entry), expected) << entry;
  EXPECT_EQ(var(p.ptime), "250");
  EXPECT_EQ(text(gui_->status.sync_status), "MASTER / LISTENING");
  // Its settings read and both status reads were made, and answered within the wait.
  int first_device_reads = 0;
  for (const auto& r : sim.requests())
    first_device_reads += r.device.rfind(sim.address(0) + ":", 0) == 0 && r.path == "/morvek/sync/ptp";
  EXPECT_EQ(first_device_reads, 3);
}

// The add-device dialog, opened before a connection starts, holds its "Add" until the
// connection has ended: a device added meanwhile would rebuild the bar with enabled buttons
// and knock the connection offline.
TEST_F(Connection, AddingADeviceWaitsForTheConnection) {
  SimProcess sim({SimDeviceSpec{"TolvaX Analogue", {"delay=1500:GET/morvek/hardware/model"}, ""}});
  start_with({{"Slow", sim.address(0)}});
  const std::string add_button = ".add_device_window.add_button";
  press(OrvoGui::add_device_button);
  tcl({".add_device_window.name_field", "insert", "0", "Other"});
  tcl({".add_device_window.address_field", "insert", "0", "127.0.0.99"});

  press(".device_frame.device0");
  ASSERT_TRUE(pump_until([&] { return gui_->terminal_text().rfind("Attempting to connect to ", 0) == 0; }));
  EXPECT_EQ(tcl({add_button, "cget", "-state"}), "disabled");
  press(add_button);
  tcl({"event", "generate", ".add_device_window.name_field", "<Return>"});
  EXPECT_EQ(gui_->device_list.size(), 1u);
  EXPECT_EQ(tcl({".device_frame.device0", "cget", "-state"}), "disabled");

  ASSERT_TRUE(pump_until([&] {
    return gui_->terminal_text().rfind("Successfully connected to ", 0) == 0 &&
           tcl({OrvoGui::add_device_button, "cget", "-state"}) == "normal";
  }, 30s)) << gui_->terminal_text();
  EXPECT_TRUE(gui_->online.load());
  EXPECT_EQ(tcl({add_button, "cget", "-state"}), "normal");
  press(add_button);
  ASSERT_EQ(gui_->device_list.size(), 2u);
  EXPECT_EQ(tcl({".device_frame.device1", "cget", "-state"}), "normal");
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
      {"/hardware/operatinglevel", -35, p.operatinglevel, false, "-3 dBu"},
      {"/hardware/micheadroom", -5, p.headroom, false, "0 dB"},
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
    // Each case waits for its own load to end before the next one patches the device: a load
    // still running would write the values it read before the patch over the next case's.
    // The wait is on the load itself, bounded by the client's own 60 s per exchange.
    auto done = std::make_shared<std::atomic<bool>>(false);
    gui_->threaded(
        [this, done] {
          struct Ended {
            std::atomic<bool>& flag;
            ~Ended() { flag.store(true); }
          } ended{*done};
          gui_->update_globals();
        },
        "update_globals");
    ASSERT_TRUE(pump_until([&] { return done->load(); }, 120s));
    auto current = [&] { return c.is_field ? field(c.variable_or_field) : var(c.variable_or_field); };
    EXPECT_EQ(current(), c.expected);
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
