// The "Sessions" tab in the real window against a real morvek-sim device.
#include <gtest/gtest.h>

#include <random>

#include "api/orvo_module.h"
#include "monitor/monitor_window.h"
#include "gui_fixture.h"
#include "sim_process.h"

namespace {

using namespace std::chrono_literals;
using orvo_module::Value;
using orvo_test::LoggedRequest;
using orvo_test::SimProcess;
using V = std::vector<std::string>;

// Three fixed, distinct UUIDs used as record keys; each test decides which of them is a sender and
// which a receiver.
const std::string uuid_a = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string uuid_b = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string uuid_c = "16fd2706-8baf-433b-82eb-8c7fada847da";

// Builds a sender record for a PUT, with a primary and a secondary entry for ports, transport IPs
// and UDP ports. A second sender in the same test passes first_port 3 or 5 so its ports differ:
// sender("Desk B", 3) gets ports [3, 4].
Value sender(const std::string& label, int first_port = 1) {
  Value r = Value::object();
  r["nics"] = {5, 6};
  r["locked"] = false;
  r["ports"] = Value::array({first_port, first_port + 1});
  r["username"] = label;
  r["transportips"] = {"239.1.1.1", "239.1.1.2"};
  r["udpports"] = {700, 702};
  r["ptime"] = 1000;
  r["mediaclockoffset"] = 0;
  r["enabled"] = true;
  r["codec"] = "L24";
  r["samplerate"] = 48000;
  r["dscp"] = 34;
  r["ttl"] = 64;
  r["payloadtype"] = 97;
  return r;
}

// Builds a receiver record whose ports are one-element arrays per channel, e.g. first_port 5 gives
// [[5], [6]]. The null "sender" is what the query test later expects to see printed as "sender:
// null".
Value receiver(const std::string& label, int first_port = 1) {
  Value r = Value::object();
  r["nics"] = {5, 6};
  r["locked"] = false;
  r["username"] = label;
  r["ports"] = Value::array({Value::array({first_port}), Value::array({first_port + 1})});
  r["samplerate"] = 48000;
  r["linkoffset"] = 2000;
  r["enabled"] = true;
  r["sender"] = nullptr;
  return r;
}

// Every test starts already connected to `sim` and showing the Sessions tab; tests that need a
// differently configured device build their own SimProcess and connect to it instead.
class Sessions : public testsupport::GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    // `sim` is a member, so it is already running when SetUp connects to it.
    connect(sim, "Tolva-X Analogue I/O");
    press(gui_->tabs.sessions_tab);
  }
  void connect(const SimProcess& device, const std::string& type) {
    // The device must be in the window's list before it can be made current.
    wait_for_device_list();
    make_current(device.address(), type);
  }
  void put(const SimProcess& device, const std::string& direction, const std::string& uuid, const Value& record) {
    // Creates or replaces the record straight through the device's REST interface, bypassing the
    // GUI. A status other than 200 fails the test but, being in a helper, returns only from this
    // function.
    auto reply = http.put(device.base_url() + "/morvek/" + direction + "/" + uuid, orvo_module::json_body(record));
    ASSERT_EQ(reply.status, 200) << reply.body;
  }
  void type_into(const std::string& field, const std::string& text) {
    // Clearing from index 0 to "end" before inserting leaves the entry holding exactly `text`.
    tcl({field, "delete", "0", "end"});
    tcl({field, "insert", "0", text});
  }
  // Presses a button once the field watcher has enabled it.
  void click(const std::string& button) {
    ASSERT_TRUE(pump_until([&] { return tcl({button, "cget", "-state"}) == "normal"; }))
        << button << " " << tcl({button, "cget", "-state"});
    press(button);
  }
  void choose_receiver(bool receiver) {
    press(receiver ? gui_->pages.remove_receiver_radio : gui_->pages.remove_sender_radio);
  }
  // Waits until the pane shows `text` exactly.
  bool shows(const std::string& text, std::chrono::milliseconds limit = 10s) {
    // The match is exact, so trailing newlines and blank lines in `text` must be right.
    return pump_until([&] { return gui_->terminal_text() == text; }, limit);
  }
  std::vector<LoggedRequest> of_method(const SimProcess& device, const std::string& method) {
    std::vector<LoggedRequest> out;
    // Index 0 selects the first simulated device of the process; the log keeps request order.
    for (auto& r : device.requests_to(0)) {
      if (r.method == method) out.push_back(r);
    }
    return out;
  }
  std::vector<std::string> options(const std::string& dropdown) {
    std::vector<std::string> out;
    // A Tk option menu keeps its entries in a child menu named "<dropdown>.menu".
    std::string menu = dropdown + ".menu";
    // "index end" gives the last entry's index, so the loop below runs from 0 through it
    // inclusive.
    int last = std::stoi(tcl({menu, "index", "end"}));
    for (int i = 0; i <= last; ++i) out.push_back(tcl({menu, "entrycget", std::to_string(i), "-label"}));
    return out;
  }

  // The single simulated device the fixture connects to in SetUp.
  SimProcess sim{"TolvaX Analogue"};
  // Used only to seed records directly on a device.
  orvo_module::HttpSession http;
};

