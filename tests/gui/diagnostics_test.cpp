// The "Diagnostic" panel of the real window against morvek-sim (HTTP and its real SSH
// shell): the SSH login dialog, the log and build-information reads, the three views
// and the reboot with its (shortened) wait.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "api/orvo_module.h"
#include "base/diag_log.h"
#include "gui_fixture.h"
#include "sim_process.h"
#include "ssh_shell.h"

namespace {

using namespace std::chrono_literals;
using orvo_test::SimProcess;

const std::string kPassword = "dG7#unusual-Pass";
const std::chrono::milliseconds kRebootWait = 1500ms;

std::string file_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Diagnostics : public testsupport::GuiTest {
 protected:
  Diagnostics() { auto_start_ = false; }

  void SetUp() override {
    GuiTest::SetUp();
    Waits waits = testsupport::fast_waits();
    waits.reboot_wait = kRebootWait;
    gui_ = new OrvoGui(OrvoGui::Start::build_only, waits);
  }

  // Starts the simulated device and makes it the current one, with its SSH port in
  // the login settings; lays out the Settings page.
  void connect(SimProcess::Options options = {}, const std::string& username = "root",
               std::vector<std::string> device_options = {}) {
    if (options.ssh_password.empty()) options.ssh_password = kPassword;
    wait_for_device_list();
    sim_ = std::make_unique<SimProcess>(
        std::vector<orvo_test::SimDeviceSpec>{{"KM7140", std::move(device_options), ""}}, options);
    ssh_access::save_ssh_settings({username, sim_->ssh_port()});
    make_current(sim_->address(), "Plexo I/O");
    press(gui_->tabs.settings_tab);
  }

  const PageWidgets& p() { return gui_->pages; }
  const OrvoGui::SshLoginDialog& dlg() { return gui_->ssh_login_dialog; }
  bool dialog_open() { return tcl({"winfo", "exists", dlg().window}) == "1"; }
  std::string text() { return gui_->terminal_text(); }
  std::string state(const std::string& path) { return tcl({path, "cget", "-state"}); }

  // Waits for the login dialog and answers it.
  void answer_login(const std::optional<std::string>& password, const std::string& username = "root") {
    ASSERT_TRUE(pump_until([&] { return dialog_open(); })) << "no login dialog; pane: " << text();
    tcl({dlg().username_field, "delete", "0", "end"});
    tcl({dlg().username_field, "insert", "0", username});
    if (password) {
      tcl({dlg().password_field, "insert", "0", *password});
      press(dlg().ok_button);
    } else {
      press(dlg().cancel_button);
    }
    EXPECT_FALSE(dialog_open());
  }

  // Runs the loop until the pane holds `expected`; fails if a login dialog shows up.
  void expect_pane_without_dialog(const std::string& expected) {
    bool asked = false;
    bool shown = pump_until([&] {
      asked = asked || dialog_open();
      return asked || text() == expected;
    });
    EXPECT_FALSE(asked) << "the login was asked for again";
    EXPECT_TRUE(shown) << text().substr(0, 300);
  }

  static std::string shell_output(const std::string& command) {
    morvek_sim::SshShell shell({});
    return shell.execute(command).out;
  }

  std::unique_ptr<SimProcess> sim_;
};

// The first SSH action asks for the login; later ones reuse it; a refused login is
// forgotten so the next action asks again. The password ends up in no file.
TEST_F(Diagnostics, LoginAskedOncePerRunReusedAndForgottenWhenRefused) {
  connect({}, "admin");
  const std::string log = shell_output("tail -10000 " + morvek_sim::SshShell::kLogPath);
  const std::string build = shell_output("tail -6 " + morvek_sim::SshShell::kBuildPath);
  ASSERT_EQ(std::count(log.begin(), log.end(), '\n'), 10000);

  // A wrong password: the firmware read fails with its message.
  press(p().view_fw_ver);
  ASSERT_TRUE(pump_until([&] { return dialog_open(); }));
  EXPECT_EQ(text(), "Loading firmware version, please wait...");
  EXPECT_TRUE(gui_->flags.is_fw_being_viewed.load());
  EXPECT_EQ(tcl({"wm", "title", dlg().window}), "SSH Login");
  EXPECT_EQ(tcl({dlg().username_label, "cget", "-text"}), "Username");
  EXPECT_EQ(tcl({dlg().password_label, "cget", "-text"}), "Password");
  EXPECT_EQ(tcl({dlg().username_field, "get"}), "admin");  // from ssh_settings.json
  EXPECT_EQ(tcl({dlg().password_field, "cget", "-show"}), "*");
  EXPECT_EQ(tcl({dlg().ok_button, "cget", "-text"}), "OK");
  EXPECT_EQ(tcl({dlg().cancel_button, "cget", "-text"}), "Cancel");
  answer_login("not-" + kPassword);
  ASSERT_TRUE(pump_until([&] { return text() == "SSH connection failed, please try again"; })) << text();
  ASSERT_TRUE(pump_until([&] { return !gui_->flags.is_fw_being_viewed.load(); }));

  // The refused login was forgotten: the log read asks again, and shows the log.
  press(p().view_hca_log);
  ASSERT_TRUE(pump_until([&] { return dialog_open(); }));
  EXPECT_EQ(text(), "Loading log, please wait...");
  answer_login(kPassword);
  ASSERT_TRUE(pump_until([&] { return text() == log; })) << text().substr(0, 300);
  ASSERT_TRUE(pump_until([&] { return !gui_->flags.is_log_being_viewed.load(); }));
  EXPECT_EQ(state(p().view_hca_log), "normal");

  // The accepted login is kept for the run.
  press(p().view_fw_ver);
  expect_pane_without_dialog(build);
  press(p().view_hca_log);
  expect_pane_without_dialog(log);

  // The password is in no file that the tool wrote, the diagnostic log included.
  diag::flush();
  ASSERT_TRUE(std::filesystem::exists(dir_ / "orvo-manager.log"));
  ASSERT_TRUE(std::filesystem::exists(dir_ / "known_hosts"));
  int files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    EXPECT_EQ(file_bytes(entry.path()).find(kPassword), std::string::npos) << entry.path();
  }
  EXPECT_GE(files, 3);
  EXPECT_EQ(file_bytes(dir_ / "ssh_settings.json").find("password"), std::string::npos);
}

