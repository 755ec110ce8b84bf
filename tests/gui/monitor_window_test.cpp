// The "Monitor - LABEL" windows under Xvfb, watching morvek-sim's RTP. The sender here
// sends to loopback unicast addresses (127.0.0.1 and 127.0.0.2), which every machine
// delivers; multicast joins are the end-to-end test's.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "api/orvo_module.h"
#include "gui_fixture.h"
#include "monitor/monitor_window.h"
#include "sim_process.h"

namespace {

using namespace std::chrono_literals;
using orvo_test::SimProcess;
using Json = nlohmann::ordered_json;

// Threads of this process that receive for a monitor.
int monitor_threads() {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "orvo-monitor") ++n;
  }
  return n;
}

int random_port() {
  static std::mt19937 generator{std::random_device{}()};
  return 20000 + 2 * static_cast<int>(generator() % 20000);
}

class MonitorWindow : public testsupport::GuiTest {
 protected:
  std::size_t open_count() { return gui_->monitor_windows().windows().size(); }
  std::string cell(const std::string& window, int side, const std::string& row) {
    return tcl({window + ".figs.v" + std::to_string(side) + "_" + row, "cget", "-text"});
  }
};

TEST_F(MonitorWindow, OpensMovesRaisesAndClosingEndsItsThread) {
  SimProcess::Options options;
  options.port = 0;
  SimProcess sim(std::vector<orvo_test::SimDeviceSpec>{{"KM7110", {"rtp"}, ""}}, options);
  const int port = random_port();
  const std::string uuid = sim.make_sender(0, "Desk [1] {", port, "127.0.0");
  const Json record = sim.state(0)["morvek"]["senders"][uuid];

  gui_->open_sender_monitor("Box", sim.address(0), uuid, record.dump());
  ASSERT_EQ(open_count(), 1u);
  const std::string w = gui_->monitor_windows().windows().begin()->second->path;
  EXPECT_EQ(tcl({"wm", "title", w}), "Monitor - Desk [1] {");
  EXPECT_EQ(monitor_threads(), 1);

  // The figures move: the received count grows on both paths, the meters read the tone.
  ASSERT_TRUE(pump_until([&] { return cell(w, 0, "received") != "0" && cell(w, 1, "received") != "0"; }));
  const long long first = std::stoll(cell(w, 0, "received"));
  ASSERT_TRUE(pump_until([&] { return std::stoll(cell(w, 0, "received")) > first + 100; }));
  EXPECT_EQ(cell(w, 0, "group"), "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(cell(w, 1, "group"), "127.0.0.2:" + std::to_string(port + 2));
  EXPECT_EQ(cell(w, 0, "source"), sim.address(0));
  EXPECT_EQ(cell(w, 0, "lost"), "0");
  ASSERT_TRUE(pump_until([&] { return tcl({w + ".meters", "itemcget", "value0", "-text"}) == "-6.0"; }));
  EXPECT_EQ(tcl({w + ".meters", "itemcget", "value1", "-text"}), "-12.0");
  EXPECT_NE(tcl({w + ".both", "cget", "-text"}).find("Both paths: arriving"), std::string::npos);

  // Reset: the counters start again from zero (the stream goes on meanwhile, so the
  // count shown falls below what it was before, 3 s of packets).
  ASSERT_TRUE(pump_until([&] { return std::stoll(cell(w, 0, "received")) > 3000; }));
  const long long shown = std::stoll(cell(w, 0, "received"));
  tcl({w + ".buttons.reset", "invoke"});
  ASSERT_TRUE(pump_until([&] { return std::stoll(cell(w, 0, "received")) < shown; }));

  // The same stream again, by its SDP: the open window is raised, no second one made.
  orvo_module::HttpSession session;
  gui_->open_sdp_monitor("Again", orvo_module::get_sdp(sim.address(0), session, uuid, sim.port(0)));
  EXPECT_EQ(open_count(), 1u);
  EXPECT_EQ(monitor_threads(), 1);

  // A second stream: a second window, each with its own thread; the main window stays
  // usable meanwhile.
  const std::string other = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=Quiet\r\nt=0 0\r\nm=audio " +
                            std::to_string(random_port()) + " RTP/AVP 96\r\nc=IN IP4 127.0.0.1\r\n"
                            "a=rtpmap:96 L16/48000/1\r\n";
  gui_->open_sdp_monitor("Quiet", other);
  ASSERT_EQ(open_count(), 2u);
  EXPECT_EQ(monitor_threads(), 2);
  press(gui_->tabs.sessions_tab);
  // Closing by the window manager ends its thread at once and leaves the other one.
  const std::string close = tcl({"wm", "protocol", w, "WM_DELETE_WINDOW"});
  const auto before = std::chrono::steady_clock::now();
  tcl({"eval", close});
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_EQ(monitor_threads(), 1);
  EXPECT_EQ(tcl({"winfo", "exists", w}), "0");
  EXPECT_EQ(open_count(), 1u);
  // The quiet stream says where nothing arrives.
  const std::string q = gui_->monitor_windows().windows().begin()->second->path;
  EXPECT_EQ(tcl({"wm", "title", q}), "Monitor - Quiet");
  ASSERT_TRUE(pump_until([&] { return tcl({q + ".warn", "cget", "-text"}).rfind("No packets on 127.0.0.1:", 0) == 0; },
                         10s));
  tcl({q + ".buttons.close", "invoke"});
  EXPECT_EQ(monitor_threads(), 0);
  EXPECT_EQ(open_count(), 0u);
}

}  // namespace