TEST_F(Sessions, ListsInLabelOrderAndTheNoStreamsTexts) {
  const PageWidgets& p = gui_->pages;
  // uuid_b is put first, so the expected text shows the list is sorted by label, not by insertion
  // order.
  put(sim, "senders", uuid_b, sender("Desk B"));
  put(sim, "senders", uuid_a, sender("Desk A"));
  click(p.view_senders_button);
  EXPECT_TRUE(shows("SENDERS:\n\nDesk A: " + uuid_a + "\nDesk B: " + uuid_b + "\n")) << gui_->terminal_text();
  click(p.view_receivers_button);
  // An empty receiver list gives its own "No destinations configured" text.
  EXPECT_TRUE(shows("RECEIVERS:\n\nNo destinations configured")) << gui_->terminal_text();

  // A null sender map gives the "No sources configured" text, while an empty object (below) gives
  // only the heading and blank line.
  sim.patch_state("/senders", nullptr);
  click(p.view_senders_button);
  EXPECT_TRUE(shows("SENDERS:\n\nNo sources configured")) << gui_->terminal_text();
  sim.patch_state("/receivers", Value::object());
  click(p.view_receivers_button);
  EXPECT_TRUE(shows("RECEIVERS:\n\n")) << gui_->terminal_text();
}

TEST_F(Sessions, QueryShowsDetailsOrTheNotFoundTexts) {
  const PageWidgets& p = gui_->pages;
  put(sim, "senders", uuid_a, sender("Desk A"));
  put(sim, "receivers", uuid_b, receiver("Mon"));
  struct Case {
    const char* what;
    std::string typed;
    bool receiver;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"part of a listed UUID", uuid_a.substr(0, 8), false, "Sender not found. Is the UUID correct?"},
      {"a label", "Desk A", false, "Sender not found. Is the UUID correct?"},
      {"a sender's UUID as a receiver", uuid_a, true, "Receiver not found. Is the UUID correct?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clearing the pane first keeps an equal text left by the previous case from passing `shows`
    // at once.
    gui_->update_terminal("");
    choose_receiver(c.receiver);
    type_into(p.remove_uuid_field, c.typed);
    click(p.query_stream_button);
    EXPECT_TRUE(shows(c.expected)) << gui_->terminal_text();
  }
  // Only the label maps were read.
  for (const auto& r : of_method(sim, "GET")) {
    EXPECT_TRUE(r.path == "/morvek/senders" || r.path == "/morvek/receivers") << r.path;
  }

  // A receiver without a sender: eight lines, the last "sender: null".
  choose_receiver(true);
  type_into(p.remove_uuid_field, uuid_b);
  click(p.query_stream_button);
  // rfind at position 0 is a prefix test: wait until the pane starts with the details.
  ASSERT_TRUE(pump_until([&] { return gui_->terminal_text().rfind("uuid: ", 0) == 0; })) << gui_->terminal_text();
  std::string text = gui_->terminal_text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 8);
  EXPECT_NE(text.find("\nsender: null\n"), std::string::npos) << text;
  // The last 13 characters are exactly "sender: null\n", so that line ends the details.
  EXPECT_EQ(text.substr(text.size() - 13), "sender: null\n");
}

