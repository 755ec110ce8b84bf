// The "Add Senders" tab against morvek-sim: the real window, its real button, the
// bodies the simulated devices receive and the messages in the terminal pane.
#include <gtest/gtest.h>

#include "api/orvo_module.h"
#include "gui_fixture.h"
#include "sim_process.h"

namespace {

using namespace std::chrono_literals;
using orvo_test::LoggedRequest;
using orvo_test::SimProcess;
using Json = nlohmann::ordered_json;

class AddSenders : public testsupport::GuiTest {
 protected:
  const PageWidgets& p() { return gui_->pages; }

  void connect(const SimProcess& sim, std::size_t device, const std::string& type) {
    make_current(sim.address(device), type);
    press(gui_->tabs.add_senders_tab);
  }
  void set_field(const std::string& field, const std::string& value) {
    std::string state = tcl({field, "cget", "-state"});
    tcl({field, "configure", "-state", "normal"});
    tcl({field, "delete", "0", "end"});
    tcl({field, "insert", "0", value});
    tcl({field, "configure", "-state", state});
  }
  void fill(const std::string& label, const std::string& width = "8", const std::string& start = "1") {
    set_field(p().src_label_field, label);
    set_field(p().src_width_field, width);
    set_field(p().src_startport_field, start);
    set_field(p().src_multicast_pri_field, "239.1.2.3");
    set_field(p().src_multicast_sec_field, "239.1.2.4");
    set_field(p().src_udp_pri_field, "700");
    set_field(p().src_udp_sec_field, "702");
  }
  // Presses "Create Sender" once the watcher has enabled it.
  void create() {
    gui_->update_terminal("");
    ASSERT_TRUE(pump_until([&] { return tcl({p().create_source_button, "cget", "-state"}) == "normal"; }));
    press(p().create_source_button);
  }
  bool pane_is(const std::string& text) {
    return pump_until([&] { return gui_->terminal_text() == text; });
  }
  bool pane_starts(const std::string& text) {
    return pump_until([&] { return gui_->terminal_text().rfind(text, 0) == 0; });
  }
  std::vector<LoggedRequest> puts(const SimProcess& sim, std::size_t device) {
    std::vector<LoggedRequest> out;
    for (const auto& r : sim.requests_to(device, "/morvek/senders/"))
      if (r.method == "PUT") out.push_back(r);
    return out;
  }
  void wait_idle() {
    ASSERT_TRUE(pump_until([&] { return !gui_->flags.is_src_being_created; }));
  }
};

TEST_F(AddSenders, PortsNicsAndPacketTimeByDeviceType) {
  struct Case {
    std::string model, type, width, start, nic, ptime;
    Json ports, nics, record_ptime;
  };
  const std::vector<Case> cases = {
      {"KM7140", "Plexo I/O", "8", "17", "2/3", "250", {17, 18, 19, 20, 21, 22, 23, 24}, {2, 3}, 250},
      {"TolvaX Core", "Tolva-X Core", "4", "99", "2/3", "250", {-1, -1, -1, -1}, {5, 6}, 1000},
      {"Solid Grid Analogue 48x16 I/O", "SG Analogue 48x16 I/O", "2", "5", "0/1", "125", {5, 6}, {0, 1}, 1000},
      {"KM7150", "Solid Grid I/O", "2", "3", "2/3", "250", {3, 4}, {0, 1}, 0},
      {"Voxa Panel", "Voxa Panel", "2", "3", "2/3", "250", {3, 4}, {5, 6}, 1000},
  };
  std::vector<orvo_test::SimDeviceSpec> specs;
  for (const Case& c : cases) specs.push_back({c.model, {}, ""});
  SimProcess sim(specs);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.type);
    connect(sim, i, c.type);
    fill("Out " + std::to_string(i), c.width, c.start);
    gui_->tcl().set_var(p().src_nic, c.nic);
    gui_->tcl().set_var(p().src_ptime, c.ptime);
    gui_->tcl().set_var(p().codec, i == 0 ? "1" : "0");
    create();
    ASSERT_TRUE(pane_starts("Source stream created: http://" + sim.address(i) + ":"));
    wait_idle();
    auto sent = puts(sim, i);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(gui_->terminal_text(), "Source stream created: http://" + sim.address(i) + ":50002" + sent[0].path);
    Json body = Json::parse(sent[0].body);
    EXPECT_EQ(body["ports"], c.ports);
    EXPECT_EQ(body["nics"], c.nics);
    EXPECT_EQ(body["ptime"], c.record_ptime);
    EXPECT_EQ(body["ttl"], 64);  // the form's value, not the client's default
    EXPECT_EQ(body["dscp"], 34);
    EXPECT_EQ(body["payloadtype"], 97);
    EXPECT_EQ(body["codec"], i == 0 ? "Morvek32" : "L24");
    EXPECT_EQ(body["transportips"], Json({"239.1.2.3", "239.1.2.4"}));
    EXPECT_EQ(body["udpports"], Json({700, 702}));
    EXPECT_TRUE(pump_until([&] { return tcl({p().create_source_button, "cget", "-state"}) == "normal"; }));
  }
}

