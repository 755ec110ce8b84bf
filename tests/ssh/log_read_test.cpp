// The control-service log read against the simulated device shell.
#include <algorithm>

#include "ssh_fixture.h"

using namespace ssh_test;
using ssh_access::FailureKind;

namespace {

class LogRead : public SshFixture {};

// Reads 10000 lines and compares them byte for byte with what the device shell itself gives for a
// tail of the same log path. The absent "event 10000:" and the present "event 10001:" pin where
// the window of lines starts, and the missing '\r' shows no carriage returns were added on the
// way.
TEST_F(LogRead, BringsTheLastTenThousandLinesWhole) {
  auto& device = start_shell();
  auto result = ssh_access::read_hca_log("127.0.0.1", login(), 10000, config);

  EXPECT_EQ(result.failure, FailureKind::none);
  std::string expected = device.execute("tail -10000 " + ssh_access::kHcaLogPath).out;
  // ASSERT rather than EXPECT: if the device's own tail did not hold exactly 10000 lines, the
  // comparisons below would not be testing the window.
  ASSERT_EQ(std::count(expected.begin(), expected.end(), '\n'), 10000);
  EXPECT_EQ(result.text.size(), expected.size());
  EXPECT_TRUE(result.text == expected) << "the log differs from the device's last 10000 lines";
  EXPECT_EQ(result.text.find('\r'), std::string::npos);
  EXPECT_EQ(result.text.find("event 10000:"), std::string::npos);
  EXPECT_NE(result.text.find("event 10001:"), std::string::npos);
  EXPECT_EQ(device.commands_run(), 1);
}

// A first attempt that fails at the connection or at the login is followed by a
// second one that shows the log, with no error text.
TEST_F(LogRead, SecondAttemptAfterAFailedFirstShowsTheLog) {
  // Each case pairs a pointer to the SshShell member that arms one fault with the event text the
  // shell records when that fault fires.
  struct Case {
    const char* name;
    void (morvek_sim::SshShell::*fault)(int);
    const char* fault_event;
  };
  const Case cases[] = {
      {"dropped connection", &morvek_sim::SshShell::fail_next_connections,
       "connection dropped (fault)"},
      {"refused login", &morvek_sim::SshShell::fail_next_logins, "login refused (fault)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // start_shell replaces the shell for every case, so faults and events left from the previous
    // case do not carry over, while the port stays the same.
    auto& device = start_shell();
    (device.*c.fault)(1);
    // With one fault armed, the first attempt fails and the second must succeed without any
    // failure text in the result.
    auto result = ssh_access::read_hca_log("127.0.0.1", login(), 50, config);

    EXPECT_EQ(result.failure, FailureKind::none);
    EXPECT_EQ(result.text, device.execute("tail -50 " + ssh_access::kHcaLogPath).out);
    EXPECT_EQ(result.text.find("SSH Connection error"), std::string::npos);
    // One fault event and two connection events: the failed attempt plus the retry that worked,
    // and nothing more.
    EXPECT_EQ(count_events(device, c.fault_event), 1);
    EXPECT_EQ(count_events(device, "connection"), 2);
  }
}

TEST_F(LogRead, FiveFailuresShowTheFifthFailureText) {
  auto& device = start_shell();
  // Four dropped connections, then a refused login: the last failure has its own text.
  device.fail_next_connections(4);
  device.fail_next_logins(1);
  auto result = ssh_access::read_hca_log("127.0.0.1", login(), 10000, config);

  // The failure text is a fixed header followed only by the last attempt's message. The message
  // has no newline, so the texts of the four earlier failures are not carried into the result.
  const std::string header = "SSH Connection error: \n";
  ASSERT_EQ(result.text.substr(0, header.size()), header) << result.text;
  std::string last = result.text.substr(header.size());
  EXPECT_NE(last.find("Authentication failed"), std::string::npos) << last;
  EXPECT_EQ(last.find('\n'), std::string::npos) << last;
  EXPECT_EQ(result.failure, FailureKind::login_refused);
  EXPECT_EQ(count_events(device, "connection"), 5);  // and no sixth attempt
  // Only the fifth attempt reached the password step; the four dropped connections never sent one,
  // and no command ran.
  EXPECT_EQ(device.passwords_received(), 1);
  EXPECT_EQ(device.commands_run(), 0);
}

TEST_F(LogRead, CancelledLoginEndsTheReadAtOnce) {
  auto& device = start_shell();
  // Returning nullopt cancels the login. The read must stop at once: the callback is asked exactly
  // once and no password reaches the shell.
  auto cancel = [this]() -> std::optional<ssh_access::SshLogin> {
    logins_asked.fetch_add(1);
    return std::nullopt;
  };
  auto result = ssh_access::read_hca_log("127.0.0.1", cancel, 10000, config);

  EXPECT_EQ(result.text, "SSH Connection error: \nLogin cancelled");
  EXPECT_EQ(result.failure, FailureKind::cancelled);
  EXPECT_EQ(logins_asked.load(), 1);
  EXPECT_EQ(device.passwords_received(), 0);
}

TEST_F(LogRead, NothingListeningFailsFiveTimesWithTheConnectionText) {
  auto& device = start_shell();
  // With the port closed, every attempt fails at the connection, and logins_asked staying at 0
  // shows the login is asked only after a connection is made.
  device.stop();  // the port is now closed
  auto result = ssh_access::read_hca_log("127.0.0.1", login(), 10000, config);

  EXPECT_EQ(result.failure, FailureKind::connection);
  EXPECT_EQ(result.text, "SSH Connection error: \nUnable to connect to 127.0.0.1:" +
                             std::to_string(port) + ": Connection refused");
  EXPECT_EQ(logins_asked.load(), 0);
}

}  // namespace

namespace {

// Counts the entries of /proc/self/fd on Linux. The iterator's own open descriptor is included in
// each count, so two counts stay comparable.
size_t open_descriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Failed and successful sessions, on both sides, give back every socket they opened.
TEST_F(LogRead, SessionsLeaveNoOpenSockets) {
  // Taken before the shell starts, so the shell's listening socket must also be gone (after
  // shell.reset) for the count to match again.
  const size_t before = open_descriptors();
  auto& device = start_shell();
  device.fail_next_connections(2);
  device.fail_next_logins(2);
  // Attempts 1 and 2 are dropped and attempts 3 and 4 are refused at the login, so the log read
  // succeeds on its fifth attempt; the firmware read then fails at the login with a wrong
  // password.
  EXPECT_EQ(ssh_access::read_hca_log("127.0.0.1", login(), 10, config).failure, FailureKind::none);
  EXPECT_EQ(ssh_access::read_fw_ver("127.0.0.1", login("wrong"), 6, config).failure,
            FailureKind::login_refused);
  shell.reset();
  // Polled rather than checked once, since either side's sockets may close a moment after the
  // calls return.
  EXPECT_TRUE(wait_for([&] { return open_descriptors() == before; }))
      << open_descriptors() << " open, " << before << " before";
}

}  // namespace