TEST_F(Diagnostics, CancelEndsTheReadWithItsFailureMessage) {
  connect();
  press(p().view_hca_log);
  answer_login(std::nullopt);
  ASSERT_TRUE(pump_until([&] { return text().rfind("SSH Connection error: \n", 0) == 0; })) << text();
  EXPECT_EQ(text(), "SSH Connection error: \nLogin cancelled");
  ASSERT_TRUE(pump_until([&] { return !gui_->flags.is_log_being_viewed.load(); }));

  // Nothing was kept: the next action asks again.
  press(p().view_fw_ver);
  answer_login(std::nullopt);
  ASSERT_TRUE(pump_until([&] { return text() == "SSH connection failed, please try again"; })) << text();
}

// The user name typed in "SSH Login" is kept in ssh_settings.json for later runs (the
// file's other settings with it; the password never). A save that fails is reported at
// the start of the pane, and loses nothing: the file keeps what it held, the read shows
// its result and the login is kept for the run.
TEST_F(Diagnostics, TypedUserNameIsKeptAndAFailedSaveIsReported) {
  connect({}, "admin");
  const std::string build = shell_output("tail -6 " + morvek_sim::SshShell::kBuildPath);
  const std::string before = file_bytes(dir_ / "ssh_settings.json");
  const std::string kept_port = std::to_string(sim_->ssh_port());

  // The save cannot happen: its temporary file's name is taken by a folder.
  std::filesystem::create_directory(dir_ / "ssh_settings.json.tmp");
  press(p().view_fw_ver);
  answer_login(kPassword, "root");
  const std::string note_head = "The SSH user name could not be kept for later runs: ";
  ASSERT_TRUE(pump_until([&] { return text().rfind(note_head, 0) == 0 && !gui_->flags.is_fw_being_viewed; }))
      << text();
  const std::string shown = text();
  EXPECT_EQ(shown.substr(shown.find("\n\n") + 2), build);
  EXPECT_NE(shown.find("ssh_settings.json"), std::string::npos) << shown;
  EXPECT_EQ(file_bytes(dir_ / "ssh_settings.json"), before);
  // The login was kept for the run all the same, and the note is given once.
  press(p().view_fw_ver);
  expect_pane_without_dialog(build);

  // With the way clear, the typed name is kept, beside the port.
  std::filesystem::remove(dir_ / "ssh_settings.json.tmp");
  gui_->forget_ssh_login();
  press(p().view_fw_ver);
  ASSERT_TRUE(pump_until([&] { return dialog_open(); }));
  EXPECT_EQ(tcl({dlg().username_field, "get"}), "admin");  // nothing was kept before
  answer_login(kPassword, "root");
  ASSERT_TRUE(pump_until([&] { return text() == build && !gui_->flags.is_fw_being_viewed; })) << text();
  EXPECT_EQ(file_bytes(dir_ / "ssh_settings.json"), "{\"ssh_username\":\"root\",\"ssh_port\":" + kept_port + "}\n");
  EXPECT_EQ(ssh_access::load_ssh_settings().ssh_username, "root");

  // A later run offers the kept name.
  gui_->forget_ssh_login();
  press(p().view_fw_ver);
  ASSERT_TRUE(pump_until([&] { return dialog_open(); }));
  EXPECT_EQ(tcl({dlg().username_field, "get"}), "root");
  answer_login(std::nullopt);
  EXPECT_EQ(file_bytes(dir_ / "ssh_settings.json").find(kPassword), std::string::npos);
}

