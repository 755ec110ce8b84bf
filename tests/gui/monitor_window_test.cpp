// The "Monitor - LABEL" windows under Xvfb, watching morvek-sim's RTP. The sender here
// sends to loopback unicast addresses (127.0.0.1 and 127.0.0.2), which every machine
// delivers; multicast joins are the end-to-end test's.
#include <gtest/gtest.h>

#include <sndfile.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <tuple>

#include "api/orvo_module.h"
#include "gui_fixture.h"
#include "monitor/monitor_window.h"
#include "rtp_sender.h"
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
  // The warnings and diagnoses shown.
  std::string warning(const std::string& window) { return tcl({window + ".warn", "get", "1.0", "end-1c"}); }
  int number(std::initializer_list<std::string_view> words) { return std::stoi(tcl(words)); }
  // The monitor window whose title names `label`.
  std::string window_of(const std::string& label) {
    for (const auto& [key, w] : gui_->monitor_windows().windows()) {
      if (w->label == label) return w->path;
    }
    return {};
  }
  // Where a widget lies on the screen: left, top, right, bottom.
  std::array<int, 4> extent(const std::string& widget) {
    const int x = number({"winfo", "rootx", widget}), y = number({"winfo", "rooty", widget});
    return {x, y, x + number({"winfo", "width", widget}), y + number({"winfo", "height", widget})};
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
  ASSERT_TRUE(pump_until([&] { return warning(q).rfind("No packets on 127.0.0.1:", 0) == 0; }, 10s));
  tcl({q + ".buttons.close", "invoke"});
  EXPECT_EQ(monitor_threads(), 0);
  EXPECT_EQ(open_count(), 0u);
}

