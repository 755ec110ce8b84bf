// The "Interfaces" tab's update in the real window against a real morvek-sim device.
#include <gtest/gtest.h>

#include "api/orvo_module.h"
#include "gui_fixture.h"
#include "sim_process.h"

namespace {

using namespace std::chrono_literals;
using orvo_module::Value;
using orvo_test::SimProcess;
using Sent = std::vector<std::pair<std::string, std::string>>;

// Tests compare the whole terminal text against this exact string. It is what the pane must show
// when any shown field is rejected.
const char* const invalid = "One or more fields contain invalid data. Please correct the issue and try again";
// This is the terminal text expected once an update has been sent. The tests wait for it rather
// than checking once, because the writes finish asynchronously.
const char* const sent_text = "Interface update sent. Click 'Hardware Info' to check settings have been applied";

// Each test drives the real window against a simulated device. The helpers are used in the order
// connect, fill, click, then posts.
class InterfacesTab : public testsupport::GuiTest {
 protected:
  // Waits for the device list before selecting, because make_current picks the device by the
  // simulator's address and the type given here.
  void connect(const SimProcess& device, const std::string& type) {
    wait_for_device_list();
    make_current(device.address(), type);
    // A 1 ms pause between NIC writes keeps the cases fast. The Plexo test raises it to 100 so its
    // hint can be seen mid-update.
    gui_->nic_write_pause_ms = 1;
    press(gui_->tabs.interfaces_tab);
  }
  // Replaces the whole text of the NIC's address, mask and gateway entries. Each field is deleted
  // from 0 to end and then inserted at 0, so an empty string leaves that field blank.
  void fill(int nic, const std::string& address, const std::string& mask, const std::string& gateway) {
    NicFields f = gui_->pages.nic(nic);
    for (const auto& [field, text] : {std::pair{f.ip_field, address}, {f.mask_field, mask}, {f.gw_field, gateway}}) {
      tcl({field, "delete", "0", "end"});
      tcl({field, "insert", "0", text});
    }
  }
  void click(const std::string& button) {
    // The button may still be disabled from an earlier update, so this waits for the "normal"
    // state. If the state never comes, the failure names the button's path.
    ASSERT_TRUE(pump_until([&] { return tcl({button, "cget", "-state"}) == "normal"; })) << button;
    press(button);
  }
  // Keeps, in arrival order, the path and body of each POST the simulator recorded and drops every
  // other method. The list is cumulative for the whole test, which is why callers track an offset.
  Sent posts(const SimProcess& device) {
    Sent out;
    for (const auto& r : device.requests_to(0)) {
      if (r.method == "POST") out.emplace_back(r.path, r.body);
    }
    return out;
  }
};

TEST_F(InterfacesTab, EveryShownFieldMustReadAsAnIpAddress) {
  SimProcess sim("TolvaX Analogue");
  connect(sim, "Tolva-X Analogue I/O");
  struct Case {
    const char* what;
    std::string address, mask, gateway;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"mask and a zero gateway", "192.168.1.20", "255.255.255.0", "0.0.0.0", true},
      {"IPv6 address, sent unchanged", "fe80::1", "255.255.0.0", "10.0.0.254", true},
      {"a prefix length as mask", "192.168.1.20", "24", "0.0.0.0", false},
      {"a host name as gateway", "192.168.1.20", "255.255.255.0", "gateway.local", false},
      {"an address with a fifth part", "192.168.1.20.5", "255.255.255.0", "0.0.0.0", false},
      {"blanks around an address", " 192.168.1.20", "255.255.255.0", "0.0.0.0", false},
  };
  // Counts the POSTs seen before the current case, so a rejected case must leave the total
  // unchanged.
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fill(5, c.address, c.mask, c.gateway);
    // NIC 6 gets the same valid values every round, so only NIC 5's values decide whether the form
    // passes.
    fill(6, "192.168.106.9", "255.255.255.0", "192.168.106.254");
    // Clearing the pane first stops the wait below from matching the identical message left by the
    // previous case.
    gui_->update_terminal("");
    click(gui_->pages.update_nics_button);
    ASSERT_TRUE(pump_until([&] { return gui_->terminal_text() == (c.passes ? sent_text : invalid); }))
        << gui_->terminal_text();
    // Waiting for the busy flag to clear keeps the next case's click from overlapping an update
    // still in progress.
    EXPECT_TRUE(pump_until([&] { return !gui_->flags.is_interfaces_being_set; }));
    Sent got = posts(sim);
    if (!c.passes) {
      EXPECT_EQ(got.size(), seen);
      continue;
    }
    // Bodies are JSON strings, so each value is wrapped in quotes. NIC 5's three writes come
    // before NIC 6's.
    Sent expected = {{"/morvek/hardware/nics/5/address", "\"" + c.address + "\""},
                     {"/morvek/hardware/nics/5/netmask", "\"" + c.mask + "\""},
                     {"/morvek/hardware/nics/5/gateway", "\"" + c.gateway + "\""},
                     {"/morvek/hardware/nics/6/address", "\"192.168.106.9\""},
                     {"/morvek/hardware/nics/6/netmask", "\"255.255.255.0\""},
                     {"/morvek/hardware/nics/6/gateway", "\"192.168.106.254\""}};
    ASSERT_EQ(got.size(), seen + 6);
    // Only the new slice is compared. For example, the first case leaves seen at 6, so the second
    // passing case needs 12 POSTs in total and checks got[6..12).
    EXPECT_EQ(Sent(got.begin() + static_cast<long>(seen), got.end()), expected);
    seen = got.size();
    // The simulator's state holds the plain value, without the JSON quotes.
    EXPECT_EQ(sim.state()["morvek"]["hardware"]["nics"]["5"]["address"], c.address);
  }
}