TEST_F(Sessions, SdpLinesAndTypedTextThatLooksLikeAPath) {
  const PageWidgets& p = gui_->pages;
  orvo_test::TempDir dir;
  std::string sdp = "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=Desk A\r\nc=IN IP4 239.1.1.1/64\r\nt=0 0\r\n"
                    "m=audio 700 RTP/AVP 97\r\na=rtpmap:97 L24/48000/8\r\na=ptime:1\r\n";
  // The reply is a JSON array holding one SDP with CRLF line ends, followed by an empty string.
  std::string file = dir.write("sdps.json", orvo_module::json_body(Value::array({sdp, ""})));
  // A second device, started with an option that ties the file to uuid_a's sdps path, replaces
  // `sim` for this test.
  SimProcess device({{"TolvaX Analogue", {"reply=" + file + ":/morvek/senders/" + uuid_a + "/sdps"}, ""}});
  connect(device, "Tolva-X Analogue I/O");
  type_into(p.remove_uuid_field, uuid_a);
  click(p.get_sdp_button);
  std::string expected;
  // Each CRLF-ended SDP line is expected as its own "\n"-ended line, and the text ends with one
  // empty line.
  for (const char* line : {"v=0", "o=- 1 1 IN IP4 10.0.0.1", "s=Desk A", "c=IN IP4 239.1.1.1/64", "t=0 0",
                           "m=audio 700 RTP/AVP 97", "a=rtpmap:97 L24/48000/8", "a=ptime:1", ""}) {
    expected += std::string(line) + "\n";
  }
  EXPECT_TRUE(shows(expected)) << gui_->terminal_text();

  // Text that would lead elsewhere if it were not one path segment: the device's
  // not-found document is shown, never the resource the text points at.
  for (const std::string typed : {"../hardware/nics/5/address#", "x?y#z", "../../morvek/hardware/hostname"}) {
    SCOPED_TRACE(typed);
    gui_->update_terminal("");
    type_into(p.remove_uuid_field, typed);
    click(p.get_sdp_button);
    // Each typed text must end in the device's 404 answer.
    ASSERT_TRUE(pump_until([&] { return gui_->terminal_text().find("404") != std::string::npos; }))
        << gui_->terminal_text();
    // Neither the NIC address nor the hostname document may appear, and the last request must
    // still start with the senders path, so the text stayed inside one path segment.
    EXPECT_EQ(gui_->terminal_text().find(device.address() + "\n"), std::string::npos);
    EXPECT_EQ(gui_->terminal_text().find("hostname:"), std::string::npos);
    EXPECT_EQ(device.requests_to(0).back().path.find("/morvek/senders/"), 0u);
  }
}

TEST_F(Sessions, RemoveStreamReportsAfterTheRecheck) {
  const PageWidgets& p = gui_->pages;
  put(sim, "senders", uuid_a, sender("Desk A"));
  put(sim, "senders", uuid_b, sender("Desk B", 3));
  type_into(p.remove_uuid_field, uuid_a);
  click(p.remove_stream_button);
  auto pressed = std::chrono::steady_clock::now();
  // The wait text comes first; the result only follows after the device's list has been read
  // again, no sooner than 500 ms after the press, as checked below.
  EXPECT_TRUE(shows("Removing stream, please wait...\n\n", 5s)) << gui_->terminal_text();
  ASSERT_TRUE(shows("Sender removed: " + uuid_a)) << gui_->terminal_text();
  EXPECT_GE(std::chrono::steady_clock::now() - pressed, 500ms);
  Value tree = sim.state()["morvek"];
  // Only the typed sender is gone; the other sender is left in place.
  EXPECT_FALSE(tree["senders"].contains(uuid_a));
  EXPECT_TRUE(tree["senders"].contains(uuid_b));
  // No input port still carries the removed sender's label, so removal also cleared its ports.
  for (const auto& [key, port] : tree["input"].items()) EXPECT_NE(port["ioport"]["username"], "Desk A") << key;

  // Not listed: nothing deleted.
  type_into(p.remove_uuid_field, "Desk B");
  // A label is not a UUID, so this removal finds nothing and sends no DELETE.
  click(p.remove_stream_button);
  EXPECT_TRUE(shows("Sender not found. Is the UUID correct?")) << gui_->terminal_text();
  EXPECT_EQ(of_method(sim, "DELETE").size(), 3u);  // the record and its two ports
}

