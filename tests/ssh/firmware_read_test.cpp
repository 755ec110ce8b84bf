// The build-information read against the simulated device shell.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ssh_fixture.h"

using namespace ssh_test;
using ssh_access::FailureKind;

namespace {

// Reuses SshFixture's simulated shell, login() helper, shared `config` and counters.
class FirmwareRead : public SshFixture {};

// Builds `count` numbered lines, e.g. numbered("dash", 3) gives "dash 1\ndash 2\ndash 3\n".
std::string numbered(const std::string& prefix, int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) text += prefix + " " + std::to_string(i) + "\n";
  return text;
}

TEST_F(FirmwareRead, TakesTheFirstBuildFileThatCanBeOpened) {
  const std::string morvek_build = numbered("underscore", 9);
  const std::string morvek_dash = numbered("dash", 9);
  const std::string details = numbered("details", 9);
  // A file whose own last lines hold the words counts as missing too.
  const std::string says_cannot_open = "a\nb\ntail: cannot open '/x' for reading\nc\n";
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::string shown;
    int commands;
  };
  const Case cases[] = {
      {"first file present", {{"/etc/morvek_build", morvek_build}, {"/etc/morvek-build", morvek_dash}},
       "underscore 4\nunderscore 5\nunderscore 6\nunderscore 7\nunderscore 8\nunderscore 9\n", 1},
      {"first missing, second present", {{"/etc/morvek-build", morvek_dash}},
       "dash 4\ndash 5\ndash 6\ndash 7\ndash 8\ndash 9\n", 2},
      {"only the third present", {{"/etc/build-details", details}},
       "details 4\ndetails 5\ndetails 6\ndetails 7\ndetails 8\ndetails 9\n", 3},
      {"first says cannot open", {{"/etc/morvek_build", says_cannot_open}, {"/etc/morvek-build", morvek_dash}},
       "dash 4\ndash 5\ndash 6\ndash 7\ndash 8\ndash 9\n", 2},
      {"all three missing", {}, "No firmware info available", 3},
      {"all three say cannot open",
       {{"/etc/morvek_build", says_cannot_open}, {"/etc/morvek-build", says_cannot_open},
        {"/etc/build-details", says_cannot_open}},
       "No firmware info available", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh shell per case serves only that case's files.
    auto& device = start_shell("host_key", c.files);
    auto result = ssh_access::read_fw_ver("127.0.0.1", login(), 6, config);
    EXPECT_EQ(result.text, c.shown);
    EXPECT_EQ(result.failure, FailureKind::none);
    EXPECT_EQ(device.commands_run(), c.commands);
    // All tried files share one session, so there is one connection event however many commands
    // run.
    EXPECT_EQ(count_events(device, "connection"), 1);  // one session for every file
  }
}

TEST_F(FirmwareRead, TheDefaultDeviceShowsItsBuildFile) {
  auto& device = start_shell();
  auto result = ssh_access::read_fw_ver("127.0.0.1", login(), 6, config);
  // The expected text is what the simulated device itself returns for tail -6 of its default build
  // file.
  EXPECT_EQ(result.text, device.execute("tail -6 /etc/morvek-build").out);
  EXPECT_NE(result.text.find("FIRMWARE_VERSION="), std::string::npos);
}

// A wrong password ends after one connection with no command run.
TEST_F(FirmwareRead, RefusedLoginGivesTheFailureMessageOnce) {
  auto& device = start_shell();
  auto result = ssh_access::read_fw_ver("127.0.0.1", login("not-the-password"), 6, config);
  EXPECT_EQ(result.text, "SSH connection failed, please try again");
  EXPECT_EQ(result.failure, FailureKind::login_refused);
  EXPECT_EQ(count_events(device, "connection"), 1);
  EXPECT_EQ(device.commands_run(), 0);
}

// A server that accepts the connection but never greets: the greeting wait ends the
// read with the failure message instead of holding the worker.
TEST_F(FirmwareRead, SilentServerEndsAtTheGreetingWait) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port; getsockname reads it back for config.port. The
  // listener never accepts, so the client waits for a greeting that never comes.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  config.port = ntohs(address.sin_port);
  // A 300 ms greeting wait, checked below against a 5 second bound, with no login ever asked.
  config.timeouts.greeting = std::chrono::milliseconds(300);

  auto started = std::chrono::steady_clock::now();
  auto result = ssh_access::read_fw_ver("127.0.0.1", login(), 6, config);
  auto took = std::chrono::steady_clock::now() - started;
  ::close(listener);

  EXPECT_EQ(result.text, "SSH connection failed, please try again");
  EXPECT_EQ(result.failure, FailureKind::connection);
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(logins_asked.load(), 0);
}

}  // namespace
