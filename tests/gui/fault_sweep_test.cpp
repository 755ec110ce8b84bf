// The fault sweep: every device action of every tab, and the connection sequence, against
// simulated devices that misbehave in one way each (a reply that is not JSON, a path that
// never answers, a connection dropped mid-reply, a long delay, a device that goes away).
//
// Throughout, a 10 ms timer on the UI thread records the longest pause between its ticks
// while the window loop runs; the work the test itself does between pumps is not counted.
// Each case checks that the process survives, that the workers end (or, where a request
// legitimately waits for ever, that the window stays usable and the workers end once the
// device goes away), that the device bar is enabled again after every connection attempt,
// and that devices.json is unchanged byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "api/orvo_module.h"
#include "gui_fixture.h"
#include "sim_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using orvo_module::Value;
using orvo_test::SimDeviceSpec;
using orvo_test::SimProcess;

const std::string uuid_a = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string uuid_b = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// The device type of the devices the actions run against, and its simulator model.
const std::string device_model = "TolvaX Analogue";
const std::string device_type = "Tolva-X Analogue I/O";

const std::string sdp_text =
    "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=Desk A\r\nc=IN IP4 239.1.1.1/64\r\nt=0 0\r\n"
    "m=audio 700 RTP/AVP 97\r\na=rtpmap:97 L24/48000/8\r\na=ptime:1\r\n";

