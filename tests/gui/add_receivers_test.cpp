// The "Add Receivers" tab against morvek-sim: the sender-type watcher, the sending
// device's sender list and query, the "Source Info" window and the receivers created.
#include <gtest/gtest.h>

#include "api/orvo_module.h"
#include "gui_fixture.h"
#include "sim_process.h"

namespace {

using namespace std::chrono_literals;
using orvo_test::LoggedRequest;
using orvo_test::SimProcess;
using Json = nlohmann::ordered_json;

// Helpers that drive the Add Receivers page through Tcl commands and read back widget placement,
// state and the requests the simulator logged.
class AddReceivers : public testsupport::GuiTest {
 protected:
  const PageWidgets& p() { return gui_->pages; }
  const OrvoGui::SourceInfoWidgets& si() { return gui_->source_info; }

  // The tab is pressed after make_current, so the page is set up for the device just made current.
  void connect(const SimProcess& sim, std::size_t device, const std::string& type) {
    make_current(sim.address(device), type);
    press(gui_->tabs.add_receivers_tab);
  }
  // Saves the widget's state and forces it to normal, since a disabled or read-only Tk entry
  // ignores delete and insert, then puts the saved state back so the page's own disabling is kept.
  void set_field(const std::string& field, const std::string& value) {
    std::string state = tcl({field, "cget", "-state"});
    tcl({field, "configure", "-state", "normal"});
    tcl({field, "delete", "0", "end"});
    tcl({field, "insert", "0", value});
    tcl({field, "configure", "-state", state});
  }
  // With the defaults a receiver has 2 channels starting at port 1.
  void fill(const std::string& label, const std::string& sending, const std::string& width = "2",
            const std::string& start = "1") {
    set_field(p().dst_label_field, label);
    set_field(p().dst_width_field, width);
    set_field(p().dst_startport_field, start);
    set_field(p().advertised_ip, sending);
  }
  void protocol(const std::string& kind) { gui_->tcl().set_var(p().protocol, kind); }
  // "winfo manager" returns "grid" only while the widget is gridded; a widget removed from the
  // grid reports an empty manager and counts as not placed.
  bool placed(const std::string& path) { return tcl({"winfo", "manager", path}) == "grid"; }
  std::string state(const std::string& path) { return tcl({path, "cget", "-state"}); }

