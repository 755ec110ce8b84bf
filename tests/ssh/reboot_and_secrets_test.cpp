// The reboot command, the login settings as the shell actions use them, and the
// password staying out of every file the tool writes.
#include "base/diag_log.h"
#include "ssh_fixture.h"

using namespace ssh_test;
using ssh_access::FailureKind;

namespace {

class RebootAndSecrets : public SshFixture {};

// The shell reads a command a moment after it arrives and drops one whose client has
// already hung up; the reboot command stays until the shell has read it, every time.
TEST_F(RebootAndSecrets, RebootReachesTheShellEveryTime) {
  auto& device = start_shell();
  constexpr int kRounds = 20;
  for (int i = 1; i <= kRounds; ++i) {
    auto start = std::chrono::steady_clock::now();
    orvo_module::reboot("127.0.0.1", login(), config);
    // The shell ran the command before the tool closed the session.
    ASSERT_EQ(reboots.load(), i) << "round " << i;
    EXPECT_LT(std::chrono::steady_clock::now() - start, config.timeouts.greeting) << "round " << i;
  }
  EXPECT_EQ(count_events(device, "command: reboot"), kRounds);
  EXPECT_EQ(count_events(device, "command discarded: reboot"), 0);
  EXPECT_EQ(logins_asked.load(), kRounds);
}

// A client that hangs up right after sending the command: the shell has not read it yet
// and never runs it.
TEST_F(RebootAndSecrets, CommandOfAClientThatHungUpAtOnceIsNotRun) {
  shell_read_delay = std::chrono::seconds(2);  // far longer than the hang-up takes, even instrumented
  auto& device = start_shell();
  ssh_access::SshSession session;
  session.open("127.0.0.1", port, ssh_access::HostKeyFiles::tool_store, config, config.timeouts.greeting, login());
  session.start("reboot", std::chrono::milliseconds(0));
  session.close();
  EXPECT_TRUE(wait_for([&] { return count_events(device, "command discarded: reboot") == 1; }));
  EXPECT_EQ(count_events(device, "command: reboot"), 0);
  EXPECT_EQ(reboots.load(), 0);
}

// How the shell answers "reboot" decides whether the reboot was sent: an exit status
// other than 0, or output ended without a status while the connection stays up, is a
// reboot that did not happen, reported with the shell's output and status; a session
// that the device drops without a status is a reboot under way.
TEST_F(RebootAndSecrets, ShellsAnswerDecidesWhetherTheRebootWasSent) {
  using morvek_sim::RebootBehaviour;
  const std::string refusal = "Call to Reboot failed: Interactive authentication required.";
  struct Case {
    const char* name;
    RebootBehaviour behaviour;
    bool sent;
    std::vector<std::string> message;
  };
  const Case cases[] = {
      {"goes down, exit status 0", RebootBehaviour::goes_down, true, {}},
      {"connection cut", RebootBehaviour::cut, true, {}},
      {"refused", RebootBehaviour::refused, false, {"with exit status 1:\n" + refusal}},
      {"not found", RebootBehaviour::not_found, false, {"with exit status 127:\n-sh: reboot: not found"}},
      {"no exit status", RebootBehaviour::no_status, false, {"no exit status", refusal}},
  };
  // Far longer than any answer takes: a case that waited it out would show.
  config.reboot_read_wait = std::chrono::seconds(30);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reboot_behaviour = c.behaviour;
    start_shell();
    reboots.store(0);
    const auto start = std::chrono::steady_clock::now();
    try {
      orvo_module::reboot("127.0.0.1", login(), config);
      EXPECT_TRUE(c.sent) << "reported as sent";
    } catch (const ssh_access::SshError& e) {
      EXPECT_FALSE(c.sent) << e.what();
      EXPECT_EQ(e.kind(), FailureKind::refused) << e.what();
      const std::string text = e.what();
      EXPECT_EQ(text.rfind("The device did not reboot: its shell answered \"reboot\" with ", 0), 0u) << text;
      for (const auto& part : c.message) EXPECT_NE(text.find(part), std::string::npos) << text;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(reboots.load(), c.sent ? 1 : 0);
    EXPECT_EQ(count_events(*shell, "command: reboot"), 1);
  }
}

TEST_F(RebootAndSecrets, RebootFailuresReachTheCaller) {
  auto& device = start_shell();
  struct Case {
    const char* name;
    ssh_access::LoginCallback login;
    FailureKind kind;
  };
  const Case cases[] = {
      {"refused login", login("wrong"), FailureKind::login_refused},
      {"cancelled login", [] { return std::optional<ssh_access::SshLogin>(); },
       FailureKind::cancelled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      orvo_module::reboot("127.0.0.1", c.login, config);
      ADD_FAILURE() << "no error";
    } catch (const ssh_access::SshError& e) {
      EXPECT_EQ(e.kind(), c.kind);
    }
  }
  device.stop();
  try {
    orvo_module::reboot("127.0.0.1", login(), config);
    ADD_FAILURE() << "no error with nothing listening";
  } catch (const ssh_access::SshError& e) {
    EXPECT_EQ(e.kind(), FailureKind::connection);
  }
  EXPECT_EQ(reboots.load(), 0);
}

// Without a port in the call, the port of ssh_settings.json is used, and the user
// name of the settings stands in when the login leaves it empty.
TEST_F(RebootAndSecrets, SettingsGiveThePortAndTheUserName) {
  auto& device = start_shell();
  ssh_access::save_ssh_settings({"root", port}, config.settings_file);
  config.port.reset();
  auto no_user = [] { return std::optional<ssh_access::SshLogin>({"", kPassword}); };
  auto result = ssh_access::read_hca_log("127.0.0.1", no_user, 3, config);
  EXPECT_EQ(result.failure, FailureKind::none) << result.text;
  EXPECT_EQ(count_events(device, "password received for root"), 1);

  ssh_access::save_ssh_settings({"operator", port}, config.settings_file);
  result = ssh_access::read_hca_log("127.0.0.1", no_user, 3, config);
  EXPECT_EQ(count_events(device, "password received for operator"), 5);
  EXPECT_EQ(result.failure, FailureKind::login_refused);
}

TEST_F(RebootAndSecrets, PasswordIsInNoFileTheToolWrites) {
  const std::filesystem::path log_file = dir / "diagnostic.log";
  diag::open(log_file);
  start_shell();
  ssh_access::save_ssh_settings({"root", port}, config.settings_file);

  const std::string wrong = "Wr0ng-and-unusual-9931";
  EXPECT_EQ(ssh_access::read_hca_log("127.0.0.1", login(), 20, config).failure, FailureKind::none);
  EXPECT_EQ(ssh_access::read_fw_ver("127.0.0.1", login(), 6, config).failure, FailureKind::none);
  EXPECT_EQ(ssh_access::read_fw_ver("127.0.0.1", login(wrong), 6, config).failure,
            FailureKind::login_refused);
  orvo_module::reboot("127.0.0.1", login(), config);
  start_shell("changed_key");
  EXPECT_EQ(ssh_access::read_fw_ver("127.0.0.1", login(), 6, config).failure, FailureKind::host_key);
  diag::flush();

  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename().string().find("key") != std::string::npos) continue;  // device side
    ++files;
    std::string text = read_file(entry.path());
    EXPECT_EQ(text.find(kPassword), std::string::npos) << entry.path();
    EXPECT_EQ(text.find(wrong), std::string::npos) << entry.path();
  }
  EXPECT_EQ(files, 3);  // ssh_settings.json, known_hosts, the diagnostic log
  EXPECT_NE(read_file(log_file).find("refused"), std::string::npos);
}

}  // namespace