TEST_F(InterfacesTab, PlexoHintBeforeTheWritesAndSentAfter) {
  SimProcess sim("Plexo I/O");
  connect(sim, "Plexo I/O");
  // Slowing each write to 100 ms lets the hint be observed before all of the writes have arrived.
  gui_->nic_write_pause_ms = 100;
  fill(0, "192.168.100.50", "255.255.255.0", "0.0.0.0");
  fill(1, "192.168.101.50", "255.255.255.0", "192.168.101.254");
  fill(2, "192.168.102.50", "255.255.255.0", "192.168.102.254");
  fill(3, "192.168.103.50", "255.255.255.0", "192.168.103.254");
  click(gui_->pages.update_nics_button);
  const std::string hint =
      "Sending interface update. Please wait...\n(If you have changed the IP you're using for the current "
      "session,please remove and re-add the device to Orvo Manager)";
  ASSERT_TRUE(pump_until([&] { return gui_->terminal_text() == hint; })) << gui_->terminal_text();
  // Four NICs with three fields each make 12 POSTs. Seeing fewer than 12 here shows the hint
  // appears before the writes finish.
  EXPECT_LT(posts(sim).size(), 12u);
  ASSERT_TRUE(pump_until([&] { return gui_->terminal_text() == sent_text; })) << gui_->terminal_text();
  Sent got = posts(sim);
  ASSERT_EQ(got.size(), 12u);
  // The tool reaches this device through NIC 0: its address goes last.
  EXPECT_EQ(got.back(), (std::pair<std::string, std::string>{"/morvek/hardware/nics/0/address", "\"192.168.100.50\""}));
  // Because NIC 0's address is deferred to the end, the first POST is its netmask.
  EXPECT_EQ(got[0].first, "/morvek/hardware/nics/0/netmask");
  EXPECT_EQ(sim.state()["morvek"]["hardware"]["nics"]["3"]["gateway"], "192.168.103.254");
}

// The device type chooses which NIC indices the form writes. For example, "Solid Grid I/O" writes
// NICs 5 and 6, while "Voxa Panel" writes only NIC 0.
TEST_F(InterfacesTab, TypeDecidesTheNicsAndTheForm) {
  struct Case {
    const char* model;
    const char* type;
    std::vector<int> nics;
  };
  const std::vector<Case> cases = {
      {"Solid Grid Digital AES 32x32 I/O", "SG Digital AES 32x32 I/O", {0, 1}},
      {"KM7150", "Solid Grid I/O", {5, 6}},
      {"Voxa Panel", "Voxa Panel", {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // A fresh simulator for each case means posts() returns only that case's requests.
    SimProcess sim(c.model);
    connect(sim, c.type);
    // Each NIC gets its own address, so NIC 5, for example, gets 10.0.5.1.
    for (int n : c.nics) fill(n, "10.0." + std::to_string(n) + ".1", "255.255.255.0", "0.0.0.0");
    gui_->update_terminal("");
    click(gui_->pages.update_nics_button);
    ASSERT_TRUE(pump_until([&] { return gui_->terminal_text() == sent_text; })) << gui_->terminal_text();
    std::vector<std::string> paths;
    // Only the paths are checked here; the bodies are ignored.
    for (const auto& [path, body] : posts(sim)) paths.push_back(path);
    std::vector<std::string> expected;
    for (int n : c.nics) {
      for (const char* m : {"address", "netmask", "gateway"}) {
        expected.push_back("/morvek/hardware/nics/" + std::to_string(n) + "/" + m);
      }
    }
    EXPECT_EQ(paths, expected);
  }
}

}  // namespace