int process_threads() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Value sender_record(const std::string& label) {
  Value r = Value::object();
  r["nics"] = {5, 6};
  r["locked"] = false;
  r["ports"] = Value::array({1, 2});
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

// The UI thread's time so far on a CPU and waiting for one (run-queue wait), from the
// kernel's scheduler statistics; zeros where they are not available.
struct SchedTimes {
  Clock::duration on_cpu{0}, waiting_for_cpu{0};
};
SchedTimes thread_sched_times() {
  std::ifstream in("/proc/thread-self/schedstat");
  long long run = 0, wait = 0;
  if (!(in >> run >> wait)) return {};
  return {std::chrono::nanoseconds(run), std::chrono::nanoseconds(wait)};
}

// The longest pause between ticks of the UI-thread timer, counted only while the test
// hands the thread to the window loop (and while a button command runs). UI thread only.
//
// A pause is measured whole and also net of the time the UI thread spent runnable but
// waiting for a CPU: on a loaded machine the scheduler alone can hold a thread for tens
// of milliseconds, which is not the tool's doing. Work of the UI thread, and any wait of
// it for I/O, a lock or another thread, count in full in both figures.
struct GapMonitor {
  bool active = false;
  Clock::time_point last{};
  SchedTimes last_sched{};
  Clock::duration longest{0};      // whole pause
  Clock::duration longest_net{0};  // pause less run-queue wait
  std::string step;                // what the sweep is doing now
  std::string worst_step;          // what it was doing at the longest net pause
  Clock::duration worst_whole{0}, worst_cpu{0}, worst_queue{0};

  void record(Clock::duration whole, Clock::duration cpu = {}, Clock::duration queue = {}) {
    longest = std::max(longest, whole);
    Clock::duration net = whole - queue;
    if (net > longest_net) {
      longest_net = net;
      worst_step = step;
      worst_whole = whole;
      worst_cpu = cpu;
      worst_queue = queue;
    }
  }
  void tick() {
    if (!active) return;
    auto now = Clock::now();
    SchedTimes sched = thread_sched_times();
    record(now - last, sched.on_cpu - last_sched.on_cpu, sched.waiting_for_cpu - last_sched.waiting_for_cpu);
    last = now;
    last_sched = sched;
  }
  void resume() {
    active = true;
    last = Clock::now();
    last_sched = thread_sched_times();
  }
  void pause() {
    tick();
    active = false;
  }
};

struct Action {
  std::string name;
  std::string tab;                  // the tab button that shows its page
  std::function<void()> prepare;    // what the user sets up on the page before pressing
  std::string button;               // the button pressed
  std::string sends;                // "METHOD /path prefix" of a request the action makes
  std::size_t sends_to = 0;         // the device that request goes to
};

class FaultSweep : public testsupport::GuiTest {
 protected:
  void SetUp() override {
    auto_start_ = false;
    GuiTest::SetUp();
  }

  void TearDown() override {
    if (!gui_) return;
    EXPECT_EQ(file_bytes(dir_ / "devices.json"), list_bytes_) << "devices.json changed";
    auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    const GapMonitor& m = *monitor_;
    std::cout << "[ sweep    ] longest UI-thread pause " << ms(m.longest) << " ms; longest net of run-queue wait "
              << ms(m.longest_net) << " ms (during " << m.worst_step << ": " << ms(m.worst_whole) << " ms whole, "
              << ms(m.worst_cpu) << " ms on a CPU, " << ms(m.worst_queue) << " ms waiting for one)\n";
    // The sweep's slow devices hold each reply 400 ms or more (or for ever), so a UI thread
    // that waited for a device would pause at least that long there. Shorter
    // pauses come from the machine (the X server and the simulator compete for the CPUs;
    // a loaded CI machine has shown 200 ms with the thread itself idle), not the tool.
    EXPECT_LE(ms(m.longest_net), 350) << "the UI thread was held " << ms(m.longest_net) << " ms during "
                                      << m.worst_step;
  }

  // Starts the window with these devices in its list, the gap timer and the thread baseline.
  void start_with(const std::vector<std::pair<std::string, std::string>>& devices) {
    DeviceList list;
    for (const auto& [name, address] : devices) list.push_back({name, address});
    save_device_list(dir_ / "devices.json", list);
    list_bytes_ = file_bytes(dir_ / "devices.json");
    ASSERT_FALSE(list_bytes_.empty());
    device_count_ = devices.size();
    // The product's short pauses shortened as other GUI tests do, and the connection's
    // one-second settle pause too.
    Waits waits = testsupport::fast_waits();
    waits.connection_settle = 200ms;
    gui_ = new OrvoGui(OrvoGui::Start::build_only, waits);
    wait_for_device_list();
    ASSERT_TRUE(pump_until([&] { return gui_->device_list.size() == devices.size(); }));
    gui_->nic_write_pause_ms = 5;
    gui_->confirm_dialog = [](const std::string&, const std::string&) { return true; };
    auto monitor = monitor_;
    gui_->ui().every(10ms, [monitor] { monitor->tick(); });
    // The start-up tasks end at once; the baseline is the thread count once it holds still.
    int count = process_threads();
    auto since = Clock::now();
    ASSERT_TRUE(pump([&] {
      int now = process_threads();
      if (now != count) {
        count = now;
        since = Clock::now();
      }
      return Clock::now() - since >= 300ms;
    }, 5s, "start-up"));
    baseline_threads_ = count;
  }

  // Runs the window loop until `done` holds, with the gap timer counting.
  bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit, const std::string& step) {
    monitor_->step = step;
    monitor_->resume();
    bool ok = pump_until(done, limit);
    monitor_->pause();
    return ok;
  }
  // Polls a check that is the test's own work (reading the simulator's log) between short
  // runs of the window loop, so that only the loop's pauses are counted.
  bool poll(const std::function<bool()>& check, std::chrono::milliseconds limit, const std::string& step) {
    auto end = Clock::now() + limit;
    while (!check()) {
      if (Clock::now() >= end) return false;
      auto slice = Clock::now() + 20ms;
      pump([&] { return Clock::now() >= slice; }, 1s, step);
    }
    return true;
  }
  // Presses a button; the time its command holds the UI thread counts as a pause.
  void press_counted(const std::string& path) {
    auto start = Clock::now();
    SchedTimes sched = thread_sched_times();
    press(path);
    SchedTimes after = thread_sched_times();
    monitor_->record(Clock::now() - start, after.on_cpu - sched.on_cpu, after.waiting_for_cpu - sched.waiting_for_cpu);
  }
  bool workers_ended(std::chrono::milliseconds limit, const std::string& step) {
    return pump([&] { return process_threads() <= baseline_threads_; }, limit, step);
  }

  std::string state(const std::string& widget) { return tcl({widget, "cget", "-state"}); }
  bool device_bar_enabled() {
    for (std::size_t i = 0; i < device_count_; ++i) {
      if (state(".device_frame.device" + std::to_string(i)) != "normal") return false;
      if (state(".device_frame.remove" + std::to_string(i)) != "normal") return false;
    }
    return state(OrvoGui::add_device_button) == "normal";
  }

  // Presses a device button and waits, within `limit`, for the sequence to end: a final
  // message and the device bar enabled again. Returns the final message.
  std::string connect(std::size_t slot, std::chrono::milliseconds limit) {
    begin_connect(slot);
    return finish_connect(slot, limit);
  }
  void begin_connect(std::size_t slot) {
    gui_->update_terminal("");
    monitor_->step = "connecting to device " + std::to_string(slot);
    press_counted(".device_frame.device" + std::to_string(slot));
  }
  std::string finish_connect(std::size_t slot, std::chrono::milliseconds limit) {
    const std::string step = "connecting to device " + std::to_string(slot);
    bool attempted = false;
    auto ended = [&] {
      std::string t = gui_->terminal_text();
      attempted = attempted || t.rfind("Attempting to connect to ", 0) == 0;
      bool final = t.rfind("Successfully connected to ", 0) == 0 || t.rfind("Failed to connect to ", 0) == 0;
      return attempted && final && device_bar_enabled();
    };
    EXPECT_TRUE(pump(ended, limit, step)) << step << ": device bar " << (device_bar_enabled() ? "enabled" : "disabled")
                                          << ", terminal: " << gui_->terminal_text();
    return gui_->terminal_text();
  }

  // Makes a simulated device the current one, as a connection that passed would.
  void use_device(const SimProcess& sim, std::size_t device) {
    make_current(sim.address(device), device_type);
  }

  void type_into(const std::string& field, const std::string& text) {
    tcl({field, "delete", "0", "end"});
    tcl({field, "insert", "0", text});
  }
  void set_var(const std::string& name, const std::string& value) { gui_->tcl().set_var(name, value); }

  // Every form filled as a user would before pressing its button; `sending` is the
  // address of the sending device of Add Receivers.
  void fill_forms(const std::string& sending) {
    const PageWidgets& p = gui_->pages;
    type_into(p.src_label_field, "Sweep Tx");
    type_into(p.src_startport_field, "1");
    type_into(p.src_multicast_pri_field, "239.10.0.1");
    type_into(p.src_multicast_sec_field, "239.10.0.2");
    type_into(p.src_udp_pri_field, "5004");
    type_into(p.src_udp_sec_field, "5006");

    type_into(p.dst_label_field, "Sweep Rx");
    type_into(p.dst_startport_field, "1");
    type_into(p.dst_linkoffset_field, "2000");
    type_into(p.advertised_ip, sending);
    tcl({p.dst_sdp_field, "delete", "1.0", "end"});
    tcl({p.dst_sdp_field, "insert", "end", sdp_text});
    gui_->sender_multicast_addr1.set("239.20.0.1");
    gui_->sender_multicast_addr2.set("239.20.0.2");
    gui_->sender_udp_port1.set("5004");
    gui_->sender_udp_port2.set("5006");
    gui_->sender_width.set("8");
    gui_->sender_codec.set("L24");
    gui_->sender_ptime.set("1000");
    gui_->sender_samplerate.set("48000");

    type_into(p.remove_uuid_field, uuid_a);
    type_into(p.update_field, "Renamed");
    set_var(p.stream_parameter, "Label");

    type_into(p.domain_field, "0");
    type_into(p.priority1_field, "128");
    type_into(p.priority2_field, "128");
    type_into(p.pri_announce_timeout_field, "3");
    type_into(p.sec_announce_timeout_field, "3");
    set_var(p.slave_only, "1");
    for (const auto& v : {p.pri_sync_int, p.sec_sync_int}) set_var(v, "125ms");
    for (const auto& v : {p.pri_announce_int, p.sec_announce_int}) set_var(v, "2s");
    set_var(p.ptime, "125");
    set_var(p.operatinglevel, "18 dBu");
    set_var(p.headroom, "24 dB");
    set_var(p.impedance, "18 dBu");

    for (int nic : {5, 6}) {
      type_into(p.nic(nic).ip_field, "192.168." + std::to_string(nic) + ".10");
      type_into(p.nic(nic).mask_field, "255.255.255.0");
      type_into(p.nic(nic).gw_field, "192.168." + std::to_string(nic) + ".1");
    }
  }

  // Every device action of the five tabs, in the order a user might try them. The
  // sending device of Add Receivers is device `sending` of the simulator.
  std::vector<Action> actions(std::size_t sending) {
    const PageWidgets& p = gui_->pages;
    const OrvoGui::Tabs& t = gui_->tabs;
    auto listed_sender = [this] {
      const PageWidgets& p = gui_->pages;
      // The sending device's list as an earlier "View Senders" left it, one entry selected.
      tcl({p.advertised_sources_list, "delete", "0", "end"});
      tcl({p.advertised_sources_list, "insert", "end", "Desk A"});
      tcl({p.advertised_sources_list, "selection", "set", "0"});
    };
    auto protocol = [this, listed_sender](const std::string& type) {
      return [this, listed_sender, type] {
        set_var(gui_->pages.protocol, type);
        listed_sender();
      };
    };
    auto sender_direction = [this] { press(gui_->pages.remove_sender_radio); };
    auto nothing = [] {};
    return {
        {"Create Sender", t.add_senders_tab, nothing, p.create_source_button, "PUT /morvek/senders/", 0},
        {"View Senders of the sending device", t.add_receivers_tab, nothing, p.populate_list_button,
         "GET /morvek/senders", sending},
        {"Query Sender", t.add_receivers_tab, listed_sender, p.advertised_sources_button, "GET /morvek/senders/",
         sending},
        {"Create Receiver (morvek_hca)", t.add_receivers_tab, protocol("morvek_hca"), p.create_dest_button,
         "PUT /morvek/receivers/", 0},
        {"Create Receiver (from sdp)", t.add_receivers_tab, protocol("from sdp"), p.create_dest_button,
         "PUT /morvek/receivers/", 0},
        {"Create Receiver (manual)", t.add_receivers_tab, protocol("manual"), p.create_dest_button,
         "PUT /morvek/receivers/", 0},
        {"Create Receiver (none)", t.add_receivers_tab, protocol("none"), p.create_dest_button,
         "PUT /morvek/receivers/", 0},
        {"View Senders", t.sessions_tab, nothing, p.view_senders_button, "GET /morvek/senders", 0},
        {"View Receivers", t.sessions_tab, nothing, p.view_receivers_button, "GET /morvek/receivers", 0},
        {"Query Stream", t.sessions_tab, sender_direction, p.query_stream_button, "GET /morvek/senders/" + uuid_a, 0},
        {"Get SDP", t.sessions_tab, sender_direction, p.get_sdp_button, "GET /morvek/senders/" + uuid_a + "/sdps", 0},
        {"Update Stream", t.sessions_tab, sender_direction, p.update_stream_button,
         "POST /morvek/senders/" + uuid_a + "/username", 0},
        {"Remove Stream", t.sessions_tab, sender_direction, p.remove_stream_button,
         "DELETE /morvek/senders/" + uuid_a, 0},
        {"Remove All Senders", t.sessions_tab, nothing, p.remove_all_sources_button, "GET /morvek/senders", 0},
        {"Remove All Receivers", t.sessions_tab, nothing, p.remove_all_destinations_button, "GET /morvek/receivers",
         0},
        {"PTP Update", t.settings_tab, nothing, p.apply_config_button, "POST /morvek/sync/ptp/domain", 0},
        {"Packet Time Update", t.settings_tab, nothing, p.change_global_button, "POST /morvek/hardware/packettime", 0},
        {"Running Levels Update", t.settings_tab, nothing, p.change_running_levels_button,
         "POST /morvek/hardware/operatinglevel", 0},
        {"Hardware Info", t.settings_tab, nothing, p.view_hardware_info_button, "GET /morvek/hardware", 0},
        {"PTP Info", t.settings_tab, nothing, p.view_sync_info_button, "GET /morvek/sync/ptp", 0},
        {"View Internal Ports", t.settings_tab, nothing, p.view_ports_button, "GET /morvek", 0},
        {"Interfaces Update", t.interfaces_tab, nothing, p.update_nics_button, "POST /morvek/hardware/nics/5/address",
         0},
    };
  }

  // Shows the action's page, prepares it, waits for the field watcher to enable the
  // button and presses it. Every action starts as if no other action were busy.
  void start_action(const Action& a) {
    monitor_->step = a.name;
    gui_->set_all_flags();
    press_counted(a.tab);
    a.prepare();
    EXPECT_TRUE(pump([&] { return state(a.button) == "normal"; }, 3s, a.name + " (waiting for its button)"))
        << a.name << ": button stays " << state(a.button);
    press_counted(a.button);
  }

  // The checks after an action's work has ended or is waiting: the terminal pane is
  // read-only and the device bar was never touched.
  void check_window(const std::string& step) {
    EXPECT_EQ(state(OrvoGui::term_text), "disabled") << step;
    EXPECT_TRUE(device_bar_enabled()) << step;
  }

  // After the failures, once another action has cleared the busy flags, every action's
  // button is enabled again on its page: nothing the failures left behind holds one.
  void expect_buttons_usable_again(std::size_t sending) {
    for (const Action& a : actions(sending)) {
      gui_->set_all_flags();
      press_counted(a.tab);
      a.prepare();
      EXPECT_TRUE(pump([&] { return state(a.button) == "normal"; }, 2s, a.name + " (usable again)"))
          << a.name << ": button stays " << state(a.button) << " after the failures";
    }
    EXPECT_TRUE(workers_ended(5s, "usable again (workers)"));
  }

  // Runs every action one after the other, each one's workers ending before the next.
  void sweep_one_by_one(const SimProcess& sim, std::size_t sending, std::chrono::milliseconds per_action) {
    for (const Action& a : actions(sending)) {
      SCOPED_TRACE(a.name);
      std::size_t before = sim.requests().size();
      start_action(a);
      EXPECT_TRUE(workers_ended(per_action, a.name + " (its workers)"))
          << a.name << ": " << process_threads() - baseline_threads_ << " worker(s) still running";
      EXPECT_GT(sim.requests().size(), before) << a.name << " sent nothing";
      check_window(a.name);
    }
    expect_buttons_usable_again(sending);
  }

  bool logged(const SimProcess& sim, std::size_t device, const std::string& request) {
    auto space = request.find(' ');
    std::string method = request.substr(0, space), prefix = request.substr(space + 1);
    for (const auto& r : sim.requests_to(device, prefix)) {
      if (r.method == method) return true;
    }
    return false;
  }

  std::shared_ptr<GapMonitor> monitor_ = std::make_shared<GapMonitor>();
  std::string list_bytes_;
  std::size_t device_count_ = 0;
  int baseline_threads_ = 0;
};