// Run by FitsASmallScreen on a screen of 1024x768 of its own (xvfb-run): a 64-channel
// monitor and an 8-channel one whose secondary is dead and whose primary loses packets.
TEST_F(MonitorWindow, OnTheSmallScreenEveryMonitorFits) {
  if (!std::getenv("ORVO_TEST_SMALL_SCREEN")) GTEST_SKIP() << "runs on the small screen made by FitsASmallScreen";
  ASSERT_EQ(tcl({"winfo", "screenwidth", "."}), "1024");
  ASSERT_EQ(tcl({"winfo", "screenheight", "."}), "768");
  SimProcess::Options options;
  options.port = 0;
  SimProcess sim(std::vector<orvo_test::SimDeviceSpec>{{"KM7130", {"rtp"}, ""},
                                                       {"KM7130", {"rtp-stop=secondary", "rtp-loss=2:primary"}, ""}},
                 options);
  orvo_module::HttpSession session;
  auto make = [&](std::size_t device, const std::string& label, int channels) {
    orvo_module::SourceParams s;
    s.label = label;
    for (int c = 1; c <= channels; ++c) s.ports.push_back(c);
    s.transport_ip = "127.0.0.1";
    s.sec_transport_ip = "127.0.0.2";
    s.udp_port = random_port();
    s.sec_udp_port = s.udp_port + 2;
    s.codec = "L24";
    s.nics = {2, 3};
    s.ptime = 1000;
    const std::string message = orvo_module::orvo_create_source(sim.address(device), session, s, sim.port(device));
    EXPECT_EQ(message.rfind("Source stream created: ", 0), 0u) << message;
    const std::string uuid = message.substr(message.rfind('/') + 1);
    gui_->open_sender_monitor("Box", sim.address(device), uuid, sim.state(device)["morvek"]["senders"][uuid].dump());
  };
  make(0, "Sixty-four", 64);
  make(1, "Eight", 8);
  ASSERT_EQ(open_count(), 2u);
  const std::string wide = window_of("Sixty-four"), dead = window_of("Eight");
  tcl({"update"});
  // The first figures, then the widths to keep.
  ASSERT_TRUE(pump_until([&] { return cell(wide, 0, "received") != "0" && cell(dead, 0, "received") != "0"; }));
  tcl({"update"});
  const int wide_width = number({"winfo", "width", wide}), dead_width = number({"winfo", "width", dead});
  // The secondary is said dead, the primary's losses stand out; 64 meters move.
  ASSERT_TRUE(pump_until([&] { return warning(dead).find("No packets on 127.0.0.2:") != std::string::npos; }, 10s))
      << warning(dead);
  ASSERT_TRUE(pump_until([&] { return cell(dead, 0, "lost") != "0"; }));
  ASSERT_TRUE(pump_until([&] { return tcl({dead + ".figs.v0_lost", "cget", "-foreground"}) != tcl({dead + ".figs.v0_received", "cget", "-foreground"}); }));
  EXPECT_EQ(tcl({wide + ".figs.v0_lost", "cget", "-foreground"}), tcl({wide + ".figs.v0_received", "cget", "-foreground"}));
  ASSERT_TRUE(pump_until([&] { return tcl({wide + ".meters", "itemcget", "value63", "-text"}) != ""; }));
  EXPECT_TRUE(warning(wide).empty()) << warning(wide);
  // Some seconds of changing figures later, each window is as wide as it was.
  const long long received = std::stoll(cell(wide, 0, "received"));
  ASSERT_TRUE(pump_until([&] { return std::stoll(cell(wide, 0, "received")) > received + 2000; }));
  tcl({"update"});
  EXPECT_EQ(number({"winfo", "width", wide}), wide_width);
  EXPECT_EQ(number({"winfo", "width", dead}), dead_width);
  for (const std::string& w : {wide, dead}) {
    SCOPED_TRACE(tcl({"wm", "title", w}));
    // Inside the screen, with room for the window manager's frame; Close shown within it.
    EXPECT_LE(number({"winfo", "reqwidth", w}), 1024 - 20);
    EXPECT_LE(number({"winfo", "reqheight", w}), 768 - 60);
    EXPECT_EQ(number({"winfo", "height", w}), number({"winfo", "reqheight", w}));
    EXPECT_EQ(tcl({"winfo", "ismapped", w + ".buttons.close"}), "1");
    const auto window = extent(w), close = extent(w + ".buttons.close");
    EXPECT_GE(close[0], window[0]);
    EXPECT_LE(close[2], std::min(window[2], 1024));
    EXPECT_LE(close[3], std::min(window[3], 768));
    EXPECT_GT(close[3] - close[1], 10);
  }
  // Listen's choice of channels: the 8-channel stream's in one short menu, the
  // 64-channel stream's in a submenu per 16 channels; every menu fits the screen, and a
  // choice deep in the list is two clicks away.
  const std::string few = dead + ".rl.channels.menu", many = wide + ".rl.channels.menu";
  auto entries = [&](const std::string& menu) {
    std::vector<std::string> out;
    const int last = number({menu, "index", "end"});
    for (int i = 0; i <= last; ++i) {
      const std::string type = tcl({menu, "type", std::to_string(i)});
      out.push_back(type == "separator" ? "-" : tcl({menu, "entrycget", std::to_string(i), "-label"}));
    }
    return out;
  };
  EXPECT_EQ(entries(few), (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "-", "1+2", "3+4", "5+6",
                                                    "7+8"}));
  EXPECT_EQ(entries(many),
            (std::vector<std::string>{"Channels 1–16", "Channels 17–32", "Channels 33–48", "Channels 49–64"}));
  std::vector<std::string> all;
  for (int b = 0; b < 4; ++b) {
    SCOPED_TRACE("block " + std::to_string(b));
    EXPECT_EQ(tcl({many, "type", std::to_string(b)}), "cascade");
    const std::string sub = tcl({many, "entrycget", std::to_string(b), "-menu"});
    const std::vector<std::string> listed = entries(sub);
    ASSERT_EQ(listed.size(), 16u + 1 + 8);
    const int first = 16 * b + 1;
    EXPECT_EQ(listed.front(), std::to_string(first));
    EXPECT_EQ(listed[15], std::to_string(first + 15));
    EXPECT_EQ(listed[16], "-");
    EXPECT_EQ(listed[17], std::to_string(first) + "+" + std::to_string(first + 1));
    EXPECT_EQ(listed.back(), std::to_string(first + 14) + "+" + std::to_string(first + 15));
    all.insert(all.end(), listed.begin(), listed.end());
    EXPECT_LE(number({"winfo", "reqheight", sub}), 768 - 60);
  }
  // Every channel and every odd-even pair once.
  std::sort(all.begin(), all.end());
  all.erase(std::remove(all.begin(), all.end(), "-"), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(all.size(), 64u + 32);
  EXPECT_LE(number({"winfo", "reqheight", few}), 768 - 60);
  EXPECT_LE(number({"winfo", "reqheight", many}), 768 - 60);
  // A choice in a submenu is what Listen plays; the chooser shows it.
  const std::string third = tcl({many, "entrycget", "2", "-menu"});
  std::string choice_var;
  for (const auto& [key, w] : gui_->monitor_windows().windows()) {
    if (w->path == wide) choice_var = w->listen_choice_var;
  }
  EXPECT_EQ(tcl({"set", choice_var}), "1+2");
  tcl({third, "invoke", "35+36"});
  EXPECT_EQ(tcl({"set", choice_var}), "35+36");
  EXPECT_EQ(tcl({wide + ".rl.channels", "cget", "-text"}), "35+36");
  if (const char* shot = std::getenv("ORVO_TEST_SCREENSHOT")) {
    // A look for a person: the 64-channel window with Listen's menu open at its third
    // block, SHOT.menu.png.
    tcl({"update"});
    const auto chooser = extent(wide + ".rl.channels");
    tcl({many, "post", std::to_string(chooser[0]), std::to_string(chooser[3])});
    tcl({many, "postcascade", "2"});
    tcl({"update"});
    pump_for(300ms);
    EXPECT_EQ(std::system(("import -window root '" + std::string(shot) + ".menu.png'").c_str()), 0);
    tcl({many, "unpost"});
    tcl({"update"});
  }
  if (const char* shot = std::getenv("ORVO_TEST_SCREENSHOT")) {
    // A look for a person: each window alone on the screen, SHOT and SHOT.eight.png.
    tcl({"wm", "withdraw", "."});
    for (const auto& [shown, hidden, file] : {std::tuple{wide, dead, std::string(shot)},
                                              std::tuple{dead, wide, std::string(shot) + ".eight.png"}}) {
      tcl({"wm", "withdraw", hidden});
      tcl({"wm", "deiconify", shown});
      tcl({"update"});
      pump_for(300ms);
      EXPECT_EQ(std::system(("import -window root '" + file + "'").c_str()), 0);
    }
  }
}