  // Runs the "Create Receiver" command itself (as the Return key in "Link Offset" does).
  void create() {
    // Clearing the pane first lets each test compare the whole terminal text produced by this one
    // creation.
    gui_->update_terminal("");
    tcl({p().create_dest_command});
  }
  bool wait_done() { return pump_until([&] { return !gui_->flags.is_dest_being_created; }); }
  // Only PUTs count, so the GET that reads a created receiver back is not mistaken for another
  // creation.
  std::vector<LoggedRequest> puts(const SimProcess& sim, std::size_t device) {
    std::vector<LoggedRequest> out;
    for (const auto& r : sim.requests_to(device, "/morvek/receivers/"))
      if (r.method == "PUT") out.push_back(r);
    return out;
  }
  std::vector<std::string> list_entries() {
    std::vector<std::string> out;
    // The listbox size comes back as a string, then each entry is read by its index.
    int n = std::stoi(tcl({p().advertised_sources_list, "size"}));
    for (int i = 0; i < n; ++i) out.push_back(tcl({p().advertised_sources_list, "get", std::to_string(i)}));
    return out;
  }
  // Fills the page for every sender type, the sender being "Stage" of device 1: its
  // entry chosen in the sender list, its SDP pasted, and a sender typed in by hand.
  void prepare_every_sender_type(const SimProcess& sim, std::string& sender_uuid) {
    // The SDP is fetched with its own session inside a block, so that session is gone before the
    // GUI works.
    sender_uuid = sim.make_sender(1, "Stage");
    std::string sdp;
    {
      orvo_module::HttpSession session;
      sdp = orvo_module::get_sdp(sim.address(1), session, sender_uuid);
    }
    gui_->sender_multicast_addr1.set("239.1.1.1");
    gui_->sender_multicast_addr2.set("239.1.1.2");
    gui_->sender_udp_port1.set("700");
    gui_->sender_udp_port2.set("702");
    gui_->sender_width.set("8");
    gui_->sender_codec.set("L24");
    gui_->sender_ptime.set("125");
    gui_->sender_samplerate.set("48000");
    set_field(p().advertised_ip, sim.address(1));
    // Waits until the list holds exactly "Stage", then selects it and pastes its SDP, so the
    // from-sdp and morvek_hca types both have a sender ready.
    press(p().populate_list_button);
    ASSERT_TRUE(pump_until([&] { return list_entries() == std::vector<std::string>{"Stage"}; }));
    tcl({p().advertised_sources_list, "selection", "set", "0"});
    tcl({p().dst_sdp_field, "insert", "1.0", sdp});
  }
  void open_source_info() {
    // The sender-type watcher enables the button only after events are processed, hence the wait
    // before pressing it.
    protocol("manual");
    ASSERT_TRUE(pump_until([&] { return state(p().change_senderinfo_button) == "normal"; }));
    press(p().change_senderinfo_button);
    ASSERT_TRUE(gui_->source_window.has_value());
  }
};

TEST_F(AddReceivers, SenderTypeWatcherSwitchesRowEight) {
  press(gui_->tabs.add_receivers_tab);
  struct Case {
    std::string kind;
    bool sdp;
    std::string change_info;
  };
  // From sdp shows the SDP frame; every other type shows the sender-info frame and button, enabled
  // only for manual. From sdp and manual occur twice so switching back each way is checked.
  const Case cases[] = {{"from sdp", true, ""},      {"manual", false, "normal"}, {"morvek_hca", false, "disabled"},
                        {"from sdp", true, ""},      {"none", false, "disabled"}, {"manual", false, "normal"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    protocol(c.kind);
    // All placements are checked in one predicate because the watcher regrids only when events are
    // pumped.
    ASSERT_TRUE(pump_until([&] {
      return placed(p().dst_sdp_frame) == c.sdp && placed(p().dst_sdp_label) == c.sdp &&
             placed(p().dst_senderinfo_frame) == !c.sdp && placed(p().change_senderinfo_button) == !c.sdp &&
             (c.sdp || state(p().change_senderinfo_button) == c.change_info);
    }));
    if (!c.sdp) {
      EXPECT_EQ(state(p().dst_senderinfo_field), "disabled");
      // "grid info" returns one option string, so the row and column are checked as substrings of
      // it.
      std::string info = tcl({"grid", "info", p().change_senderinfo_button});
      EXPECT_NE(info.find("-row 8"), std::string::npos) << info;
      EXPECT_NE(info.find("-column 4"), std::string::npos) << info;
    } else {
      std::string info = tcl({"grid", "info", p().dst_sdp_frame});
      EXPECT_NE(info.find("-column 2"), std::string::npos) << info;
      EXPECT_NE(info.find("-row 8"), std::string::npos) << info;
      EXPECT_NE(info.find("-columnspan 2"), std::string::npos) << info;
    }
  }
  // Another tab: the watcher leaves the page alone.
  press(gui_->tabs.sessions_tab);
  protocol("from sdp");
  pump_for(200ms);
  EXPECT_FALSE(placed(p().dst_sdp_frame));
}

TEST_F(AddReceivers, SourceInfoWindowStoresShowsAndForgets) {
  // The Settings tab's packet time is set before the window opens, so the window's ptime must show
  // 250.
  gui_->tcl().set_var(p().ptime, "250");
  press(gui_->tabs.add_receivers_tab);
  open_source_info();
  const std::string w = si().window;
  EXPECT_EQ(tcl({"wm", "title", w}), "Source Info");
  EXPECT_EQ(tcl({"wm", "resizable", w}), "0 0");
  EXPECT_EQ(gui_->tcl().get_var(si().codec), "L24");
  EXPECT_EQ(gui_->tcl().get_var(si().ptime), "250");  // the Settings tab's packet time
  EXPECT_EQ(gui_->tcl().get_var(si().samplerate), "48000");
  EXPECT_EQ(tcl({si().addr1_field, "get"}), "");
  // A second press opens no second window.
  press(p().change_senderinfo_button);
  // Checks that no window named after the first one with "2" appended was made.
  EXPECT_EQ(tcl({"winfo", "exists", w + "2"}), "0");

  const std::pair<std::string, std::string> typed[] = {{si().addr1_field, "239.1.1.1"}, {si().addr2_field, "239.1.1.2"},
                                                       {si().udp1_field, "700"},        {si().udp2_field, "702"},
                                                       {si().width_field, "8"}};
  for (const auto& [field, value] : typed) set_field(field, value);
  gui_->tcl().set_var(si().codec, "Morvek32");
  gui_->tcl().set_var(si().ptime, "125");
  gui_->tcl().set_var(si().samplerate, "96000");
  // Update stores the typed values, closes the window and clears source_window.
  press(si().update_button);
  EXPECT_FALSE(gui_->source_window.has_value());
  EXPECT_EQ(tcl({"winfo", "exists", w}), "0");
  // "end-1c" drops the newline that a Tk text widget always holds at its end, so the stored
  // summary is compared exactly.
  EXPECT_EQ(tcl({p().dst_senderinfo_field, "get", "1.0", "end-1c"}),
            "M/C 1: 239.1.1.1\nM/C 2: 239.1.1.2\nUDP 1: 700\nUDP 2: 702\nWIDTH: 8\nCODEC: Morvek32\n"
            "PTIME: 125 uS\nSAMPLE RATE: 96000 Hz\nMEDIACLOCKOFFSET: 0");
  EXPECT_EQ(state(p().dst_senderinfo_field), "disabled");
  // The stored values also land in the GUI's sender variables, here UDP port 2.
  EXPECT_EQ(gui_->sender_udp_port2.get(), "702");

  // Reopened: the stored texts, but codec and sample rate back at their start values.
  gui_->type.set("Plexo I/O");
  press(p().change_senderinfo_button);
  ASSERT_TRUE(gui_->source_window.has_value());
  EXPECT_EQ(tcl({si().addr1_field, "get"}), "239.1.1.1");
  EXPECT_EQ(tcl({si().width_field, "get"}), "8");
  EXPECT_EQ(gui_->tcl().get_var(si().codec), "L24");
  EXPECT_EQ(gui_->tcl().get_var(si().samplerate), "48000");
  EXPECT_EQ(gui_->tcl().get_var(si().ptime), "125");  // fixed for this type
  // Closed by the window manager: forgotten, nothing stored.
  set_field(si().addr1_field, "10.9.9.9");
  // Reads the window's WM_DELETE_WINDOW handler and runs it at global level, as the window manager
  // would on close.
  std::string close = tcl({"wm", "protocol", w, "WM_DELETE_WINDOW"});
  tcl({"uplevel", "#0", close});
  EXPECT_FALSE(gui_->source_window.has_value());
  EXPECT_EQ(tcl({"winfo", "exists", w}), "0");
  EXPECT_EQ(gui_->sender_multicast_addr1.get(), "239.1.1.1");
}

TEST_F(AddReceivers, ViewSendersAndQuerySender) {
  SimProcess sim({{"TolvaX Core", {}, ""}, {"TolvaX Core", {}, ""}});
  connect(sim, 0, "Tolva-X Core");
  // B is made before A, yet the list later reads A, B.
  std::string uuid_b = sim.make_sender(1, "B");
  sim.make_sender(1, "A");
  std::size_t logged = sim.requests().size();

  // Addresses that are not IP addresses send nothing and leave the list empty.
  for (const char* bad : {"10.0.0.300", "010.0.0.1", "127.0.0.1/x", "localhost", "127.0.0.1:80"}) {
    SCOPED_TRACE(bad);
    // "old" is inserted before each attempt, so an empty list proves the list was cleared on every
    // bad address.
    tcl({p().advertised_sources_list, "insert", "end", "old"});
    set_field(p().advertised_ip, bad);
    press(p().populate_list_button);
    ASSERT_TRUE(pump_until([&] { return list_entries().empty(); }));
  }
  // A short pump lets any stray request reach the simulator before the request count is compared.
  pump_for(100ms);
  EXPECT_EQ(sim.requests().size(), logged);

  set_field(p().advertised_ip, sim.address(1));
  press(p().populate_list_button);
  ASSERT_TRUE(pump_until([&] { return list_entries() == std::vector<std::string>{"A", "B"}; }));

  // Index 1 is "B"; the query button is enabled only once a sender is selected.
  tcl({p().advertised_sources_list, "selection", "set", "1"});
  ASSERT_TRUE(pump_until([&] { return state(p().advertised_sources_button) == "normal"; }));
  press(p().advertised_sources_button);
  // rfind(..., 0) == 0 tests that the pane starts with the uuid and label lines.
  ASSERT_TRUE(pump_until([&] { return gui_->terminal_text().rfind("uuid: " + uuid_b + "\nlabel: B\n", 0) == 0; }))
      << gui_->terminal_text();
  ASSERT_TRUE(pump_until([&] { return !gui_->flags.is_src_being_queried; }));
  std::string text = gui_->terminal_text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 16);
  EXPECT_NE(text.find("\ntransportips: ['239.30.0.1', '239.30.0.2']\n"), std::string::npos) << text;
}

// Devices X and Y both have a sender "Desk 1". The sending device's address is read once
// per creation: edited to Y while X's host name is read, the receiver still refers to X's
// host and X's sender. A list of X's senders is not used to pick a sender on Y: until
// "View Senders" lists Y's, Create Receiver and Query Sender refuse.
TEST_F(AddReceivers, SenderReferenceNamesOneDevice) {
  // Device 1 (X) delays its GETs of /morvek/hardware, which leaves a window to edit the address
  // while X's host name is still being read.
  SimProcess sim({{"TolvaX Core", {}, ""}, {"TolvaX Core", {"delay=1500:GET/morvek/hardware"}, ""},
                  {"TolvaX Core", {}, ""}});
  connect(sim, 0, "Tolva-X Core");
  const std::string x = sim.address(1), y = sim.address(2);
  const std::string x_sender = sim.make_sender(1, "Desk 1");
  const std::string y_sender = sim.make_sender(2, "Desk 1", 5010, "239.31.0");
  std::string x_host, y_host;
  {
    orvo_module::HttpSession session;
    x_host = orvo_module::get_hostname(x, session);
    y_host = orvo_module::get_hostname(y, session);
  }
  // The two host names must differ, otherwise the sender reference could not show which device was
  // used.
  ASSERT_NE(x_host, y_host);
  auto list_and_choose = [&](const std::string& sending) {
    set_field(p().advertised_ip, sending);
    press(p().populate_list_button);
    ASSERT_TRUE(pump_until([&] {
      // Waits for both the address the list was read from and its one entry, so the list is known
      // to belong to this address.
      return gui_->sender_list_address == sending && list_entries() == std::vector<std::string>{"Desk 1"};
    }));
    tcl({p().advertised_sources_list, "selection", "set", "0"});
  };
  auto reference = [](const std::string& host, const std::string& uuid) {
    return Json{{"protocol", "morvek_hca"}, {"hostname", host}, {"url", "/morvek/senders/" + uuid}};
  };
  protocol("morvek_hca");
  fill("Rx", x);
  ASSERT_NO_FATAL_FAILURE(list_and_choose(x));

  // Once the creation has read X's hardware at least once more, the field is changed to Y during
  // the delayed read.
  const std::size_t hardware_reads = sim.requests_to(1, "/morvek/hardware").size();
  create();
  ASSERT_TRUE(pump_until([&] { return sim.requests_to(1, "/morvek/hardware").size() > hardware_reads; }));
  set_field(p().advertised_ip, y);  // while X's host name is still on its way
  ASSERT_TRUE(pump_until([&] { return puts(sim, 0).size() == 1; }));
  ASSERT_TRUE(wait_done());
  // The receiver still refers to X's host and X's sender, despite the edit.
  EXPECT_EQ(Json::parse(puts(sim, 0)[0].body)["sender"], reference(x_host, x_sender));
  EXPECT_EQ(gui_->terminal_text(), "Destination stream created: http://" + sim.address(0) + ":50002" +
                                       puts(sim, 0)[0].path);

  // The list still shows X's senders, the field names Y.
  const std::string stale = "The sender list shows the senders of " + x +
                            ", not of the address now entered. Press \"View Senders\" to list its senders.";
  // Baseline of all requests to Y, checked later to show nothing was looked up there.
  const std::size_t y_reads = sim.requests_to(2).size();
  fill("Rx 2", y);
  create();
  EXPECT_TRUE(pump_until([&] { return gui_->terminal_text() == stale; })) << gui_->terminal_text();
  ASSERT_TRUE(wait_done());
  // Query Sender with the same stale list must give the same refusal.
  ASSERT_TRUE(pump_until([&] { return state(p().advertised_sources_button) == "normal"; }));
  gui_->update_terminal("");
  press(p().advertised_sources_button);
  EXPECT_TRUE(pump_until([&] { return gui_->terminal_text() == stale; })) << gui_->terminal_text();
  EXPECT_TRUE(pump_until([&] { return !gui_->flags.is_src_being_queried; }));
  EXPECT_EQ(puts(sim, 0).size(), 1u);
  EXPECT_EQ(sim.requests_to(2).size(), y_reads);  // nothing was looked up on Y

  // Listed anew, Y's "Desk 1" is Y's sender.
  ASSERT_NO_FATAL_FAILURE(list_and_choose(y));
  create();
  ASSERT_TRUE(pump_until([&] { return puts(sim, 0).size() == 2; }));
  ASSERT_TRUE(wait_done());
  EXPECT_EQ(Json::parse(puts(sim, 0)[1].body)["sender"], reference(y_host, y_sender));
}

TEST_F(AddReceivers, SameDeviceIsRefusedForEverySenderType) {
  // One device that is both receiver and sending address.
  SimProcess sim("TolvaX Core");
  connect(sim, 0, "Tolva-X Core");
  sim.make_sender(0, "Own");
  set_field(p().advertised_ip, sim.address());
  press(p().populate_list_button);
  ASSERT_TRUE(pump_until([&] { return list_entries() == std::vector<std::string>{"Own"}; }));
  tcl({p().advertised_sources_list, "selection", "set", "0"});
  // Each sender type is refused when the sending address is the device's own; no PUT is made for
  // any of them.
  for (const char* kind : {"morvek_hca", "from sdp", "manual", "none"}) {
    SCOPED_TRACE(kind);
    protocol(kind);
    fill("Loop", sim.address());
    create();
    ASSERT_TRUE(pump_until([&] { return gui_->terminal_text() == "Cannot use a source from the same device!"; }));
    ASSERT_TRUE(wait_done());
  }
  EXPECT_TRUE(puts(sim, 0).empty());
}

TEST_F(AddReceivers, ReceiversForEachSenderType) {
  // Device 0 receives; device 1 sends.
  SimProcess sim({{"KM7140", {}, ""}, {"TolvaX Core", {}, ""}});
  connect(sim, 0, "Plexo I/O");
  // NIC choice "2/3" shows up in the body as nics [2, 3].
  gui_->tcl().set_var(p().dst_nic, "2/3");
  std::string sender_uuid;
  ASSERT_NO_FATAL_FAILURE(prepare_every_sender_type(sim, sender_uuid));
  // With SSM chosen, the body ends with "ssm": true.
  gui_->tcl().set_var(p().ssm, "1");

  const std::string hostname = [&] {
    orvo_module::HttpSession session;
    return orvo_module::get_hostname(sim.address(1), session);
  }();
  struct Case {
    std::string kind;
    Json sender;
  };
  const Json reference = {{"protocol", "morvek_hca"}, {"hostname", hostname}, {"url", "/morvek/senders/" + sender_uuid}};
  const Json manual = Json::parse(
      R"({"transportips": ["239.1.1.1", "239.1.1.2"], "udpports": [700, 702], "ptime": 125, "codec": "L24", )"
      R"("numchannels": 8, "samplerate": 48000, "mediaclockoffset": 0, "senderuid": ""})");
  const Json from_sdp = Json::parse(
      R"({"transportips": ["239.30.0.1", "239.30.0.2"], "udpports": [5004, 5006], "ptime": 1000, "codec": "L24", )"
      R"("numchannels": 2, "samplerate": 48000, "mediaclockoffset": 0, "senderuid": ""})");
  // "none" sends a null sender; the other types send the reference, the SDP's stream or the manual
  // values.
  const Case cases[] = {{"morvek_hca", reference}, {"from sdp", from_sdp}, {"manual", manual}, {"none", nullptr}};
  std::size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    protocol(c.kind);
    // Width 2 starting at port 9 gives ports [[9], [10]], one list per channel counting up from
    // the start.
    fill("Rx " + std::to_string(n), sim.address(1), "2", "9");
    create();
    ASSERT_TRUE(pump_until([&] { return puts(sim, 0).size() == n + 1; }));
    ASSERT_TRUE(wait_done());
    ++n;
    LoggedRequest put = puts(sim, 0).back();
    EXPECT_EQ(gui_->terminal_text(), "Destination stream created: http://" + sim.address(0) + ":50002" + put.path);
    Json body = Json::parse(put.body);
    EXPECT_EQ(body["ports"], Json::parse("[[9], [10]]"));
    EXPECT_EQ(body["nics"], Json({2, 3}));
    EXPECT_EQ(body["linkoffset"], 2000);
    EXPECT_EQ(body["samplerate"], 48000);
    EXPECT_EQ(body["sender"], c.sender);
    // ordered_json keeps insertion order, so body.back() and the key of the last element check
    // that ssm is the final key.
    EXPECT_EQ(body.back(), true);  // "ssm": the device supports it and "True" is chosen
    EXPECT_EQ(std::prev(body.end()).key(), "ssm");
    // The create button must be enabled again before the next case.
    EXPECT_TRUE(pump_until([&] { return state(p().create_dest_button) == "normal"; }));
  }
}