// Devices 0 (the current one) and 2 (the sending device) misbehave on every path; device 1
// names its type and then misbehaves on the reads that follow in a connection.
std::vector<SimDeviceSpec> fault_devices(const std::string& fault) {
  return {SimDeviceSpec{device_model, {fault}, ""},
          SimDeviceSpec{device_model, {fault + ":/morvek/hardware/limits", fault + ":/morvek/sync"}, ""},
          SimDeviceSpec{device_model, {fault}, ""}};
}

TEST_F(FaultSweep, ReplyNotJson) {
  SimProcess sim(fault_devices("html"));
  start_with({{"Html", sim.address(0)}, {"Html late", sim.address(1)}});
  fill_forms(sim.address(2));
  use_device(sim, 0);
  sweep_one_by_one(sim, 2, 5s);

  EXPECT_EQ(connect(0, 10s), "Failed to connect to " + sim.address(0));
  EXPECT_EQ(connect(1, 10s), "Failed to connect to " + sim.address(1));
  EXPECT_TRUE(workers_ended(5s, "connections (their workers)"));
}

}  // namespace

namespace {

TEST_F(FaultSweep, ConnectionDroppedMidReply) {
  SimProcess sim(fault_devices("drop"));
  start_with({{"Drop", sim.address(0)}, {"Drop late", sim.address(1)}});
  fill_forms(sim.address(2));
  use_device(sim, 0);
  sweep_one_by_one(sim, 2, 5s);

  EXPECT_EQ(connect(0, 10s), "Failed to connect to " + sim.address(0));
  EXPECT_EQ(connect(1, 10s), "Failed to connect to " + sim.address(1));
  EXPECT_TRUE(workers_ended(5s, "connections (their workers)"));
}

TEST_F(FaultSweep, NothingListens) {
  // Loopback answers the probe, but no service listens at these addresses.
  const std::string gone = orvo_test::random_loopback_address();
  std::string sending = orvo_test::random_loopback_address();
  while (sending == gone) sending = orvo_test::random_loopback_address();
  start_with({{"Gone", gone}});
  fill_forms(sending);
  make_current(gone, device_type);
  for (const Action& a : actions(0)) {
    SCOPED_TRACE(a.name);
    start_action(a);
    EXPECT_TRUE(workers_ended(5s, a.name + " (its workers)"))
        << a.name << ": " << process_threads() - baseline_threads_ << " worker(s) still running";
    check_window(a.name);
  }
  expect_buttons_usable_again(0);

  EXPECT_EQ(connect(0, 10s), "Failed to connect to " + gone);
  EXPECT_TRUE(workers_ended(5s, "connection (its workers)"));
}

TEST_F(FaultSweep, LongDelay) {
  // Every request of the current and of the sending device waits 0.6 s; the actions
  // are started in quick succession, as an impatient user would, and all must finish.
  std::vector<SimDeviceSpec> devices = {SimDeviceSpec{device_model, {"delay=600"}, ""},
                                        SimDeviceSpec{device_model, {"delay=400"}, ""},
                                        SimDeviceSpec{device_model, {"delay=600"}, ""}};
  SimProcess sim(devices);
  Value senders = Value::object();
  senders[uuid_a] = sender_record("Desk A");
  sim.patch_state("/senders", senders, 0);
  Value sending_senders = Value::object();
  sending_senders[uuid_b] = sender_record("Desk A");
  sim.patch_state("/senders", sending_senders, 2);

  start_with({{"Slow", sim.address(1)}});
  fill_forms(sim.address(2));
  use_device(sim, 0);
  const auto list = actions(2);
  for (const Action& a : list) {
    SCOPED_TRACE(a.name);
    start_action(a);
    check_window(a.name);
    if (a.button == gui_->pages.populate_list_button) {
      // Later steps select in the list that this read fills.
      EXPECT_TRUE(pump([&] { return tcl({gui_->pages.advertised_sources_list, "size"}) == "1"; }, 5s, a.name));
    }
  }
  auto started = Clock::now();
  EXPECT_TRUE(workers_ended(30s, "the delayed actions (their workers)"))
      << process_threads() - baseline_threads_ << " worker(s) still running";
  std::cout << "[ sweep    ] delayed actions ended "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count()
            << " ms after the last press\n";
  for (const Action& a : list) {
    EXPECT_TRUE(logged(sim, a.sends_to, a.sends)) << a.name << " never sent " << a.sends;
  }
  auto receivers = sim.state(0)["morvek"]["receivers"];
  EXPECT_TRUE(receivers.is_null() || receivers.is_object()) << receivers.dump();

  // A connection to a slow device succeeds; the device bar is enabled at its end.
  EXPECT_EQ(connect(0, 30s), "Successfully connected to " + sim.address(1));
  EXPECT_TRUE(gui_->online);
  EXPECT_TRUE(workers_ended(10s, "connection (its workers)"));
}

// Requests that never get an answer may hold their workers for ever; the window must stay
// usable meanwhile, and once the device goes away every worker ends.
TEST_F(FaultSweep, PathThatNeverAnswers) {
#ifdef ORVO_UNDER_TSAN
  // With every request held open, the instrumented simulator falls behind the sweep's
  // 5-second reach checks; the plain and address-checked runs cover this case.
  GTEST_SKIP() << "too slow under ThreadSanitizer";
#endif
  std::vector<SimDeviceSpec> devices = fault_devices("hang");
  auto sim = std::make_unique<SimProcess>(devices);
  SimProcess healthy(device_model);
  start_with({{"Healthy", healthy.address()}});
  fill_forms(sim->address(2));
  use_device(*sim, 0);
  for (const Action& a : actions(2)) {
    SCOPED_TRACE(a.name);
    std::size_t before = sim->requests().size();
    start_action(a);
    EXPECT_TRUE(poll([&] { return sim->requests().size() > before; }, 5s, a.name + " (reaching the device)"))
        << a.name << " sent nothing";
    check_window(a.name);
  }
  EXPECT_GT(process_threads(), baseline_threads_) << "no worker waits for the silent device";

  // With every one of those workers waiting, another device can be chosen and used.
  EXPECT_EQ(connect(0, 15s), "Successfully connected to " + healthy.address());
  gui_->set_all_flags();
  press_counted(gui_->tabs.sessions_tab);
  ASSERT_TRUE(pump([&] { return state(gui_->pages.view_senders_button) == "normal"; }, 3s, "View Senders (healthy)"));
  press_counted(gui_->pages.view_senders_button);
  EXPECT_TRUE(pump([&] { return gui_->terminal_text().rfind("SENDERS:", 0) == 0; }, 5s, "View Senders (healthy)"))
      << gui_->terminal_text();

  // The silent device goes away: every waiting worker ends.
  monitor_->step = "stopping the silent device";
  sim.reset();
  EXPECT_TRUE(workers_ended(15s, "the waiting workers after the device went away"))
      << process_threads() - baseline_threads_ << " worker(s) still running";
}

TEST_F(FaultSweep, ConnectionToADeviceThatNeverAnswers) {
  SimProcess sim({SimDeviceSpec{device_model, {"hang"}, ""}});
  start_with({{"Silent", sim.address(0)}});
  // The type read waits at most ten seconds; then the attempt fails.
  EXPECT_EQ(connect(0, 15s), "Failed to connect to " + sim.address(0));
}

TEST_F(FaultSweep, ConnectionToADeviceThatFallsSilentAfterItsType) {
  SimProcess sim(fault_devices("hang"));
  start_with({{"Silent late", sim.address(1)}});
  // The SSM read waits at most ten seconds; then the attempt fails.
  EXPECT_EQ(connect(0, 15s), "Failed to connect to " + sim.address(1));
}

TEST_F(FaultSweep, DeviceGoesAwayDuringTheConnection) {
  auto at_type = std::make_unique<SimProcess>(
      std::vector<SimDeviceSpec>{SimDeviceSpec{device_model, {"hang:/morvek/hardware/model"}, ""}});
  auto after_type = std::make_unique<SimProcess>(
      std::vector<SimDeviceSpec>{SimDeviceSpec{device_model, {"hang:/morvek/hardware/limits"}, ""}});
  const std::string a = at_type->address(), b = after_type->address();
  start_with({{"At type", a}, {"After type", b}});

  for (auto [slot, sim, path] : {std::tuple{std::size_t{0}, &at_type, "/morvek/hardware/model"},
                                 std::tuple{std::size_t{1}, &after_type, "/morvek/hardware/limits"}}) {
    SCOPED_TRACE(path);
    const std::string address = (*sim)->address();
    begin_connect(slot);
    ASSERT_TRUE(poll([&] { return !(*sim)->requests_to(0, path).empty(); }, 10s, "waiting for " + std::string(path)));
    EXPECT_FALSE(device_bar_enabled());
    sim->reset();
    // Well before the ten-second limit of the read that was waiting.
    auto started = Clock::now();
    EXPECT_EQ(finish_connect(slot, 15s), "Failed to connect to " + address);
    EXPECT_LT(Clock::now() - started, 5s);
  }
  EXPECT_TRUE(workers_ended(10s, "connections (their workers)"));
}

}  // namespace