// Record... writes the stream to the file the save dialog names until Stop: a valid WAV
// of the stream's channels, the tone of each at its level. Without an audio output,
// Listen is disabled and says why.
TEST_F(MonitorWindow, RecordWritesTheStreamAndListenWithoutOutputSaysWhy) {
  // A home whose ALSA "default" cannot be opened: this machine then has no audio output.
  orvo_test::TempDir home;
  home.write(".asoundrc", "pcm.!default {\n type hw\n card 99\n}\n");
  ::setenv("HOME", home.path().c_str(), 1);
  SimProcess::Options options;
  options.port = 0;
  SimProcess sim(std::vector<orvo_test::SimDeviceSpec>{{"KM7110", {"rtp"}, ""}}, options);
  const std::string uuid = sim.make_sender(0, "Desk [1] {", random_port(), "127.0.0");
  gui_->open_sender_monitor("Box", sim.address(0), uuid, sim.state(0)["morvek"]["senders"][uuid].dump());
  ASSERT_EQ(open_count(), 1u);
  const std::string w = gui_->monitor_windows().windows().begin()->second->path;
  ASSERT_TRUE(pump_until([&] { return cell(w, 0, "received") != "0"; }));

  EXPECT_EQ(tcl({w + ".rl.listen", "cget", "-state"}), "disabled");
  EXPECT_EQ(tcl({w + ".rl.listenstatus", "cget", "-text"}), "Listen: this computer has no audio output");

  // The save dialog answers with a file of the test's folder.
  const std::string file = (home.path() / "desk.wav").string();
  tcl({"set", "::monitor_test_file", file});
  tcl({"proc", "tk_getSaveFile", "args", "return $::monitor_test_file"});
  // A simulator whose sending thread was held up for over 100 ms (a loaded machine) goes
  // on from "now": its time stamps jump ahead with no packet missing, which the recording
  // tells as the sender's jump; such a run is not what this test is about and is recorded
  // again (three tries at most).
  std::string done;
  for (int attempt = 0; attempt < 3; ++attempt) {
    tcl({w + ".rl.record", "invoke"});
    EXPECT_EQ(tcl({w + ".rl.record", "cget", "-text"}), "Stop");
    // While it runs: the time, the size, the packets lost on both paths.
    ASSERT_TRUE(pump_until([&] {
      return tcl({w + ".rl.recstatus", "cget", "-text"}).rfind("Recording 00:00:02 · 0.", 0) == 0;
    }, 10s)) << tcl({w + ".rl.recstatus", "cget", "-text"});
    const std::string running = tcl({w + ".rl.recstatus", "cget", "-text"});
    tcl({w + ".rl.record", "invoke"});
    EXPECT_EQ(tcl({w + ".rl.record", "cget", "-text"}), "Record...");
    done = tcl({w + ".rl.recstatus", "cget", "-text"});
    if (done.find("the sender's time stamps jumped ahead") != std::string::npos) continue;
    EXPECT_NE(running.find(" MB · lost on both paths: 0 packets"), std::string::npos) << running;
    break;
  }
  EXPECT_EQ(done.rfind("Recorded 00:00:0", 0), 0u) << done;
  EXPECT_NE(done.find(" to " + file + "; nothing lost on both paths"), std::string::npos) << done;

  SF_INFO info{};
  SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  std::vector<int> samples(static_cast<std::size_t>(info.frames * info.channels));
  sf_read_int(f, samples.data(), static_cast<sf_count_t>(samples.size()));
  SF_BROADCAST_INFO bext{};
  const bool has_bext = sf_command(f, SFC_GET_BROADCAST_INFO, &bext, sizeof bext) == SF_TRUE;
  sf_close(f);
  EXPECT_EQ(info.channels, 2);
  EXPECT_EQ(info.samplerate, 48000);
  EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_24);
  EXPECT_GT(info.frames, 2 * 48000);
  ASSERT_TRUE(has_bext);
  EXPECT_EQ(std::string(bext.description).rfind("\"Desk [1] {\", 127.0.0.1:", 0), 0u) << bext.description;
  // Channel 1 peaks at -6 dBFS, channel 2 at -12 dBFS, all the way.
  for (int c = 0; c < 2; ++c) {
    double peak = 0;
    for (sf_count_t i = 0; i < info.frames; ++i) {
      peak = std::max(peak, std::abs(samples[static_cast<std::size_t>(i * 2 + c)] / 2147483648.0));
    }
    EXPECT_NEAR(20 * std::log10(peak), -6.0 * (c + 1), 0.1) << "channel " << c + 1;
  }
  tcl({w + ".buttons.close", "invoke"});
  EXPECT_EQ(open_count(), 0u);
}