TEST_F(AddReceivers, FromSdpReadsWhatTheSdpSaysOrSendsNothing) {
  SimProcess sim("TolvaX Core");
  connect(sim, 0, "Tolva-X Core");
  protocol("from sdp");
  // Deletes the whole text first, so each paste replaces the earlier SDP.
  auto paste = [&](const std::string& sdp) {
    tcl({p().dst_sdp_field, "delete", "1.0", "end"});
    tcl({p().dst_sdp_field, "insert", "1.0", sdp});
  };
  // Counts both receiver requests and SSM-support reads, so any request made for a creation shows
  // up.
  auto receiver_requests = [&] {
    return sim.requests_to(0, "/morvek/receivers").size() +
           sim.requests_to(0, "/morvek/hardware/limits/supportssourcespecificmulticast").size();
  };

  // A single-network SDP of another maker: the group only in the session's "c=" line,
  // no source filter, no mids.
  paste(
      "v=0\r\no=- 1311738121 1311738121 IN IP4 192.168.1.1\r\ns=Stage left I/O\r\nc=IN IP4 239.0.0.1/32\r\n"
      "t=0 0\r\nm=audio 5004 RTP/AVP 96\r\na=rtpmap:96 L24/48000/8\r\na=ptime:1\r\n"
      "a=ts-refclk:ptp=IEEE1588-2008:39-A7-94-FF-FE-07-CB-D0:0\r\na=mediaclk:direct=963214424\r\n");
  // No sending address is given; this type takes its stream from the SDP alone.
  fill("From AES67", "");
  create();
  ASSERT_TRUE(pump_until([&] { return puts(sim, 0).size() == 1; }));
  ASSERT_TRUE(pump_until([&] { return gui_->terminal_text().rfind("Destination stream created: ", 0) == 0; }));
  ASSERT_TRUE(wait_done());
  LoggedRequest put = puts(sim, 0).back();
  EXPECT_EQ(gui_->terminal_text(), "Destination stream created: http://" + sim.address(0) + ":50002" + put.path);
  // The body is matched as a string, so key order and spacing are checked too. The one group and
  // port fill both network slots, "a=ptime:1" appears as 1000, and channels and rate come from
  // "L24/48000/8".
  EXPECT_NE(put.body.find(R"("username": "From AES67", "ports": [[], []], )"), std::string::npos) << put.body;
  EXPECT_NE(put.body.find(R"(, "sender": {"transportips": ["239.0.0.1", "239.0.0.1"], "udpports": [5004, 5004], )"
                          R"("ptime": 1000, "codec": "L24", "numchannels": 8, "samplerate": 48000, )"
                          R"("mediaclockoffset": 0, "senderuid": ""}, "ssm": false})"),
            std::string::npos)
      << put.body;

  // An SDP that describes no audio stream: the message, and no request at all.
  paste("v=0\ns=Camera 1\nc=IN IP4 239.0.0.2/32\nm=video 5004 RTP/AVP 96\na=rtpmap:96 raw/90000\n");
  const std::size_t before = receiver_requests();
  fill("From Video", "");
  create();
  ASSERT_TRUE(pump_until([&] {
    return gui_->terminal_text() == "Cannot create receiver from SDP: it has no audio section (no \"m=audio\" line)";
  })) << gui_->terminal_text();
  ASSERT_TRUE(wait_done());
  EXPECT_TRUE(pump_until([&] { return state(p().create_dest_button) == "normal"; }));
  // Neither a receiver request nor an SSM read was made, and the one earlier PUT stays the only
  // one.
  EXPECT_EQ(receiver_requests(), before);
  EXPECT_EQ(puts(sim, 0).size(), 1u);
}

