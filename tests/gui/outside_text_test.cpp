// Outside text shown whole in the real window: characters outside the Basic Multilingual
// Plane by every way they come in, and NUL bytes and invalid UTF-8 in a device's log.
#include <gtest/gtest.h>

#include <fstream>

#include "api/orvo_module.h"
#include "gui_fixture.h"
#include "sim_process.h"
#include "ssh_shell.h"

namespace {

using namespace std::chrono_literals;
using orvo_test::LoggedRequest;
using orvo_test::SimProcess;

const std::string kMic = "Mic \xF0\x9F\x8E\xA4 1";        // "Mic 🎤 1"
const std::string kMicInJson = "Mic \\ud83c\\udfa4 1";  // its JSON surrogate-pair escape
const std::string kPassword = "Vx5-unusual-Pw";

class OutsideText : public testsupport::GuiTest {
 protected:
  const PageWidgets& p() { return gui_->pages; }
  std::string pane() { return gui_->terminal_text(); }
  void set_field(const std::string& field, const std::string& value) {
    tcl({field, "delete", "0", "end"});
    tcl({field, "insert", "0", value});
  }
  std::vector<LoggedRequest> puts(const SimProcess& sim, const std::string& direction) {
    std::vector<LoggedRequest> out;
    for (const auto& r : sim.requests_to(0, "/morvek/" + direction + "/"))
      if (r.method == "PUT") out.push_back(r);
    return out;
  }

  // A device shell on `address` whose control-service log is `log`; the tool's login
  // settings point at it.
  void start_shell(const std::string& address, const std::string& log) {
    morvek_sim::SshShellOptions options;
    options.address = address;
    options.port = 0;
    options.password = kPassword;
    options.host_key_file = dir_ / "sim_host_key";
    options.files = morvek_sim::SshShell::default_files();
    (*options.files)[morvek_sim::SshShell::kLogPath] = log;
    shell_ = std::make_unique<morvek_sim::SshShell>(options);
    shell_->start();
    ssh_access::save_ssh_settings({"root", shell_->port()});
  }
  // Presses a button once the field watcher has enabled it.
  void click(const std::string& button) {
    ASSERT_TRUE(pump_until([&] { return tcl({button, "cget", "-state"}) == "normal"; })) << button;
    press(button);
  }
  // Presses "View Log", answers the login dialog, and returns the pane once the read
  // has shown its result.
  std::string view_log() {
    press(gui_->tabs.settings_tab);
    gui_->update_terminal("");
    click(p().view_hca_log);
    const OrvoGui::SshLoginDialog& d = gui_->ssh_login_dialog;
    EXPECT_TRUE(pump_until([&] { return tcl({"winfo", "exists", d.window}) == "1"; }));
    tcl({d.password_field, "insert", "0", kPassword});
    press(d.ok_button);
    EXPECT_TRUE(pump_until(
        [&] {
          const std::string t = pane();
          return !gui_->flags.is_log_being_viewed && !t.empty() && t != "Loading log, please wait...";
        },
        20s));
    return pane();
  }