TEST_F(Sessions, RemoveStreamThatTheDeviceKeepsListing) {
  const PageWidgets& p = gui_->pages;
  orvo_test::TempDir dir;
  std::string file = dir.write("kept.json", R"({"code": 200})");
  // This device answers DELETE on receivers with a 200 document, so the record stays listed when
  // the removal rechecks the list.
  SimProcess device({{"TolvaX Analogue", {"reply=" + file + ":DELETE/morvek/receivers"}, ""}});
  connect(device, "Tolva-X Analogue I/O");
  put(device, "receivers", uuid_c, receiver("Mon"));
  choose_receiver(true);
  type_into(p.remove_uuid_field, uuid_c);
  click(p.remove_stream_button);
  // The recheck still finds the receiver, so the removal is reported as failed despite the 200.
  EXPECT_TRUE(shows("Receiver not removed")) << gui_->terminal_text();
}

TEST_F(Sessions, UpdateMessagesAndTheTransportRule) {
  const PageWidgets& p = gui_->pages;
  put(sim, "senders", uuid_a, sender("Desk A"));
  put(sim, "receivers", uuid_b, receiver("Mon"));
  struct Case {
    const char* what;
    bool receiver;
    std::string uuid, parameter, value, expected;
  };
  const std::vector<Case> cases = {
      {"primary address sets both", false, uuid_a, "Primary Transport IP", "239.1.1.7",
       "Stream updated: " + uuid_a},
      {"a label with a double quote", false, uuid_a, "Label", "Desk \"A\"", "Stream updated: " + uuid_a},
      {"letters as a link offset", true, uuid_b, "Link Offset", "abc",
       "Unable to update stream. Ensure the UUID and parameter value are correct"},
      {"a receiver's link offset", true, uuid_b, "Link Offset", "4000", "Stream updated: " + uuid_b},
      {"not listed", true, uuid_a, "Label", "x", "Receiver not found. Is the UUID correct?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A direction switch resets the choice (on a task of its own): wait for it before choosing.
    if (gui_->sender_receiver.get() != (c.receiver ? "receiver" : "sender")) {
      choose_receiver(c.receiver);
      ASSERT_TRUE(pump_until([&] { return options(p.stream_parameter_dropdown).size() == (c.receiver ? 2u : 9u); }));
      ASSERT_EQ(gui_->tcl().get_var(p.stream_parameter), "Label");
    }
    gui_->tcl().set_var(p.stream_parameter, c.parameter);
    type_into(p.remove_uuid_field, c.uuid);
    type_into(p.update_field, c.value);
    // Several cases expect the same "Stream updated" text, so the pane is cleared before each
    // press.
    gui_->update_terminal("");
    click(p.update_stream_button);
    EXPECT_TRUE(shows(c.expected)) << gui_->terminal_text();
  }
  Value tree = sim.state()["morvek"];
  // Setting only the primary transport IP wrote the same address into both entries.
  EXPECT_EQ(tree["senders"][uuid_a]["transportips"], Value::array({"239.1.1.7", "239.1.1.7"}));
  EXPECT_EQ(tree["senders"][uuid_a]["username"], "Desk \"A\"");
  EXPECT_EQ(tree["receivers"][uuid_b]["linkoffset"], 4000);
  // Four POSTs, one for each listed case: the "abc" case is posted and rejected, while the
  // unlisted UUID sends none.
  auto posts = of_method(sim, "POST");
  ASSERT_EQ(posts.size(), 4u);
  EXPECT_EQ(posts[0].path, "/morvek/senders/" + uuid_a + "/transportips");
  EXPECT_EQ(posts[0].body, R"(["239.1.1.7", "239.1.1.7"])");
  // The label goes as a JSON string with its quotes escaped, while the link offset text "abc" goes
  // unquoted.
  EXPECT_EQ(posts[1].body, R"("Desk \"A\"")");
  EXPECT_EQ(posts[2].body, "abc");
}

// Each action's device answers slowly, and the user picks another device meanwhile: the
// pane keeps what it says about the new device, the late result goes to the diagnostic log
// with the first device's address, and the action's flag and button come back as usual.
TEST_F(Sessions, ResultsOfADeviceLeftBehindGoToTheLog) {
  const PageWidgets& p = gui_->pages;
  // Two devices in one process: the first delays its sender and receiver list GETs by 1000 ms,
  // leaving time to switch devices; the second answers at once.
  SimProcess two({{"TolvaX Analogue", {"delay=1000:GET/morvek/senders", "delay=1000:GET/morvek/receivers"}, ""},
                  {"TolvaX Analogue", {}, ""}});
  put(two, "senders", uuid_a, sender("Desk A"));
  put(two, "senders", uuid_c, sender("Desk C", 3));
  put(two, "receivers", uuid_b, receiver("Mon"));
  // Remove-all always gets a yes, so it proceeds without a dialog.
  gui_->confirm_dialog = [](const std::string&, const std::string&) { return true; };
  using Flag = std::atomic<bool> BusyFlags::*;
  struct Case {
    const char* action;
    std::string button;
    bool receiver;
    std::string uuid;
    Flag flag;  // none for the removal of all streams
    std::string result;  // the result, or its beginning
  };
  const Case cases[] = {
      {"view_sources", p.view_senders_button, false, "", &BusyFlags::are_sources_being_viewed,
       "SENDERS:\n\nDesk A: " + uuid_a + "\nDesk C: " + uuid_c + "\n"},
      {"view_destinations", p.view_receivers_button, true, "", &BusyFlags::are_dests_being_viewed,
       "RECEIVERS:\n\nMon: " + uuid_b + "\n"},
      {"view_stream_details", p.query_stream_button, false, uuid_a, &BusyFlags::is_str_being_viewed,
       "uuid: " + uuid_a + "\nlabel: Desk A\n"},
      {"view_sdp", p.get_sdp_button, false, uuid_a, &BusyFlags::is_str_being_viewed, "v=0\n"},
      {"monitor_stream", p.monitor_stream_button, false, uuid_a, &BusyFlags::is_str_being_viewed,
       "no monitor opened of stream " + uuid_a},
      {"update_stream", p.update_stream_button, false, uuid_a, &BusyFlags::is_str_being_updated,
       "Stream updated: " + uuid_a},
      {"remove_stream", p.remove_stream_button, false, uuid_c, &BusyFlags::is_str_being_removed,
       "Sender removed: " + uuid_c},
      {"remove_all_streams", p.remove_all_destinations_button, true, "", nullptr, "All receivers removed!"},
  };
  // Writes each newline as the two characters backslash and n, as the log shows results. `at += 2`
  // skips past the inserted pair: "A\nB" becomes "A\\nB".
  auto log_form = [](std::string text) {
    for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 2) text.replace(at, 1, "\\n");
    return text;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    // Each case starts anew on the first device.
    connect(two, "Tolva-X Analogue I/O");
    choose_receiver(c.receiver);
    // Actions without a UUID still get uuid_a typed, so the field is never empty.
    type_into(p.remove_uuid_field, c.uuid.empty() ? uuid_a : c.uuid);
    // Parameter "Label" with value "Desk Z" makes the update case rename uuid_a, which the end of
    // the test checks.
    gui_->tcl().set_var(p.stream_parameter, "Label");
    type_into(p.update_field, "Desk Z");
    // The fixture helper presses the button and uses the request counter to switch from the first
    // address to the second while the action runs. It is also given the device type, the action
    // name and the result in log form, and returns the pane text for the new device.
    const std::string connected = leave_device_during(c.button, [&] { return two.requests_to(0).size(); }, two.address(0),
                                                      two.address(1), "Tolva-X Analogue I/O", c.action, log_form(c.result));
    // A failed switch would make the later cases meaningless, so the test stops here.
    if (HasFailure()) return;
    // Remove-all has no busy flag (nullptr), so only its button is waited for.
    if (c.flag) {
      EXPECT_TRUE(pump_until([&] { return !(gui_->flags.*c.flag); }));
    }
    EXPECT_TRUE(pump_until([&] { return tcl({c.button, "cget", "-state"}) == "normal"; }));
    // The late result must not have replaced what the pane said about the new device.
    EXPECT_EQ(gui_->terminal_text(), connected);
  }
  // Every action worked on the first device, and only there.
  EXPECT_TRUE(two.requests_to(1).empty());
  // The monitor action reported "no monitor opened", so no window exists.
  EXPECT_TRUE(gui_->monitor_windows().windows().empty());
  Value tree = two.state()["morvek"];
  EXPECT_EQ(tree["senders"][uuid_a]["username"], "Desk Z");
  EXPECT_FALSE(tree["senders"].contains(uuid_c));
  // Remove-all emptied the receivers down to a null map.
  EXPECT_TRUE(tree["receivers"].is_null());
}