// Listen plays the chosen channels through PortAudio's ALSA path: here to ALSA's file
// plugin (a test home's .asoundrc routes "default" to it), whose file then holds what was
// played. Its "null" slave takes audio as fast as it comes, so the file has stretches of
// silence where the player had nothing yet; every frame with sound must be the stream's,
// channel 1 on the left and 2 on the right, in their order.
TEST_F(MonitorWindow, ListenPlaysTheChosenChannelsThroughAlsa) {
  orvo_test::TempDir home;
  const std::filesystem::path played = home.path() / "played.raw";
  home.write(".asoundrc", "pcm.!default {\n type file\n slave.pcm \"null\"\n file \"" + played.string() +
                              "\"\n format \"raw\"\n}\n");
  ::setenv("HOME", home.path().c_str(), 1);
  SimProcess::Options options;
  options.port = 0;
  SimProcess sim(std::vector<orvo_test::SimDeviceSpec>{{"KM7110", {"rtp"}, ""}}, options);
  const std::string uuid = sim.make_sender(0, "Tone", random_port(), "127.0.0");
  gui_->open_sender_monitor("Box", sim.address(0), uuid, sim.state(0)["morvek"]["senders"][uuid].dump());
  ASSERT_EQ(open_count(), 1u);
  auto& window = *gui_->monitor_windows().windows().begin()->second;
  const std::string w = window.path;
  ASSERT_TRUE(pump_until([&] { return cell(w, 0, "received") != "0"; }));
  ASSERT_EQ(tcl({w + ".rl.listen", "cget", "-state"}), "normal") << tcl({w + ".rl.listenstatus", "cget", "-text"});
  EXPECT_EQ(tcl({"set", window.listen_choice_var}), "1+2");
  tcl({w + ".rl.listen", "invoke"});
  ASSERT_TRUE(window.listener) << tcl({w + ".rl.listenstatus", "cget", "-text"});
  const std::string status = tcl({w + ".rl.listenstatus", "cget", "-text"});
  EXPECT_EQ(status.rfind("Playing channels 1+2 · delay about ", 0), 0u) << status;
  ASSERT_TRUE(pump_until([&] { return window.listener->played() >= 9600; }, 10s));
  // The file plugin takes audio faster than it comes, so the player runs dry now and
  // then: the line says how often.
  ASSERT_TRUE(pump_until([&] {
    return tcl({w + ".rl.listenstatus", "cget", "-text"}).find(" ms · ran dry ") != std::string::npos;
  })) << tcl({w + ".rl.listenstatus", "cget", "-text"});
  EXPECT_GT(window.listener->underruns(), 0u);
  tcl({w + ".rl.listen", "invoke"});
  EXPECT_FALSE(window.listener);
  EXPECT_EQ(tcl({w + ".rl.listen", "cget", "-text"}), "Listen");

  // What the sender sends: channel c at sample k of the tone's 48-sample period.
  auto tone = [](int c, int k) {
    return static_cast<float>(std::llround(morvek_sim::test_tone(c, static_cast<std::uint64_t>(k), 48000) * 8388608.0) /
                              8388608.0);
  };
  std::ifstream in(played, std::ios::binary);
  float pair[2];
  std::uint64_t frames = 0, sounding = 0, out_of_order = 0, foreign = 0;
  // The places in the period a frame can be (a sine has each value twice a period), as
  // bits; the next frame with sound must be at one of them plus one.
  std::uint64_t last = 0;
  const std::uint64_t period = (std::uint64_t{1} << 48) - 1;
  while (in.read(reinterpret_cast<char*>(pair), sizeof pair)) {
    ++frames;
    if (pair[0] == 0 && pair[1] == 0) {
      last = 0;
      continue;
    }
    std::uint64_t places = 0;
    for (int i = 0; i < 48; ++i) {
      if (pair[0] == tone(0, i) && pair[1] == tone(1, i)) places |= std::uint64_t{1} << i;
    }
    if (places == 0) {
      if (++foreign <= 3) ADD_FAILURE() << "frame " << frames << ": " << pair[0] << " " << pair[1];
      last = 0;
      continue;
    }
    ++sounding;
    const std::uint64_t next = ((last << 1) | (last >> 47)) & period;
    if (last != 0 && (next & places) == 0) ++out_of_order;
    last = last != 0 && (next & places) != 0 ? next & places : places;
  }
  EXPECT_GE(sounding, 9000u) << frames << " frames";
  EXPECT_EQ(foreign, 0u);
  EXPECT_EQ(out_of_order, 0u);
}