namespace {

// Replies that are JSON but not what the tool reads, or that are refused with an error
// status: one device per kind of reply, every action against each.
TEST_F(FaultSweep, StrangeReplies) {
  orvo_test::TempDir files;
  std::string deep;
  for (int i = 0; i < 600; ++i) deep += "[";
  for (int i = 0; i < 600; ++i) deep += "]";
  const std::vector<std::string> bodies = {
      R"({"code": 404, "error": "Not found"})", "[]", "null", R"("text")", "-1", "{}",
      R"({"a": [1, {"b": null}], "username": 7})", deep, "\"\xff\xfe\"", "[\"x\", 1e999]",
  };
  std::vector<SimDeviceSpec> devices;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    devices.push_back({device_model, {"reply=" + files.write("reply" + std::to_string(i) + ".json", bodies[i])}, ""});
  }
  devices.push_back({device_model, {"status=500"}, ""});
  devices.push_back({device_model, {"html=200"}, ""});
  SimProcess sim(devices);
  std::vector<std::pair<std::string, std::string>> listed;
  for (std::size_t i = 0; i < devices.size(); ++i) listed.push_back({"Odd " + std::to_string(i), sim.address(i)});
  start_with(listed);

  for (std::size_t i = 0; i < devices.size(); ++i) {
    SCOPED_TRACE("device " + std::to_string(i) + " " + devices[i].options[0]);
    const std::size_t sending = (i + 1) % devices.size();
    fill_forms(sim.address(sending));
    use_device(sim, i);
    sweep_one_by_one(sim, sending, 5s);
    std::string final = connect(i, 10s);
    EXPECT_TRUE(final.rfind("Failed to connect to ", 0) == 0 || final.rfind("Successfully connected to ", 0) == 0)
        << final;
    EXPECT_TRUE(workers_ended(5s, "connection (its workers)"));
  }
}

}  // namespace