// The user picks another device while the first one is slow to list its senders: the
// first device's sender is still built by its own type's rules and its own NIC choice, and
// its result goes to the diagnostic log, not into the other device's pane.
TEST_F(AddSenders, SenderForADeviceLeftBehindKeepsItsRules) {
  SimProcess sim({{"KM7140", {"delay=1500:GET/morvek/senders"}, ""}, {"TolvaX Core", {}, ""}});
  connect(sim, 0, "Plexo I/O");
  fill("Late", "8", "17");
  gui_->tcl().set_var(p().src_nic, "2/3");
  gui_->tcl().set_var(p().src_ptime, "250");
  create();
  ASSERT_TRUE(pump_until([&] { return !sim.requests_to(0, "/morvek/senders").empty(); }));
  // Another device becomes the current one; its connection sets the NIC choice back to "0/1".
  make_current(sim.address(1), "Tolva-X Core");
  gui_->tcl().set_var(p().src_nic, "0/1");
  const std::string connected = "Successfully connected to " + sim.address(1);
  gui_->update_terminal(connected);

  ASSERT_TRUE(pump_until([&] { return puts(sim, 0).size() == 1; }));
  wait_idle();
  Json body = Json::parse(puts(sim, 0)[0].body);
  EXPECT_EQ(body["ports"], Json({17, 18, 19, 20, 21, 22, 23, 24}));
  EXPECT_EQ(body["nics"], Json({2, 3}));
  EXPECT_EQ(body["ptime"], 250);
  EXPECT_TRUE(sim.requests_to(1).empty());

  EXPECT_EQ(gui_->terminal_text(), connected);
  const std::string result = "create_source on " + sim.address(0) + " answered after another connection was made; " +
                             "not shown: Source stream created: http://" + sim.address(0) + ":50002" +
                             puts(sim, 0)[0].path;
  EXPECT_NE(diagnostic_log().find(result), std::string::npos) << diagnostic_log();
  EXPECT_TRUE(pump_until([&] { return tcl({p().create_source_button, "cget", "-state"}) == "normal"; }));
}

// A sender removed on "Sessions" frees its ports: the same sender, made again on the same
// ports, is created, and the ports stayed listed with their type in between.
TEST_F(AddSenders, PortsFreedOnSessionsTakeTheSameSenderAgain) {
  SimProcess sim("KM7140");
  connect(sim, 0, "Plexo I/O");
  const Json port_before = sim.state()["morvek"]["input"]["1"];
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    press(gui_->tabs.add_senders_tab);
    fill("Again", "2", "1");
    create();
    ASSERT_TRUE(pane_starts("Source stream created: ")) << gui_->terminal_text();
    wait_idle();
    ASSERT_EQ(puts(sim, 0).size(), static_cast<std::size_t>(round + 1));
    const std::string path = puts(sim, 0).back().path;
    const std::string uuid = path.substr(path.rfind('/') + 1);
    EXPECT_EQ(sim.state()["morvek"]["input"]["1"]["ioport"]["username"], "Again");

    press(gui_->tabs.sessions_tab);
    set_field(p().remove_uuid_field, uuid);
    ASSERT_TRUE(pump_until([&] { return tcl({p().remove_stream_button, "cget", "-state"}) == "normal"; }));
    press(p().remove_stream_button);
    ASSERT_TRUE(pane_is("Sender removed: " + uuid)) << gui_->terminal_text();
    const Json port = sim.state()["morvek"]["input"]["1"];
    EXPECT_EQ(port["ioport"]["username"], "");
    EXPECT_EQ(port["ioport"]["type"], port_before["ioport"]["type"]);
  }
}

TEST_F(AddSenders, LabelChecksAndRefusal) {
  SimProcess sim("TolvaX Core");
  connect(sim, 0, "Tolva-X Core");
  const std::string illegal =
      "The source label contains an illegal character. The following characters are not allowed: ~!*()\\/'\"[]|";
  struct Case {
    std::string label;
    std::string message;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"Mic 1", "Source stream created: ", true},
      {"Mic 1", "The source 'Mic 1' already exists", false},
      {"MIC 1", "Source stream created: ", true},  // labels compare case-sensitively
      {"Mic/1", illegal, false},
      {"a|b", illegal, false},
      {"x[1]", illegal, false},
      {std::string(40, 'L'), "Error: bad label too long", true},
  };
  // A taken label with a forbidden character gets the "exists" message.
  Json state = sim.state();
  std::size_t expected_puts = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fill(c.label);
    create();
    ASSERT_TRUE(c.message.back() == ' ' ? pane_starts(c.message) : pane_is(c.message)) << gui_->terminal_text();
    wait_idle();
    if (c.sent) ++expected_puts;
    EXPECT_EQ(puts(sim, 0).size(), expected_puts);
  }
  // Put a sender with a forbidden character in its label straight into the device.
  Json senders = sim.state()["morvek"]["senders"];
  Json record = senders.begin().value();
  record["username"] = "Mic/1";
  senders["0f8fad5b-d9cb-469f-a165-70867728950e"] = record;
  sim.patch_state("/senders", senders);
  fill("Mic/1");
  create();
  EXPECT_TRUE(pane_is("The source 'Mic/1' already exists")) << gui_->terminal_text();
}

