// The "Announced Streams" window of "Add Receivers" against morvek-sim announcing by SAP
// to a loopback address: the live list, choosing a stream, and the receiver made from it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>

#include "api/orvo_module.h"
#include "api/sdp_reading.h"
#include "api/stream_changes.h"
#include "announced/announced_streams_window.h"
#include "gui_fixture.h"
#include "sim_process.h"

namespace {

using namespace std::chrono_literals;
using orvo_test::SimProcess;
using Json = nlohmann::ordered_json;

class AnnouncedStreams : public testsupport::GuiTest {
 protected:
  const PageWidgets& p() { return gui_->pages; }
  orvo_module::SapListener* sap() { return gui_->announced_streams_window().listener(); }
  const AnnouncedStreamsWindow::Widgets& w() { return gui_->announced_streams_window().widgets(); }

  // Where the listener listens (before it is made).
  void listen_at(const std::string& at, int port) {
    gui_->announced_streams_window().sap_endpoint = orvo_module::SapEndpoint{at, port, ""};
  }
  // "Add Receivers" with the sender type "from sdp", and "Browse..." pressed.
  void browse(const std::string& at, int port) {
    listen_at(at, port);
    browse();
  }
  void browse() {
    press(gui_->tabs.add_receivers_tab);
    gui_->tcl().set_var(p().protocol, "from sdp");
    ASSERT_TRUE(pump_until([&] { return tcl({"winfo", "manager", p().browse_sdp_button}) == "grid"; }));
    const std::string info = tcl({"grid", "info", p().browse_sdp_button});
    EXPECT_NE(info.find("-row 8"), std::string::npos) << info;
    EXPECT_NE(info.find("-column 4"), std::string::npos) << info;
    EXPECT_EQ(tcl({p().browse_sdp_button, "cget", "-text"}), "Browse...");
    press(p().browse_sdp_button);
    ASSERT_EQ(tcl({"winfo", "exists", w().window}), "1");
    EXPECT_EQ(tcl({"wm", "title", w().window}), "Announced Streams");
  }
  // The rows: name, group, channels, codec, device.
  std::vector<std::vector<std::string>> rows() {
    std::vector<std::vector<std::string>> out;
    if (tcl({"winfo", "exists", w().window}) != "1") return out;
    const std::string ids = tcl({w().tree, "children", ""});
    const int n = std::stoi(tcl({"llength", ids}));
    for (int i = 0; i < n; ++i) {
      const std::string id = tcl({"lindex", ids, std::to_string(i)});
      std::vector<std::string> row;
      for (const char* column : {"name", "group", "channels", "codec", "device"}) {
        row.push_back(tcl({w().tree, "set", id, column}));
      }
      out.push_back(row);
    }
    return out;
  }
  std::string status() { return tcl({w().status_label, "cget", "-text"}); }
  // Closes the window as its title bar's close button does.
  void close_window() { tcl({"eval", tcl({"wm", "protocol", w().window, "WM_DELETE_WINDOW"})}); }
  // What the status line says while listening on `where` since a time from `before` to
  // `after` (local time, as the window shows it).
  using Time = std::chrono::system_clock::time_point;
  static bool listening_text(const std::string& text, const std::string& where, Time before, Time after) {
    for (auto t : {before, after}) {
      const std::time_t when = std::chrono::system_clock::to_time_t(t);
      std::tm local{};
      localtime_r(&when, &local);
      char clock[16] = {};
      std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
      if (text == "Listening on " + where + " since " + clock) return true;
    }
    return false;
  }
  void set_field(const std::string& field, const std::string& value) {
    tcl({field, "delete", "0", "end"});
    tcl({field, "insert", "0", value});
  }
};

TEST_F(AnnouncedStreams, ChoosingAnAnnouncedStreamMakesAReceiverOfThatSender) {
  const std::string at = orvo_test::random_loopback_address();
  const auto before = std::chrono::system_clock::now();
  browse(at, 0);
  const auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(sap() && sap()->running());
  const int port = sap()->bound_port();
  EXPECT_TRUE(listening_text(status(), at + ":" + std::to_string(port), before, after)) << status();

  SimProcess::Options options;
  options.extra_args = {"--sap-destination", at + ":" + std::to_string(port)};
  SimProcess sim(std::vector<orvo_test::SimDeviceSpec>{{"KM7110", {}, ""}, {"KM7110", {}, ""}}, options);
  make_current(sim.address(0), "Tolva-X Combo I/O");
  // A name full of Tcl's own characters is shown as those characters.
  sim.make_sender(0, "[exec false] {", 5010);
  const std::string stage = sim.make_sender(1, "Stage", 5004);
  const std::vector<std::string> own{"[exec false] {", "239.30.0.1 / 239.30.0.2", "2", "L24", sim.address(0)};
  const std::vector<std::string> other{"Stage", "239.30.0.1 / 239.30.0.2", "2", "L24", sim.address(1)};
  auto sorted_rows = [&] {
    auto r = rows();
    std::sort(r.begin(), r.end(), [](const auto& x, const auto& y) { return x[4] + x[0] < y[4] + y[0]; });
    return r;
  };
  auto expected = [&](std::vector<std::vector<std::string>> r) {
    std::sort(r.begin(), r.end(), [](const auto& x, const auto& y) { return x[4] + x[0] < y[4] + y[0]; });
    return r;
  };
  ASSERT_TRUE(pump_until([&] { return sorted_rows() == expected({own, other}); }, 20s)) << rows().size();

  // The list follows the network: a new sender appears, a removed one goes.
  const std::string extra = sim.make_sender(1, "Extra", 5020);
  ASSERT_TRUE(pump_until([&] { return rows().size() == 3; }, 20s));
  {
    orvo_module::HttpSession session;
    orvo_module::orvo_remove(sim.address(1), session, extra, "senders");
  }
  ASSERT_TRUE(pump_until([&] { return sorted_rows() == expected({own, other}); }, 20s));

  // Choosing the other device's stream fills "Source SDP" with its SDP and closes the window.
  const std::string ids = tcl({w().tree, "children", ""});
  std::string chosen;
  for (int i = 0; i < 2; ++i) {
    std::string id = tcl({"lindex", ids, std::to_string(i)});
    if (tcl({w().tree, "set", id, "device"}) == sim.address(1)) chosen = id;
  }
  ASSERT_FALSE(chosen.empty());
  tcl({w().tree, "selection", "set", chosen});
  press(w().use_button);
  EXPECT_EQ(tcl({"winfo", "exists", w().window}), "0");
  std::string sdp;
  {
    orvo_module::HttpSession session;
    sdp = orvo_module::get_sdp(sim.address(1), session, stage);
  }
  // The field shows the SDP's lines as lines: no carriage returns (shown as boxes), one
  // text line per SDP line.
  const std::string shown = tcl({p().dst_sdp_field, "get", "1.0", "end-1c"});
  EXPECT_EQ(shown.find('\r'), std::string::npos);
  std::string expected_shown = sdp;
  for (std::size_t at_cr; (at_cr = expected_shown.find("\r\n")) != std::string::npos;) expected_shown.erase(at_cr, 1);
  EXPECT_EQ(shown, expected_shown);
  const long sdp_lines = std::count(sdp.begin(), sdp.end(), '\n');
  ASSERT_GE(sdp_lines, 5);
  EXPECT_EQ(tcl({p().dst_sdp_field, "count", "-lines", "1.0", "end-1c"}), std::to_string(sdp_lines));

  // The receiver created from it takes that sender.
  set_field(p().dst_label_field, "From SAP");
  set_field(p().dst_width_field, "2");
  set_field(p().dst_startport_field, "3");
  gui_->update_terminal("");
  tcl({p().create_dest_command});
  std::vector<orvo_test::LoggedRequest> puts;
  ASSERT_TRUE(pump_until([&] {
    puts.clear();
    for (const auto& r : sim.requests_to(0, "/morvek/receivers/"))
      if (r.method == "PUT") puts.push_back(r);
    return puts.size() == 1 && gui_->terminal_text().starts_with("Destination stream created");
  }, 20s)) << gui_->terminal_text();
  EXPECT_EQ(gui_->terminal_text(), "Destination stream created: http://" + sim.address(0) + ":50002" + puts[0].path);
  const Json sender = sim.state(1)["morvek"]["senders"][stage];
  const Json body = Json::parse(puts[0].body);
  EXPECT_EQ(body["sender"]["transportips"], sender["transportips"]);
  EXPECT_EQ(body["sender"]["udpports"], sender["udpports"]);
  EXPECT_EQ(body["sender"]["codec"], sender["codec"]);
  EXPECT_EQ(body["sender"]["numchannels"], sender["ports"].size());
  EXPECT_EQ(body["sender"]["samplerate"], 48000);
  EXPECT_EQ(body["username"], "From SAP");

  // The receiver on the device describes the same stream as the SDP the sender published.
  const std::string uuid = puts[0].path.substr(puts[0].path.rfind('/') + 1);
  Json made;
  {
    orvo_module::HttpSession session;
    made = orvo_module::get_json(sim.address(0), session, "/morvek/receivers/" + uuid, sim.port(0));
  }
  const orvo_module::SdpSender described = orvo_module::read_sdp(sdp).sender;
  const Json& got = made["sender"];
  EXPECT_EQ(got["transportips"], Json({described.transportip1, described.transportip2})) << made.dump();
  EXPECT_EQ(got["udpports"], Json({described.udp1, described.udp2}));
  EXPECT_EQ(got["ptime"], described.ptime);
  EXPECT_EQ(got["codec"], described.codec);
  EXPECT_EQ(got["numchannels"], described.numchannels);
  EXPECT_EQ(got["samplerate"], described.samplerate);
  EXPECT_EQ(made["username"], "From SAP");
}

TEST_F(AnnouncedStreams, APortThatCannotBeBoundIsReportedAndTriedAgain) {
  const std::string at = orvo_test::random_loopback_address();
  int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, at.c_str(), &a.sin_addr);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t length = sizeof a;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &length);
  const int port = ntohs(a.sin_port);
  const std::string where = at + ":" + std::to_string(port);

  // At the tool's start a port in use (another instance, another test) fails softly: the
  // diagnostic log has it, the pane stays as it was.
  listen_at(at, port);
  gui_->update_terminal("");
  gui_->listen_for_announced_streams();
  ASSERT_NE(sap(), nullptr);
  EXPECT_FALSE(sap()->running());
  EXPECT_EQ(gui_->terminal_text(), "");
  EXPECT_NE(diagnostic_log().find("cannot listen for announced streams: cannot listen on " + where), std::string::npos)
      << diagnostic_log();

  // "Browse..." tries again, and the window says why it does not listen.
  browse();
  const std::string message = gui_->terminal_text();
  EXPECT_EQ(message.rfind("Cannot listen for announced streams: cannot listen on " + where + ": ", 0), 0u) << message;
  EXPECT_EQ(status(), message);
  EXPECT_FALSE(sap()->running());

  // Pressed again once the port is free, the listener starts; one window only.
  ::close(holder);
  const auto before = std::chrono::system_clock::now();
  press(p().browse_sdp_button);
  const auto after = std::chrono::system_clock::now();
  EXPECT_TRUE(sap()->running());
  EXPECT_TRUE(listening_text(status(), where, before, after)) << status();
  EXPECT_EQ(tcl({"llength", tcl({"lsearch", "-all", tcl({"winfo", "children", "."}), w().window})}), "1");
}