// A sender made with packet time 0 on a device that sends every stream at its own (a
// Plexo I/O: 125 µs): without the device's packet time the window says why it cannot
// monitor it; with it, the window receives 8000 packets a second on each path and
// records the stream whole.
TEST_F(MonitorWindow, SenderAtTheDevicesPacketTimeIsMonitoredAndRecorded) {
  SimProcess::Options options;
  options.port = 0;
  SimProcess sim(std::vector<orvo_test::SimDeviceSpec>{{"KM7140", {"rtp"}, ""}}, options);
  orvo_module::HttpSession session;
  orvo_module::SourceParams p;
  p.label = "Plexo";
  p.ports = {1, 2};
  p.transport_ip = "127.0.0.1";
  p.sec_transport_ip = "127.0.0.2";
  p.udp_port = random_port();
  p.sec_udp_port = p.udp_port + 2;
  p.codec = "L24";
  p.nics = {0, 1};
  p.ptime = 0;
  const std::string made = orvo_module::orvo_create_source(sim.address(0), session, p, sim.port(0));
  ASSERT_EQ(made.rfind("Source stream created: ", 0), 0u) << made;
  const std::string uuid = made.substr(made.rfind('/') + 1);
  const Json tree = sim.state(0)["morvek"];
  ASSERT_EQ(tree["senders"][uuid]["ptime"], 0);

  gui_->open_sender_monitor("Plexo", sim.address(0), uuid, tree["senders"][uuid].dump());
  EXPECT_EQ(open_count(), 0u);
  EXPECT_EQ(gui_->terminal_text(), "Cannot monitor this sender of Plexo: the packet time is the device's (0 µs in the "
                                   "sender's record), and the device's is not known");
  gui_->open_sender_monitor("Plexo", sim.address(0), uuid, tree["senders"][uuid].dump(),
                            media::device_packet_time_us(tree["hardware"]));
  ASSERT_EQ(open_count(), 1u);
  auto& window = *gui_->monitor_windows().windows().begin()->second;
  const std::string w = window.path;
  EXPECT_EQ(window.monitor->source().format.packet_time_us, 125);
  ASSERT_TRUE(pump_until([&] { return std::stoll(cell(w, 0, "received")) > 8000 && std::stoll(cell(w, 1, "received")) > 8000; }, 10s));
  EXPECT_EQ(cell(w, 0, "lost"), "0");
  EXPECT_EQ(cell(w, 1, "lost"), "0");
  ASSERT_TRUE(pump_until([&] { return tcl({w + ".meters", "itemcget", "value0", "-text"}) == "-6.0"; }));
  EXPECT_TRUE(warning(w).empty()) << warning(w);

  // One second recorded: the tone's channels at their levels, nothing lost.
  orvo_test::TempDir dir;
  const std::string file = (dir.path() / "plexo.wav").string();
  gui_->monitor_windows().start_recording(window.key, file);
  ASSERT_TRUE(window.recorder) << tcl({w + ".rl.recstatus", "cget", "-text"});
  ASSERT_TRUE(pump_until([&] { return window.recorder->figures().frames >= 48000; }, 10s));
  gui_->monitor_windows().stop_recording(window);
  const std::string done = tcl({w + ".rl.recstatus", "cget", "-text"});
  EXPECT_NE(done.find("; nothing lost on both paths"), std::string::npos) << done;
  SF_INFO info{};
  SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  std::vector<int> samples(static_cast<std::size_t>(info.frames * info.channels));
  sf_read_int(f, samples.data(), static_cast<sf_count_t>(samples.size()));
  sf_close(f);
  EXPECT_EQ(info.channels, 2);
  EXPECT_GE(info.frames, 48000);
  for (int c = 0; c < 2; ++c) {
    double peak = 0;
    for (std::size_t i = static_cast<std::size_t>(c); i < samples.size(); i += 2) {
      peak = std::max(peak, std::abs(samples[i] / 2147483648.0));
    }
    EXPECT_NEAR(20 * std::log10(peak), -6.0 * (c + 1), 0.1) << "channel " << c + 1;
  }
}