// Five failed attempts (nothing listens on the SSH port): the error and, on the next
// line, the fifth failure's text. No login is asked for before a connection.
TEST_F(Diagnostics, LogReadThatFailsFiveTimesShowsTheLastFailure) {
  connect();
  int closed_port = sim_->ssh_port();
  sim_.reset();  // the device's shell is gone
  ssh_access::save_ssh_settings({"root", closed_port});
  press(p().view_hca_log);
  bool asked = false;
  ASSERT_TRUE(pump_until([&] {
    asked = asked || dialog_open();
    return text().rfind("SSH Connection error: \n", 0) == 0;
  }, 60s)) << text();
  EXPECT_FALSE(asked);
  std::string pane = text();
  std::string failure = pane.substr(std::string("SSH Connection error: \n").size());
  EXPECT_FALSE(failure.empty());
  EXPECT_EQ(failure.find('\n'), std::string::npos) << pane;
  EXPECT_NE(failure.find(std::to_string(closed_port)), std::string::npos) << pane;
  ASSERT_TRUE(pump_until([&] { return !gui_->flags.is_log_being_viewed.load(); }));
  EXPECT_EQ(state(p().view_hca_log), "normal");
}

TEST_F(Diagnostics, HardwareAndPtpViewsShowHeadingAndDisplayText) {
  connect();
  orvo_module::HttpSession session;
  const std::string hardware = orvo_module::get_hardware_display_text(sim_->address(), session);
  const std::string ptp = orvo_module::get_sync_display_text(sim_->address(), session);
  struct Case {
    std::string button;
    std::string expected;
    std::atomic<bool>* flag;
  };
  const Case cases[] = {
      {p().view_hardware_info_button, "HARDWARE INFO:\n" + hardware, &gui_->flags.is_hw_being_viewed},
      {p().view_sync_info_button, "PTP INFO:\n" + ptp, &gui_->flags.is_sync_being_viewed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button);
    gui_->update_terminal("before");
    press(c.button);
    ASSERT_TRUE(pump_until([&] { return text() == c.expected; })) << text().substr(0, 300);
    ASSERT_TRUE(pump_until([&] { return !c.flag->load(); }));
    EXPECT_EQ(state(c.button), "normal");
    EXPECT_EQ(state(OrvoGui::term_text), "disabled");
  }
}