  std::unique_ptr<morvek_sim::SshShell> shell_;
};

// "Mic 🎤 1" by every way such text comes in: it goes to the device as the JSON
// surrogate-pair escape where a body is sent, and the window shows it as it is.
TEST_F(OutsideText, CharactersOutsideTheBasicPlaneByEveryWayIn) {
  SimProcess sim("TolvaX Core");
  const std::string address = sim.address();
  {
    std::ofstream file(dir_ / "devices.json", std::ios::binary);
    file << "[[\"" << kMicInJson << "\", \"" << address << "\"]]";
  }
  start_gui();
  ASSERT_TRUE(pump_until([&] { return gui_->device_list.size() == 1; }));
  make_current(address, "Tolva-X Core");

  struct Case {
    std::string way;
    std::function<void()> bring_in;  // brings the text in through the window
    std::string direction;           // the PUT that carries it ("" for none)
    std::function<std::string()> shown;
  };
  auto create_receiver = [&](const std::string& kind) {
    return [&, kind] {
      press(gui_->tabs.add_receivers_tab);
      gui_->tcl().set_var(p().protocol, kind);
      gui_->sender_multicast_addr1.set("239.1.1.1");
      gui_->sender_multicast_addr2.set("239.1.1.2");
      for (auto* v : {&gui_->sender_udp_port1, &gui_->sender_udp_port2}) v->set("700");
      gui_->sender_width.set("2");
      gui_->sender_codec.set("L24");
      gui_->sender_ptime.set("125");
      gui_->sender_samplerate.set("48000");
      set_field(p().dst_label_field, kMic);
      set_field(p().dst_width_field, "2");
      gui_->update_terminal("");
      tcl({p().create_dest_command});
      ASSERT_TRUE(pump_until([&] { return pane().rfind("Destination stream created: ", 0) == 0; })) << pane();
    };
  };
  auto view_receivers = [&] {
    press(gui_->tabs.sessions_tab);
    gui_->update_terminal("");
    click(p().view_receivers_button);
    pump_until([&] { return pane().rfind("RECEIVERS:", 0) == 0; });
    return pane();
  };
  std::string log = "first line\n" + kMic + "\nlast line\n";

  const Case cases[] = {
      {"sender label",
       [&] {
         press(gui_->tabs.add_senders_tab);
         set_field(p().src_label_field, kMic);
         for (const auto& [f, v] : {std::pair{p().src_width_field, "2"}, {p().src_multicast_pri_field, "239.1.2.3"},
                                    {p().src_multicast_sec_field, "239.1.2.4"}, {p().src_udp_pri_field, "700"},
                                    {p().src_udp_sec_field, "702"}})
           set_field(f, v);
         gui_->update_terminal("");
         click(p().create_source_button);
         ASSERT_TRUE(pump_until([&] { return pane().rfind("Source stream created: ", 0) == 0; })) << pane();
       },
       "senders",
       [&] {
         press(gui_->tabs.sessions_tab);
         gui_->update_terminal("");
         click(p().view_senders_button);
         pump_until([&] { return pane().rfind("SENDERS:", 0) == 0; });
         return pane();
       }},
      {"\"manual\" receiver label", create_receiver("manual"), "receivers", view_receivers},
      {"\"none\" receiver label", create_receiver("none"), "receivers", view_receivers},
      {"device name in devices.json", [] {}, "",
       [&] { return tcl({".device_frame.device0", "cget", "-text"}); }},
      {"SSH log line", [&] { start_shell(address, log); }, "", [&] { return view_log(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.way);
    const std::size_t puts_before = c.direction.empty() ? 0 : puts(sim, c.direction).size();
    c.bring_in();
    if (!c.direction.empty()) {
      auto sent = puts(sim, c.direction);
      ASSERT_EQ(sent.size(), puts_before + 1);
      EXPECT_NE(sent.back().body.find("\"username\": \"" + kMicInJson + "\""), std::string::npos) << sent.back().body;
      const std::string uuid = sent.back().path.substr(sent.back().path.rfind('/') + 1);
      EXPECT_EQ(sim.state()["morvek"][c.direction][uuid]["username"], kMic);
    }
    const std::string shown = c.shown();
    if (c.way == "SSH log line") {
      EXPECT_EQ(shown, log);
    } else if (c.way == "device name in devices.json") {
      EXPECT_EQ(shown, kMic);
      EXPECT_EQ(gui_->device_list.at(0).name, kMic);
    } else {
      EXPECT_NE(shown.find(kMic + ": "), std::string::npos) << shown;
    }
  }
}

// A NUL byte and invalid UTF-8 in the middle of a device's log: every line is shown,
// each such byte as U+FFFD.
TEST_F(OutsideText, LogWithNulAndInvalidBytesShowsEveryLine) {
  SimProcess sim("TolvaX Core");
  make_current(sim.address(), "Tolva-X Core");
  const std::string log = std::string("line one\nline\0two\n", 18) + "line \xFF three\nline \xC3 four\nlast line\n";
  start_shell(sim.address(), log);
  const std::string fffd = "\xEF\xBF\xBD";
  EXPECT_EQ(view_log(), "line one\nline" + fffd + "two\nline " + fffd + " three\nline " + fffd + " four\nlast line\n");
}

}  // namespace