// The receiving device takes every PUT but answers 500 to each read-back: for every
// sender type the pane says the receiver was accepted and may exist, the flag clears and
// the button comes back.
TEST_F(AddReceivers, AcceptedReceiverWhoseReadBackFailsIsReportedForEverySenderType) {
  // Device 0 answers 500 to every GET of /morvek/receivers/ but still stores each PUT.
  SimProcess sim({{"TolvaX Core", {"status=500:GET/morvek/receivers/"}, ""}, {"TolvaX Core", {}, ""}});
  connect(sim, 0, "Tolva-X Core");
  std::string sender_uuid;
  ASSERT_NO_FATAL_FAILURE(prepare_every_sender_type(sim, sender_uuid));

  std::size_t n = 0;
  for (const std::string kind : {"morvek_hca", "from sdp", "manual", "none"}) {
    SCOPED_TRACE(kind);
    protocol(kind);
    fill("Rx " + std::to_string(n), sim.address(1));
    create();
    ASSERT_TRUE(pump_until([&] { return puts(sim, 0).size() == n + 1; }));
    ASSERT_TRUE(wait_done());
    ++n;
    // The reported URL is the device address, port 50002 and the PUT path.
    const std::string url = "http://" + sim.address(0) + ":50002" + puts(sim, 0).back().path;
    EXPECT_EQ(gui_->terminal_text(), "The device accepted the new destination stream " + url +
                                         ", but reading it back failed: HTTP status 500\n"
                                         "The stream may exist: check \"Sessions\".");
    EXPECT_TRUE(pump_until([&] { return state(p().create_dest_button) == "normal"; }));
    // The simulator holds n receivers, so each PUT took effect although its read-back failed.
    EXPECT_EQ(sim.state(0)["morvek"]["receivers"].size(), n);
  }
}