TEST_F(Sessions, DirectionSwitchChangesChoicesAndGetSdp) {
  const PageWidgets& p = gui_->pages;
  const V sender_choices = {"Label",      "Primary Transport IP", "Secondary Transport IP",
                            "Primary UDP Port", "Secondary UDP Port", "Codec", "Packet Time", "DSCP", "TTL"};
  type_into(p.remove_uuid_field, uuid_a);
  // Sets a sender-only choice to show that the switch below resets it to "Label".
  gui_->tcl().set_var(p.stream_parameter, "TTL");
  choose_receiver(true);
  ASSERT_TRUE(pump_until([&] { return options(p.stream_parameter_dropdown) == V{"Label", "Link Offset"}; }));
  EXPECT_TRUE(pump_until([&] { return gui_->tcl().get_var(p.stream_parameter) == "Label"; }));
  EXPECT_EQ(gui_->sender_receiver.get(), "receiver");
  EXPECT_TRUE(pump_until([&] { return tcl({p.get_sdp_button, "cget", "-state"}) == "disabled"; }));
  EXPECT_TRUE(pump_until([&] { return tcl({p.monitor_stream_button, "cget", "-state"}) == "disabled"; }));
  // The field watcher runs repeatedly; 200 ms covers several runs in which the buttons must stay
  // disabled for a receiver.
  pump_for(200ms);  // several watcher cycles: they stay disabled
  EXPECT_EQ(tcl({p.get_sdp_button, "cget", "-state"}), "disabled");
  EXPECT_EQ(tcl({p.monitor_stream_button, "cget", "-state"}), "disabled");

  // The same reset holds the other way, from a receiver-only choice.
  gui_->tcl().set_var(p.stream_parameter, "Link Offset");
  choose_receiver(false);
  ASSERT_TRUE(pump_until([&] { return options(p.stream_parameter_dropdown) == sender_choices; }));
  EXPECT_TRUE(pump_until([&] { return gui_->tcl().get_var(p.stream_parameter) == "Label"; }));
  EXPECT_TRUE(pump_until([&] { return tcl({p.get_sdp_button, "cget", "-state"}) == "normal"; }));
  EXPECT_TRUE(pump_until([&] { return tcl({p.monitor_stream_button, "cget", "-state"}) == "normal"; }));
  EXPECT_EQ(gui_->sender_receiver.get(), "sender");
}