// A sender PUT that breaks off, or that the device never answers, shows "Error creating
// sender!"; the silent device is given up 10 seconds after the PUT, not later.
TEST_F(AddSenders, BrokenOffOrUnansweredCreationShowsErrorCreatingSender) {
  SimProcess sim({{"TolvaX Core", {"drop:PUT/morvek/senders"}, ""}, {"TolvaX Core", {"hang:PUT/morvek/senders"}, ""}});
  connect(sim, 0, "Tolva-X Core");
  fill("Drop");
  create();
  EXPECT_TRUE(pane_is("Error creating sender!"));
  wait_idle();
  EXPECT_TRUE(pump_until([&] { return tcl({p().create_source_button, "cget", "-state"}) == "normal"; }));

  connect(sim, 1, "Tolva-X Core");
  fill("Silent");
  create();
  auto pressed = std::chrono::steady_clock::now();
  ASSERT_TRUE(pump_until([&] { return !puts(sim, 1).empty(); }, 5s));
  auto put_seen = std::chrono::steady_clock::now();  // a little after the PUT was sent
  ASSERT_TRUE(pump_until([&] { return gui_->terminal_text() == "Error creating sender!"; }, 15s))
      << gui_->terminal_text();
  auto shown = std::chrono::steady_clock::now();
  EXPECT_GE(shown - pressed, 10s);
  EXPECT_LT(shown - put_seen, 11s);
  EXPECT_EQ(puts(sim, 1).size(), 1u);
  wait_idle();
}

// The device takes the PUT but answers 500 to the read-back: the pane says so, and the
// task ends with its flag cleared and the button back.
TEST_F(AddSenders, AcceptedSenderWhoseReadBackFailsIsReportedAndTheButtonComesBack) {
  SimProcess sim({{"TolvaX Core", {"status=500:GET/morvek/senders/"}, ""}});
  connect(sim, 0, "Tolva-X Core");
  fill("Unread");
  create();
  ASSERT_TRUE(pump_until([&] { return puts(sim, 0).size() == 1; }));
  wait_idle();
  const std::string url = "http://" + sim.address() + ":50002" + puts(sim, 0).front().path;
  EXPECT_TRUE(pane_is("The device accepted the new source stream " + url +
                      ", but reading it back failed: HTTP status 500\nThe stream may exist: check \"Sessions\"."))
      << gui_->terminal_text();
  EXPECT_TRUE(pump_until([&] { return tcl({p().create_source_button, "cget", "-state"}) == "normal"; }));
  EXPECT_EQ(sim.state()["morvek"]["senders"].size(), 1u);
}

TEST_F(AddSenders, FailingTaskLeavesTheWaitingMessageAndTheButtonHeld) {
  SimProcess sim({{"TolvaX Core", {"html:/morvek/senders"}, ""}});
  connect(sim, 0, "Tolva-X Core");
  fill("Mix");
  create();
  ASSERT_TRUE(pump_until([&] { return !sim.requests_to(0, "/morvek/senders").empty(); }));
  pump_for(400ms);  // several watcher cycles
  EXPECT_EQ(gui_->terminal_text(), "Attempting to create source, please wait...");
  EXPECT_TRUE(gui_->flags.is_src_being_created);
  EXPECT_EQ(tcl({p().create_source_button, "cget", "-state"}), "disabled");
  EXPECT_EQ(tcl({OrvoGui::term_text, "cget", "-state"}), "disabled");
  EXPECT_TRUE(puts(sim, 0).empty());
}

TEST_F(AddSenders, LettersInChannelWidthEndTheTaskAfterTheLabelRead) {
  SimProcess sim("KM7140");
  connect(sim, 0, "Plexo I/O");
  fill("Mix", "eight");
  create();
  ASSERT_TRUE(pump_until([&] { return !sim.requests_to(0, "/morvek/senders").empty(); }));
  pump_for(300ms);
  EXPECT_EQ(gui_->terminal_text(), "Attempting to create source, please wait...");
  EXPECT_EQ(tcl({p().create_source_button, "cget", "-state"}), "disabled");
  EXPECT_TRUE(puts(sim, 0).empty());
}

}  // namespace