TEST_F(AddReceivers, PortsNicsLinkOffsetAndSsmByDevice) {
  SimProcess sim({{"Voxa Panel", {}, ""}, {"TolvaX Core", {}, ""}, {"KM7130", {}, ""}});
  struct Case {
    std::size_t device;
    std::string type, linkoffset, settings_ptime;
    Json ports, nics, expected_linkoffset;
    bool has_ssm;
  };
  // With NIC choice "4/5" the nics are [0] for Voxa Panel, [5, 6] for Tolva-X Core and [4, 5] for
  // Zephon Core. An empty link offset gives 20000 at a Settings ptime of 1000 and 2000 at 250 or
  // 125, while a typed 3000 is sent as is. Only Voxa Panel leaves ssm out.
  const Case cases[] = {
      {0, "Voxa Panel", "", "1000", Json::parse("[[], []]"), {0}, 20000, false},
      {1, "Tolva-X Core", "", "250", Json::parse("[[], []]"), {5, 6}, 2000, true},
      {2, "Zephon Core", "", "1000", Json::parse("[[], []]"), {4, 5}, 20000, true},
      {2, "Zephon Core", "", "125", Json::parse("[[], []]"), {4, 5}, 2000, true},
      {0, "Voxa Panel", "3000", "1000", Json::parse("[[], []]"), {0}, 3000, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.settings_ptime);
    connect(sim, c.device, c.type);
    protocol("none");
    gui_->tcl().set_var(p().dst_nic, "4/5");
    gui_->tcl().set_var(p().ptime, c.settings_ptime);
    // SSM off, so devices that carry the key must send false.
    gui_->tcl().set_var(p().ssm, "0");
    // n++ keeps each receiver's label distinct across cases.
    fill("Rx " + std::to_string(n++), "", "2", "7");
    set_field(p().dst_linkoffset_field, c.linkoffset);
    std::size_t before = puts(sim, c.device).size();
    create();
    ASSERT_TRUE(pump_until([&] { return puts(sim, c.device).size() == before + 1; }));
    ASSERT_TRUE(wait_done());
    Json body = Json::parse(puts(sim, c.device).back().body);
    EXPECT_EQ(body["ports"], c.ports);
    EXPECT_EQ(body["nics"], c.nics);
    EXPECT_EQ(body["linkoffset"], c.expected_linkoffset);
    EXPECT_EQ(body["sender"], nullptr);
    EXPECT_EQ(body.contains("ssm"), c.has_ssm);
    if (c.has_ssm) {
      EXPECT_EQ(body["ssm"], false);
    }
  }
  // Leaves the link offset field at "2000" after the last case set it to "3000".
  set_field(p().dst_linkoffset_field, "2000");
}