TEST_F(Diagnostics, InternalPortsWithNullInputsShowAnEmptyMap) {
  connect();
  sim_->patch_state("/input", nullptr);
  orvo_module::HttpSession session;
  const std::string outputs = orvo_module::get_internal_ports(sim_->address(), session, "output");
  ASSERT_NE(outputs, "{}");
  press(p().view_ports_button);
  const std::string expected = "INPUTS:\n\n{}\n\nOUTPUTS:\n\n" + outputs;
  ASSERT_TRUE(pump_until([&] { return text() == expected; })) << text().substr(0, 300);
  ASSERT_TRUE(pump_until([&] { return !gui_->flags.are_ports_being_viewed.load(); }));
  EXPECT_EQ(state(p().view_ports_button), "normal");
}

// A view whose read fails keeps its loading line; the task ends quietly.
TEST_F(Diagnostics, FailedViewKeepsItsLoadingLine) {
  connect();
  sim_->patch_state("/input", orvo_module::Value{{"1", {{"ioport", {{"type", 99}}}}}});
  press(p().view_ports_button);
  ASSERT_TRUE(pump_until([&] { return text() == "Loading port information, please wait...\n\n"; }));
  pump_for(300ms);
  EXPECT_EQ(text(), "Loading port information, please wait...\n\n");
  EXPECT_TRUE(gui_->flags.are_ports_being_viewed.load());
}

TEST_F(Diagnostics, RebootCancelSendsNothingAndChangesNoButton) {
  SimProcess::Options options;
  options.reboot_downtime_ms = 500;
  connect(options);
  int asked = 0;
  gui_->confirm_reboot = [&] {
    ++asked;
    return false;
  };
  gui_->update_terminal("before");
  // The buttons as the watcher sets them for this page, read right before and right after
  // the press, so that no late watcher cycle of a slow machine comes between the readings.
  pump_for(200ms);
  gui_->field_watcher_cycle();
  auto states = [&] {
    std::vector<std::string> s;
    for (const auto& b : gui_->reboot_held_buttons()) s.push_back(state(b));
    return s;
  };
  const std::vector<std::string> before = states();
  ASSERT_EQ(state(p().reboot_button), "normal");
  press(p().reboot_button);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(states(), before);
  pump_for(500ms);
  EXPECT_FALSE(dialog_open());
  EXPECT_EQ(text(), "before");
  EXPECT_FALSE(gui_->flags.is_sync_being_set.load());
  EXPECT_EQ(sim_->stderr_text().find("rebooting"), std::string::npos);
}

TEST_F(Diagnostics, RebootHoldsTheButtonsForTheWaitThenReportsTheDeviceRebooted) {
  SimProcess::Options options;
  options.reboot_downtime_ms = 500;
  connect(options);
  gui_->confirm_reboot = [] { return true; };
  press(p().reboot_button);
  // At once, on the UI thread: the message, the nine buttons and the flag.
  EXPECT_EQ(text(), "Device is rebooting, please wait...");
  for (const auto& b : gui_->reboot_held_buttons()) EXPECT_EQ(state(b), "disabled") << b;
  EXPECT_TRUE(gui_->flags.is_sync_being_set.load());

  answer_login(kPassword);
  auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(pump_until([&] { return sim_->stderr_text().find("rebooting") != std::string::npos; }, 60s))
      << "pane: " << text() << "\nsimulator: " << sim_->stderr_text();
  // The watcher keeps the Diagnostic buttons disabled while the wait runs.
  pump_for(kRebootWait / 3);
  for (const auto& b : {p().reboot_button, p().view_hca_log, p().view_hardware_info_button,
                        p().view_sync_info_button}) {
    EXPECT_EQ(state(b), "disabled") << b;
  }
  EXPECT_EQ(text(), "Device is rebooting, please wait...");

  ASSERT_TRUE(pump_until([&] { return text() == "Device rebooted"; }, 60s)) << text();
  EXPECT_GE(std::chrono::steady_clock::now() - sent, kRebootWait - 100ms);
  // The report comes first; the flag and the buttons follow it.
  EXPECT_TRUE(pump_until([&] {
    return !gui_->flags.is_sync_being_set.load() && state(p().reboot_button) == "normal" &&
           state(p().view_hca_log) == "normal";
  }));
}