// "Monitor" opens a monitor of the typed sender from its record read anew; the same
// sender again raises that window; a UUID the device does not list opens none.
TEST_F(Sessions, MonitorOpensTheSendersMonitorOnce) {
  const PageWidgets& p = gui_->pages;
  // Counts the currently open monitor windows.
  auto open_count = [&] { return gui_->monitor_windows().windows().size(); };
  // Loopback unicast addresses, which every machine delivers to the monitor.
  Value record = sender("Desk A");
  // A random even port from 20000 to 59998, e.g. a draw of 5 gives 20010, with the secondary at
  // port + 2.
  const int port = 20000 + 2 * static_cast<int>(std::random_device{}() % 20000);
  record["transportips"] = {"127.0.0.1", "127.0.0.2"};
  record["udpports"] = {port, port + 2};
  put(sim, "senders", uuid_a, record);

  // uuid_b is not listed as a sender, so no window may open.
  type_into(p.remove_uuid_field, uuid_b);
  click(p.monitor_stream_button);
  EXPECT_TRUE(shows("Sender not found. Is the UUID correct?")) << gui_->terminal_text();
  EXPECT_EQ(open_count(), 0u);

  type_into(p.remove_uuid_field, uuid_a);
  click(p.monitor_stream_button);
  const std::string opened = "Monitor of stream " + uuid_a + " opened in its own window";
  ASSERT_TRUE(shows(opened)) << gui_->terminal_text();
  ASSERT_EQ(open_count(), 1u);
  // The one open window; the map's values hold the window objects.
  const auto& window = *gui_->monitor_windows().windows().begin()->second;
  EXPECT_EQ(tcl({"wm", "title", window.path}), "Monitor - Desk A");
  // rfind at 0 checks that the origin label starts with the device's address.
  EXPECT_EQ(tcl({window.path + ".origin", "cget", "-text"}).rfind("Sender of " + sim.address(), 0), 0u)
      << tcl({window.path + ".origin", "cget", "-text"});
  // Wait until the monitor shows the primary address and port it listens on.
  EXPECT_TRUE(pump_until([&] {
    return tcl({window.path + ".figs.v0_group", "cget", "-text"}) == "127.0.0.1:" + std::to_string(port);
  }));
  bool record_read = false;
  // The open re-read the sender's own record rather than relying on the list.
  for (const auto& r : of_method(sim, "GET")) record_read |= r.path == "/morvek/senders/" + uuid_a;
  EXPECT_TRUE(record_read);

  gui_->update_terminal("");
  // Pressing again for the same sender must not add a second window.
  click(p.monitor_stream_button);
  ASSERT_TRUE(shows(opened)) << gui_->terminal_text();
  EXPECT_EQ(open_count(), 1u);
  // Closing through the window's own button removes it from the list.
  tcl({window.path + ".buttons.close", "invoke"});
  EXPECT_EQ(open_count(), 0u);

  // A sender at packet time 0 sends at its device's (its hardware record's), and is
  // monitored at it.
  record["ptime"] = 0;
  put(sim, "senders", uuid_a, record);
  gui_->update_terminal("");
  click(p.monitor_stream_button);
  ASSERT_TRUE(shows(opened)) << gui_->terminal_text();
  ASSERT_EQ(open_count(), 1u);
  const auto& at_device_time = *gui_->monitor_windows().windows().begin()->second;
  // With packet time 0, the monitor takes the device hardware record's packet time.
  EXPECT_EQ(at_device_time.monitor->source().format.packet_time_us,
            sim.state()["morvek"]["hardware"]["packettime"].get<int>());
  tcl({at_device_time.path + ".buttons.close", "invoke"});
  EXPECT_EQ(open_count(), 0u);
}