TEST_F(AddReceivers, MessagesOfFailedCreations) {
  SimProcess sim({{"TolvaX Core", {}, ""}, {"SG Analogue 24x8 I/O", {}, ""}});
  connect(sim, 0, "Tolva-X Core");

  // A manual value that is not a whole number.
  protocol("manual");
  // An empty UDP port 1 is not a whole number, so the creation stops with the sender-info message
  // and sends no PUT.
  gui_->sender_udp_port1.set("");
  gui_->sender_udp_port2.set("702");
  gui_->sender_width.set("8");
  gui_->sender_ptime.set("125");
  gui_->sender_samplerate.set("48000");
  fill("Manual", "");
  create();
  ASSERT_TRUE(pump_until(
      [&] { return gui_->terminal_text() == "Error creating receiver, please check sender info is correct"; }));
  ASSERT_TRUE(wait_done());
  EXPECT_TRUE(puts(sim, 0).empty());

  // The device refuses the record.
  protocol("none");
  // A 40-character label is refused by the device, and the pane shows the device's error.
  fill(std::string(40, 'R'), "");
  create();
  ASSERT_TRUE(pump_until([&] { return gui_->terminal_text() == "Error: bad label too long"; }))
      << gui_->terminal_text();
  ASSERT_TRUE(wait_done());

  // A sending device that is not an IP address: nothing goes anywhere, the task ends at
  // the sender-list read with the pane emptied and the button held.
  protocol("morvek_hca");
  tcl({p().advertised_sources_list, "insert", "end", "Stage"});
  tcl({p().advertised_sources_list, "selection", "set", "0"});
  std::size_t logged = sim.requests().size();
  fill("Rx", "127.0.0.1/../x");
  create();
  ASSERT_TRUE(pump_until([&] { return gui_->terminal_text().empty(); }));
  // A 300 ms window shows the pane stays empty and the flag stays set, rather than reaching them
  // only briefly.
  pump_for(300ms);
  EXPECT_EQ(gui_->terminal_text(), "");
  EXPECT_TRUE(gui_->flags.is_dest_being_created);
  EXPECT_EQ(state(p().create_dest_button), "disabled");
  EXPECT_EQ(sim.requests().size(), logged);
}