TEST_F(Diagnostics, RebootRefusedLoginGoesToTheErrorDisplayAndHoldsTheButtons) {
  connect();
  gui_->confirm_reboot = [] { return true; };
  press(p().reboot_button);
  answer_login("wrong");
  ASSERT_TRUE(pump_until([&] { return text().rfind("ERROR!", 0) == 0; })) << text();
  EXPECT_NE(text().find("Authentication failed"), std::string::npos) << text();
  pump_for(kRebootWait + 300ms);
  EXPECT_NE(text(), "Device rebooted");
  EXPECT_TRUE(gui_->flags.is_sync_being_set.load());
  EXPECT_EQ(state(p().reboot_button), "disabled");
  EXPECT_EQ(sim_->stderr_text().find("rebooting"), std::string::npos);

  // Another action's start clears the flag; the watcher then gives the buttons back.
  gui_->set_all_flags();
  ASSERT_TRUE(pump_until([&] { return state(p().view_fw_ver) == "normal"; }));
  // The refused login was forgotten: the next SSH action asks again.
  press(p().view_fw_ver);
  answer_login(kPassword);
  ASSERT_TRUE(pump_until([&] { return text().find("FIRMWARE_VERSION") != std::string::npos; })) << text();
}

// A shell that refuses "reboot" (exit status 1, its complaint on standard error): the
// error display shows its answer, no reboot wait starts, and the buttons and flag stay
// as for a reboot that could not be sent.
TEST_F(Diagnostics, RebootRefusedByTheShellShowsItsAnswerAndStartsNoWait) {
  SimProcess::Options options;
  options.reboot_downtime_ms = 500;
  connect(options, "root", {"reboot=refused"});
  gui_->confirm_reboot = [] { return true; };
  press(p().reboot_button);
  EXPECT_EQ(text(), "Device is rebooting, please wait...");
  answer_login(kPassword);
  ASSERT_TRUE(pump_until([&] { return text().rfind("ERROR!", 0) == 0; }, 60s)) << text();
  const std::string shown = text();
  EXPECT_NE(shown.find("did not reboot"), std::string::npos) << shown;
  EXPECT_NE(shown.find("exit status 1"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Call to Reboot failed: Interactive authentication required."), std::string::npos) << shown;

  // Well past the reboot wait: no "Device rebooted", the buttons held, the flag set.
  pump_for(kRebootWait + 500ms);
  EXPECT_EQ(text(), shown);
  EXPECT_TRUE(gui_->flags.is_sync_being_set.load());
  for (const auto& b : gui_->reboot_held_buttons()) EXPECT_EQ(state(b), "disabled") << b;
  EXPECT_EQ(sim_->stderr_text().find("rebooting"), std::string::npos);

  // Another action's start clears the flag and the watcher gives the buttons back; the
  // login was right, so it is kept.
  gui_->set_all_flags();
  ASSERT_TRUE(pump_until([&] { return state(p().reboot_button) == "normal"; }));
  press(p().view_fw_ver);
  expect_pane_without_dialog(shell_output("tail -6 " + morvek_sim::SshShell::kBuildPath));
}

}  // namespace