namespace {

// A device whose service fails every request for new streams (status 500 to the PUT and
// to the read-back) has created nothing: no creation may say it did.
TEST_F(FaultSweep, FailingServiceCreatesNoStream) {
  SimProcess sim({SimDeviceSpec{device_model, {"status=500:/morvek/senders/", "status=500:/morvek/receivers/"}, ""},
                  SimDeviceSpec{device_model, {}, ""}});
  start_with({{"Failing", sim.address(0)}});
  fill_forms(sim.address(1));
  use_device(sim, 0);
  for (const Action& a : actions(1)) {
    if (a.button != gui_->pages.create_source_button && a.button != gui_->pages.create_dest_button) continue;
    if (a.name == "Create Receiver (morvek_hca)") continue;  // the sending device lists no "Desk A"
    SCOPED_TRACE(a.name);
    gui_->update_terminal("");
    start_action(a);
    EXPECT_TRUE(workers_ended(5s, a.name + " (its workers)"));
    EXPECT_TRUE(logged(sim, 0, a.sends)) << a.name << " never sent " << a.sends;
    EXPECT_EQ(gui_->terminal_text(), "Error") << a.name;
  }
  auto state = sim.state(0)["morvek"];
  EXPECT_TRUE(state["senders"].is_null() || state["senders"].empty()) << state["senders"].dump();
  EXPECT_TRUE(state["receivers"].is_null() || state["receivers"].empty()) << state["receivers"].dump();
}

}  // namespace
