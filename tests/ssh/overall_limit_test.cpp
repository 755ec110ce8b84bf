// The overall limit of a shell action: a port that accepts and stays silent ends every
// action at the limit, not after the greeting waits of all its attempts; the time the
// login callback takes does not count.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ssh_fixture.h"

using namespace ssh_test;
using ssh_access::FailureKind;
using namespace std::chrono_literals;

namespace {

class OverallLimit : public SshFixture {};

// A listening socket that is never accepted from: the kernel completes every TCP
// handshake and nothing is ever said.
struct SilentPort {
  int fd = -1;
  int port = 0;
  SilentPort() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 32), 0);
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    port = ntohs(a.sin_port);
  }
  ~SilentPort() { ::close(fd); }
};

TEST_F(OverallLimit, SilentPortEndsEveryActionAtTheLimit) {
  SilentPort silent;
  config.port = silent.port;
  config.timeouts.greeting = 120s;
  config.reboot_greeting = 120s;
  config.overall_limit = 1500ms;
  struct Case {
    const char* name;
    std::function<std::string()> run;
  };
  const Case cases[] = {
      {"log, five attempts", [&] { return ssh_access::read_hca_log("127.0.0.1", login(), 10, config).detail; }},
      {"firmware", [&] { return ssh_access::read_fw_ver("127.0.0.1", login(), 6, config).detail; }},
      {"reboot",
       [&] {
         try {
           orvo_module::reboot("127.0.0.1", login(), config);
         } catch (const ssh_access::SshError& e) {
           EXPECT_EQ(e.kind(), FailureKind::connection);
           return std::string(e.what());
         }
         return std::string("no failure");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    const std::string message = c.run();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 1400ms);
    EXPECT_LT(took, 10s);
    EXPECT_NE(message.find("No answer from 127.0.0.1:" + std::to_string(silent.port) + " within the limit of 1.5 s"),
              std::string::npos)
        << message;
  }
  EXPECT_EQ(logins_asked.load(), 0);
}

TEST_F(OverallLimit, TimeAtTheLoginPromptDoesNotCount) {
  auto& device = start_shell();
  config.overall_limit = 4s;
  auto slow_login = [this]() -> std::optional<ssh_access::SshLogin> {
    logins_asked.fetch_add(1);
    std::this_thread::sleep_for(4500ms);  // the user takes longer than the whole limit
    return ssh_access::SshLogin{"root", kPassword};
  };
  auto result = ssh_access::read_hca_log("127.0.0.1", slow_login, 5, config);
  EXPECT_EQ(result.failure, FailureKind::none) << result.text;
  EXPECT_EQ(result.text, device.execute("tail -5 " + ssh_access::kHcaLogPath).out);
  EXPECT_EQ(logins_asked.load(), 1);
}

}  // namespace