// The tool listens from its start: the window opens with the streams heard before it
// opened, closing it does not stop the listening, and the list keeps following the
// announcements (a deletion removes a stream) while the window is closed.
TEST_F(AnnouncedStreams, ListensFromTheStartAndOpensWithWhatWasHeard) {
  const std::string at = orvo_test::random_loopback_address();
  listen_at(at, 0);
  const auto before = std::chrono::system_clock::now();
  gui_->listen_for_announced_streams();  // as the tool does when it starts
  const auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(sap() && sap()->running());
  const std::string where = at + ":" + std::to_string(sap()->bound_port());
  const std::string listening = gui_->announced_streams_window().status_text();
  EXPECT_TRUE(listening_text(listening, where, before, after)) << listening;

  // Nothing heard yet: an empty list that says since when it listens.
  browse();
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(status(), listening);
  close_window();
  ASSERT_EQ(tcl({"winfo", "exists", w().window}), "0");

  SimProcess::Options options;
  options.extra_args = {"--sap-destination", where};
  SimProcess sim(std::vector<orvo_test::SimDeviceSpec>{{"KM7110", {}, ""}}, options);
  const std::string stage = sim.make_sender(0, "Stage", 5004);
  ASSERT_TRUE(pump_until([&] { return sap()->sessions().size() == 1; }, 20s));

  // Opened now, the window lists it at once, without waiting for the next announcement.
  const std::vector<std::string> stage_row{"Stage", "239.30.0.1 / 239.30.0.2", "2", "L24", sim.address(0)};
  press(p().browse_sdp_button);
  EXPECT_EQ(rows(), std::vector<std::vector<std::string>>{stage_row});
  EXPECT_EQ(status(), listening);
  close_window();

  // While closed it keeps listening: a removed sender's deletion takes it off, a new one is
  // heard; the same listener, listening since the same time.
  const std::string extra = sim.make_sender(0, "Extra", 5020);
  {
    orvo_module::HttpSession session;
    orvo_module::orvo_remove(sim.address(0), session, stage, "senders");
  }
  ASSERT_TRUE(pump_until([&] {
    const auto heard = sap()->sessions();
    return heard.size() == 1 && heard[0].description.session_name == "Extra";
  }, 20s));
  EXPECT_EQ(tcl({"winfo", "exists", w().window}), "0");
  press(p().browse_sdp_button);
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows().at(0).at(0), "Extra");
  EXPECT_EQ(status(), listening);

  // The tool's exit stops the listener and joins its thread; what was heard stays.
  gui_->announced_streams_window().stop_listening();
  EXPECT_FALSE(sap()->running());
  EXPECT_EQ(sap()->sessions().size(), 1u);
}

}  // namespace