TEST_F(Sessions, RemoveAllAsksFirstAndReportsWhatIsLeft) {
  const PageWidgets& p = gui_->pages;
  put(sim, "receivers", uuid_a, receiver("R1"));
  put(sim, "receivers", uuid_b, receiver("R2", 3));
  put(sim, "receivers", uuid_c, receiver("R3", 5));
  std::vector<std::pair<std::string, std::string>> asked;
  bool answer = false;
  // Records every dialog's title and message and answers with the current value of `answer`.
  gui_->confirm_dialog = [&](const std::string& title, const std::string& message) {
    asked.emplace_back(title, message);
    return answer;
  };
  gui_->update_terminal("before");
  click(p.remove_all_destinations_button);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].first, "Remove All Receivers");
  EXPECT_EQ(asked[0].second,
            "This action will remove all receivers, and cannot be undone. Are you sure you wish to proceed?");
  // Gives a declined removal time to send anything; none of GET, DELETE or a pane change may
  // happen.
  pump_for(300ms);
  EXPECT_TRUE(of_method(sim, "GET").empty());
  EXPECT_TRUE(of_method(sim, "DELETE").empty());
  EXPECT_EQ(gui_->terminal_text(), "before");

  answer = true;
  click(p.remove_all_destinations_button);
  EXPECT_TRUE(shows("All receivers removed!")) << gui_->terminal_text();
  EXPECT_TRUE(sim.state()["morvek"]["receivers"].is_null());
  // Counts are cumulative; the declined attempt above sent none.
  EXPECT_EQ(of_method(sim, "DELETE").size(), 9u);  // three records, two ports each

  // Two senders share a label: the one the device lists first escapes.
  put(sim, "senders", uuid_a, sender("A"));
  put(sim, "senders", uuid_b, sender("B", 3));
  // uuid_b and uuid_c share the label "B"; afterwards only uuid_b remains and the pane reports a
  // partial removal.
  put(sim, "senders", uuid_c, sender("B", 5));
  click(p.remove_all_sources_button);
  EXPECT_EQ(asked.back().first, "Remove All Senders");
  EXPECT_EQ(asked.back().second,
            "This action will remove all senders, and cannot be undone. Are you sure you wish to proceed?");
  EXPECT_TRUE(shows("Not all senders were removed, please check the log")) << gui_->terminal_text();
  EXPECT_EQ(sim.state()["morvek"]["senders"].size(), 1u);
  EXPECT_TRUE(sim.state()["morvek"]["senders"].contains(uuid_b));

  // A failure goes to the error display; what was removed stays removed.
  sim.patch_state("/receivers", nullptr);
  click(p.remove_all_destinations_button);
  ASSERT_TRUE(pump_until([&] { return gui_->terminal_text().rfind("ERROR!", 0) == 0; })) << gui_->terminal_text();
  EXPECT_NE(gui_->terminal_text().find("the device lists no receivers"), std::string::npos) << gui_->terminal_text();
}

}  // namespace
