// The "Settings" tab's updates in the real window against a real morvek-sim device.
#include <gtest/gtest.h>

#include "api/orvo_module.h"
#include "gui_fixture.h"
#include "sim_process.h"

namespace {

using namespace std::chrono_literals;
using orvo_module::Value;
using orvo_test::SimProcess;
using Sent = std::vector<std::pair<std::string, std::string>>;

// Unlike the Sessions fixture, nothing is connected in SetUp: each test starts its own device, and
// connect also opens the Settings tab.
class SettingsTab : public testsupport::GuiTest {
 protected:
  void connect(const SimProcess& device, const std::string& type) {
    wait_for_device_list();
    make_current(device.address(), type);
    press(gui_->tabs.settings_tab);
  }
  void type_into(const std::string& field, const std::string& text) {
    tcl({field, "delete", "0", "end"});
    tcl({field, "insert", "0", text});
  }
  void click(const std::string& button) {
    ASSERT_TRUE(pump_until([&] { return tcl({button, "cget", "-state"}) == "normal"; })) << button;
    press(button);
  }
  bool shows(const std::string& text) {
    return pump_until([&] { return gui_->terminal_text() == text; });
  }
  // Every POST to the first device of the process, as (path, body) pairs in request order.
  Sent posts(const SimProcess& device) {
    Sent out;
    for (const auto& r : device.requests_to(0)) {
      if (r.method == "POST") out.emplace_back(r.path, r.body);
    }
    return out;
  }
  // Waits (pumping the window) until the device has seen `count` POSTs.
  Sent wait_for_posts(const SimProcess& device, std::size_t count) {
    Sent got;
    // The wait ends on `count` or more POSTs, or on timeout with fewer, so callers check the size
    // they get back.
    pump_until([&] { return (got = posts(device)).size() >= count; });
    return got;
  }
  // The PTP panel as a device would fill it.
  void fill_ptp(const std::string& sync1, const std::string& announce1, const std::string& sync2,
                const std::string& announce2) {
    const PageWidgets& p = gui_->pages;
    type_into(p.domain_field, "0");
    type_into(p.priority1_field, "12");
    type_into(p.priority2_field, "250");
    gui_->tcl().set_var(p.slave_only, "1");
    gui_->tcl().set_var(p.pri_sync_int, sync1);
    gui_->tcl().set_var(p.pri_announce_int, announce1);
    type_into(p.pri_announce_timeout_field, "3");
    gui_->tcl().set_var(p.sec_sync_int, sync2);
    gui_->tcl().set_var(p.sec_announce_int, announce2);
    type_into(p.sec_announce_timeout_field, "6");
  }
};

TEST_F(SettingsTab, RunningLevelsGoInTenthsWithTheHeldImpedance) {
  SimProcess sim("TolvaX Analogue");
  connect(sim, "Tolva-X Analogue I/O");
  const PageWidgets& p = gui_->pages;
  // Levels are posted in tenths of their number: "24 dBu" gives 240, "36 dB" gives 360 and "18
  // dBu" gives 180, posted to micimpedanceswitch.
  gui_->tcl().set_var(p.operatinglevel, "24 dBu");
  gui_->tcl().set_var(p.headroom, "36 dB");
  gui_->tcl().set_var(p.impedance, "18 dBu");
  click(p.change_running_levels_button);
  EXPECT_TRUE(shows("Global update sent. Click 'Hardware Info' to check settings have been applied"))
      << gui_->terminal_text();
  Sent expected = {{"/morvek/hardware/operatinglevel", "240"},
                   {"/morvek/hardware/micheadroom", "360"},
                   {"/morvek/hardware/micimpedanceswitch", "180"}};
  EXPECT_EQ(wait_for_posts(sim, 3), expected);
  EXPECT_EQ(sim.state()["morvek"]["hardware"]["operatinglevel"], 240);
  // The running-levels busy flag is cleared once the posts are sent.
  EXPECT_FALSE(gui_->flags.is_running_levels_being_set);
}

TEST_F(SettingsTab, PtpUpdateSendsKeysAndTextsInOrder) {
  SimProcess sim("TolvaX Analogue");
  connect(sim, "Tolva-X Analogue I/O");
  const PageWidgets& p = gui_->pages;
  // Interval labels become base-2 exponents of seconds: 16s gives 4, 250ms gives -2, 7.8125ms
  // gives -7 and 8s gives 3.
  fill_ptp("16s", "250ms", "7.8125ms", "8s");
  click(p.apply_config_button);
  EXPECT_TRUE(shows("PTP update sent. Click 'PTP Info' to check settings have been applied"))
      << gui_->terminal_text();
  // Order: domain, both priorities and slave-only, then sync interval, announce interval and
  // announce timeout for port 0, then the same for port 1. Slave-only "1" is sent as "true".
  Sent expected = {{"/morvek/sync/ptp/domain", "0"},
                   {"/morvek/sync/ptp/pri1", "12"},
                   {"/morvek/sync/ptp/pri2", "250"},
                   {"/morvek/sync/ptp/slaveonly", "true"},
                   {"/morvek/sync/ptp/syncinterval/0", "4"},
                   {"/morvek/sync/ptp/announceinterval/0", "-2"},
                   {"/morvek/sync/ptp/announcetimeout/0", "3"},
                   {"/morvek/sync/ptp/syncinterval/1", "-7"},
                   {"/morvek/sync/ptp/announceinterval/1", "3"},
                   {"/morvek/sync/ptp/announcetimeout/1", "6"}};
  EXPECT_EQ(wait_for_posts(sim, 10), expected);
  Value ptp = sim.state()["morvek"]["sync"]["ptp"];
  EXPECT_EQ(ptp["announcetimeout"], Value::array({3, 6}));
  EXPECT_EQ(ptp["syncinterval"], Value::array({4, -7}));
}

TEST_F(SettingsTab, VoxaPanelSendsNothingOfEth2) {
  SimProcess sim("Voxa Panel");
  connect(sim, "Voxa Panel");
  const PageWidgets& p = gui_->pages;
  // Invalid labels for the second port do not stop this update, since only the first port's keys
  // are posted for this device type.
  fill_ptp("1s", "2s", "not a label", "not a label");  // eth2 is not read at all
  gui_->tcl().set_var(p.slave_only, "0");
  click(p.apply_config_button);
  Sent got = wait_for_posts(sim, 7);
  ASSERT_EQ(got.size(), 7u);
  // Slave-only "0" is sent as "false".
  EXPECT_EQ(got[3], (std::pair<std::string, std::string>{"/morvek/sync/ptp/slaveonly", "false"}));
  EXPECT_EQ(got[6], (std::pair<std::string, std::string>{"/morvek/sync/ptp/announcetimeout/0", "3"}));
  // Waits past the seventh POST so that any late second-port POST would show up.
  pump_for(200ms);
  EXPECT_EQ(posts(sim).size(), 7u);
}

TEST_F(SettingsTab, IntervalTextOutsideItsMapSendsNothingAndKeepsButtonsDisabled) {
  SimProcess sim("TolvaX Analogue");
  connect(sim, "Tolva-X Analogue I/O");
  const PageWidgets& p = gui_->pages;
  struct Case {
    const char* what;
    const char *sync1, *announce1, *sync2, *announce2;
  };
  const std::vector<Case> cases = {
      {"125ms in an announce dropdown", "125ms", "125ms", "125ms", "125ms"},
      {"0 for an unknown interval", "0", "0", "0", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Sets every busy flag before the attempt.
    gui_->set_all_flags();
    fill_ptp(c.sync1, c.announce1, c.sync2, c.announce2);
    gui_->update_terminal("");
    click(p.apply_config_button);
    EXPECT_TRUE(shows("Changing PTP settings, please wait...\n\n"));
    for (const auto& b : {p.apply_config_button, p.change_running_levels_button, p.view_hardware_info_button,
                          p.reboot_button}) {
      EXPECT_TRUE(pump_until([&] { return tcl({b, "cget", "-state"}) == "disabled"; })) << b;
    }
    // After 300 ms the update is still stuck: the wait text stays, is_sync_being_set stays set and
    // the button stays disabled.
    pump_for(300ms);
    EXPECT_TRUE(gui_->flags.is_sync_being_set);
    EXPECT_EQ(tcl({p.apply_config_button, "cget", "-state"}), "disabled");
    EXPECT_EQ(gui_->terminal_text(), "Changing PTP settings, please wait...\n\n");
  }
  // Neither case sent any POST.
  EXPECT_TRUE(posts(sim).empty());
}

TEST_F(SettingsTab, PacketTimeUpdateRefillsTheLinkOffset) {
  SimProcess sim("TolvaX Analogue");
  connect(sim, "Tolva-X Analogue I/O");
  const PageWidgets& p = gui_->pages;
  // Pairs of packet time and the link offset the field is refilled with: 1000 gives 20000, 250
  // gives 4000, 125 gives 2000.
  const std::vector<std::pair<std::string, std::string>> cases = {{"1000", "20000"}, {"250", "4000"}, {"125", "2000"}};
  std::size_t sent = 0;
  for (const auto& [ptime, offset] : cases) {
    SCOPED_TRACE(ptime);
    // A value none of the cases produces, so the refill is visible.
    type_into(p.dst_linkoffset_field, "777");
    gui_->tcl().set_var(p.ptime, ptime);
    gui_->update_terminal("");
    click(p.change_global_button);
    EXPECT_TRUE(pump_until([&] { return tcl({p.dst_linkoffset_field, "get"}) == offset; }))
        << tcl({p.dst_linkoffset_field, "get"});
    EXPECT_TRUE(shows("Global update sent. Click 'Hardware Info' to check settings have been applied"));
    // Each press adds exactly one POST, the packet time, at the end of the log.
    Sent got = wait_for_posts(sim, ++sent);
    ASSERT_EQ(got.size(), sent);
    EXPECT_EQ(got.back(), (std::pair<std::string, std::string>{"/morvek/hardware/packettime", ptime}));
  }
  EXPECT_EQ(sim.state()["morvek"]["hardware"]["packettime"], 125);
}

// A Diagnostic-panel view of a slow device that answers after the user has chosen another
// device, or connected to the same device anew: its result goes to the diagnostic log, not
// into the pane of the connection now current. (The settings updates say "sent" at once
// and do not wait for the device.)
TEST_F(SettingsTab, ResultsOfADeviceLeftBehindGoToTheLog) {
  const PageWidgets& p = gui_->pages;
  // The first device holds back its answers to GET /morvek requests by 1000 ms; the second answers
  // at once.
  SimProcess two({{"TolvaX Analogue", {"delay=1000:GET/morvek"}, ""}, {"TolvaX Analogue", {}, ""}});
  struct Case {
    const char* action;
    std::string button;
    std::string result;  // the result, or its beginning, as the log writes it
    std::size_t next;    // the device connected meanwhile
  };
  const Case cases[] = {
      // A new connection to the same address: the same device, but not the same session.
      {"view_hardware_info", p.view_hardware_info_button, "HARDWARE INFO:\\n", 0},
      {"view_hardware_info", p.view_hardware_info_button, "HARDWARE INFO:\\n", 1},
      {"view_sync_info", p.view_sync_info_button, "PTP INFO:\\n", 1},
      {"view_internal_ports", p.view_ports_button, "INPUTS:\\n\\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + ", then device " + std::to_string(c.next));
    connect(two, "Tolva-X Analogue I/O");
    // The helper switches to address(c.next) while the view runs and returns the pane text for
    // that connection.
    const std::string connected = leave_device_during(c.button, [&] { return two.requests_to(0).size(); }, two.address(0),
                                                      two.address(c.next), "Tolva-X Analogue I/O", c.action, c.result);
    // Later cases would be meaningless after a failed switch.
    if (HasFailure()) return;
    EXPECT_TRUE(pump_until([&] { return tcl({c.button, "cget", "-state"}) == "normal"; }));
    pump_for(std::chrono::milliseconds(1200));  // the ports view's second read ends too
    EXPECT_EQ(gui_->terminal_text(), connected);
  }
  // No view was ever sent to the second device, even while it was current.
  EXPECT_TRUE(two.requests_to(1).empty());
}

}  // namespace
