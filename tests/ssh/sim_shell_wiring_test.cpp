// morvek-sim's SSH shells as the program runs them: one per device on the device's
// address, the port in the "device" line, the password option, the kept host key,
// and the reboot that silences the device's HTTP service for a while.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "api/orvo_module.h"
#include "sim_process.h"
#include "ssh_fixture.h"

using namespace ssh_test;
using orvo_test::SimProcess;

namespace {

class SimShellWiring : public SshFixture {
 protected:
  ssh_access::SshConfig config_for(const SimProcess& sim, std::size_t device) {
    ssh_access::SshConfig c = config;
    c.port = sim.ssh_port(device);
    return c;
  }
  static ssh_access::LoginCallback root(const std::string& password) {
    return [password] { return std::optional<ssh_access::SshLogin>({"root", password}); };
  }
  static bool http_answers(const SimProcess& sim) {
    try {
      orvo_module::HttpSession session;
      return session.get(sim.base_url() + "/morvek/hardware/model").status == 200;
    } catch (const std::exception&) {
      return false;
    }
  }
};

TEST_F(SimShellWiring, EachDeviceHasItsShellWithTheGivenPassword) {
  SimProcess::Options options;
  options.port = 0;
  options.ssh_password = kPassword;
  SimProcess sim({{"KM7140", {}, ""}, {"TolvaX Core", {}, ""}}, options);
  ASSERT_GT(sim.ssh_port(0), 0);
  ASSERT_GT(sim.ssh_port(1), 0);
  for (std::size_t d = 0; d < 2; ++d) {
    auto result = ssh_access::read_hca_log(sim.address(d), root(kPassword), 2, config_for(sim, d));
    EXPECT_EQ(result.failure, ssh_access::FailureKind::none) << result.text;
    EXPECT_EQ(std::count(result.text.begin(), result.text.end(), '\n'), 2) << result.text;
  }
  // The demo password is not the account's password here.
  auto refused = ssh_access::read_fw_ver(sim.address(0), root(morvek_sim::SshShell::kDemoPassword), 6,
                                         config_for(sim, 0));
  EXPECT_EQ(refused.failure, ssh_access::FailureKind::login_refused);
}

// The key made on the first start is kept in the data folder: a device restarted with
// the same folder is still known to the tool, one with a fresh folder is refused.
TEST_F(SimShellWiring, HostKeyIsKeptInTheDataFolderAcrossStarts) {
  std::string address = orvo_test::random_loopback_address();
  // The same SSH port every start: the tool records a host by address and port.
  int ssh_port = 0;
  {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
    ssh_port = ntohs(sa.sin_port);
    ::close(s);
  }
  auto start = [&](const std::string& data_dir) {
    SimProcess::Options options;
    options.port = 0;
    options.ssh_port = ssh_port;
    options.extra_args = {"--data-dir", (dir / data_dir).string()};
    return std::make_unique<SimProcess>(std::vector<orvo_test::SimDeviceSpec>{{"KM7140", {}, address}}, options);
  };
  auto demo = root(morvek_sim::SshShell::kDemoPassword);
  for (const char* data_dir : {"kept", "kept"}) {
    auto sim = start(data_dir);
    auto result = ssh_access::read_fw_ver(address, demo, 6, config_for(*sim, 0));
    EXPECT_EQ(result.failure, ssh_access::FailureKind::none) << result.text;
  }
  auto sim = start("fresh");
  auto result = ssh_access::read_fw_ver(address, demo, 6, config_for(*sim, 0));
  EXPECT_EQ(result.failure, ssh_access::FailureKind::host_key) << result.text;
}

TEST_F(SimShellWiring, RebootSilencesHttpForTheDowntimeThenItAnswersAgain) {
  SimProcess::Options options;
  options.port = 0;
  options.reboot_downtime_ms = 1500;
  SimProcess sim({{"KM7140", {}, ""}}, options);
  ASSERT_TRUE(http_answers(sim));
  orvo_module::reboot(sim.address(), root(morvek_sim::SshShell::kDemoPassword), config_for(sim, 0));
  auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_for([&] { return !http_answers(sim); }, std::chrono::seconds(5)));
  ASSERT_TRUE(wait_for([&] { return http_answers(sim); }, std::chrono::seconds(15)));
  auto back = std::chrono::steady_clock::now();
  EXPECT_GE(back - sent, std::chrono::milliseconds(1400));
  // The state is the device's own after the reboot, and the shell still answers.
  EXPECT_EQ(sim.state()["morvek"]["hardware"]["model"], "KM7140");
  auto result = ssh_access::read_fw_ver(sim.address(), root(morvek_sim::SshShell::kDemoPassword), 6,
                                        config_for(sim, 0));
  EXPECT_EQ(result.failure, ssh_access::FailureKind::none) << result.text;
}

}  // namespace