TEST(MonitorWindowText, ListeningLine) {
  const struct {
    std::string choice;
    double delay_ms;
    std::uint64_t underruns;
    std::string text;
  } cases[] = {
      {"1", 25.4, 0, "Playing channel 1 · delay about 25 ms"},
      {"35+36", 25.5, 0, "Playing channels 35+36 · delay about 26 ms"},
      {"1+2", 30, 1, "Playing channels 1+2 · delay about 30 ms · ran dry 1 time"},
      {"64", 30, 12, "Playing channel 64 · delay about 30 ms · ran dry 12 times"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MonitorWindows::listening_text(c.choice, c.delay_ms, c.underruns), c.text);
  }
}

TEST(MonitorWindowScreen, FitsASmallScreen) {
  if (std::getenv("ORVO_TEST_SMALL_SCREEN")) GTEST_SKIP() << "the outer half";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  const std::string command = "ORVO_TEST_SMALL_SCREEN=1 ORVO_TEST_SHARED_DISPLAY=1 xvfb-run -a -s '-screen 0 1024x768x24' '" +
                              self + "' --gtest_filter=MonitorWindow.OnTheSmallScreenEveryMonitorFits 2>&1";
  FILE* out = ::popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, out)) text.append(buffer, n);
  const int status = ::pclose(out);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  ASSERT_NE(text.find("[  PASSED  ] 1 test"), std::string::npos) << text;
}

}  // namespace