TEST_F(AddReceivers, UnreachableSendingDeviceMessage) {
  SimProcess sim("TolvaX Core");
  connect(sim, 0, "Tolva-X Core");
  protocol("morvek_hca");
  tcl({p().advertised_sources_list, "insert", "end", "Stage"});
  tcl({p().advertised_sources_list, "selection", "set", "0"});
  // The message is replaced at once by the emptied pane: record every insertion.
  std::vector<std::string> inserted;
  // The message is replaced at once, so it is caught on its way in: an execution trace's enter
  // callback gets the whole command string as its first word, and that string is recorded.
  std::string recorder = gui_->tcl().callback(tk::Handler([&](const tk::Words& args) {
    if (!args.empty()) inserted.push_back(args[0]);
    return std::string();
  }));
  // The trace fires on every call of the terminal-text command, before it runs.
  tcl({"trace", "add", "execution", OrvoGui::term_text, "enter", recorder});
  // An unused loopback address and an address with an octet over 255 must give the same message.
  for (std::string sending : {orvo_test::random_loopback_address(), std::string("10.0.0.300")}) {
    SCOPED_TRACE(sending);
    inserted.clear();
    gui_->set_all_flags();
    fill("Rx", sending);
    create();
    ASSERT_TRUE(pump_until([&] {
      for (const auto& command : inserted)
        if (command.find("{Could not connect to sending device " + sending + "}") != std::string::npos) return true;
      return false;
    }));
    ASSERT_TRUE(pump_until([&] { return gui_->terminal_text().empty(); }));
    pump_for(200ms);
    EXPECT_EQ(gui_->terminal_text(), "");
    EXPECT_TRUE(gui_->flags.is_dest_being_created);
  }
  EXPECT_TRUE(puts(sim, 0).empty());
}

}  // namespace
