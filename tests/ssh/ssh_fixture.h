/*
 * Test scaffolding for the SSH tests. SshFixture gives each test a fresh temporary folder and
 * points the tool's settings and known-hosts files into it. It runs a simulated device shell on
 * loopback with a fixed password and hands out login callbacks that count how often they are
 * asked. start_shell may be called again and again: each call replaces the running shell, keeps
 * the port first chosen and writes it into config. shell_read_delay and reboot_behaviour must be
 * set before start_shell, which copies them into the shell's options. TearDown drops the shell
 * before removing the folder.
 */
#pragma once
// A simulated device shell on loopback, a temporary folder for the tool's files, and
// a login callback that counts its calls.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "client/ssh_access.h"
#include "ssh_shell.h"

namespace ssh_test {

// An unusual value, so tests can search written files for it without chance matches.
inline const char* kPassword = "Tq7-unusual-Pw!42";

inline std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::filesystem::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

// Polls `done` every 10 ms for up to `limit`.
inline bool wait_for(const std::function<bool()>& done,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check after the deadline, so a condition met during the final sleep still counts; a
  // zero limit still calls done once.
  return done();
}

class SshFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvo-ssh-XXXXXX").string();
    // mkdtemp overwrites the XXXXXX in the buffer itself, so pattern afterwards holds the name of
    // the folder it created.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    config.settings_file = dir / "ssh_settings.json";
    config.known_hosts_file = dir / "known_hosts";
    config.user_known_hosts = dir / "home_known_hosts";
    config.timeouts.connect = std::chrono::seconds(5);
    config.timeouts.greeting = std::chrono::seconds(10);
    config.timeouts.command = std::chrono::seconds(20);
    config.reboot_greeting = std::chrono::seconds(10);
  }

  void TearDown() override {
    shell.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  // Starts a device shell with the given host key file; port 0 picks a free port and
  // later starts reuse the first one, so the device keeps its address.
  morvek_sim::SshShell& start_shell(const std::string& key_name = "host_key",
                                    std::optional<std::map<std::string, std::string>> files = {}) {
    // The old shell is dropped first so it gives up the port before the new shell binds the same
    // one.
    shell.reset();
    morvek_sim::SshShellOptions options;
    options.address = "127.0.0.1";
    // 0 on the first call lets the shell pick a free port; port then keeps that number for later
    // starts.
    options.port = port;
    options.password = kPassword;
    options.host_key_file = dir / key_name;
    options.files = std::move(files);
    // The shell may call this from its own thread, which is why reboots is atomic.
    options.on_reboot = [this] { reboots.fetch_add(1); };
    options.read_delay = shell_read_delay;
    options.reboot = reboot_behaviour;
    shell = std::make_unique<morvek_sim::SshShell>(options);
    shell->start();
    port = shell->port();
    config.port = port;
    return *shell;
  }

  ssh_access::LoginCallback login(std::string password = kPassword) {
    // Captures this, so the callback must not be called after the fixture is gone.
    return [this, password]() -> std::optional<ssh_access::SshLogin> {
      logins_asked.fetch_add(1);
      return ssh_access::SshLogin{"root", password};
    };
  }

  std::filesystem::path dir;
  ssh_access::SshConfig config;
  std::unique_ptr<morvek_sim::SshShell> shell;
  int port = 0;
  // Taken from default-constructed options, so tests that leave it alone get the shell's own
  // default delay.
  std::chrono::milliseconds shell_read_delay = morvek_sim::SshShellOptions{}.read_delay;
  morvek_sim::RebootBehaviour reboot_behaviour = morvek_sim::RebootBehaviour::goes_down;
  std::atomic<int> reboots{0};
  std::atomic<int> logins_asked{0};
};

inline int count_events(const morvek_sim::SshShell& shell, const std::string& event) {
  int n = 0;
  // Counts only exact matches of the whole event text, not substrings.
  for (const auto& e : shell.events())
    if (e == event) ++n;
  return n;
}

}  // namespace ssh_test
