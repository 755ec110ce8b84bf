// orvo's SSH commands against a simulated device shell: a reboot that the shell refuses,
// host keys in the folder's store and the per-user store, the overall limit, and Ctrl-C
// at the password prompt.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "orvo_run.h"
#include "sim_process.h"
#include "ssh_shell.h"

extern char** environ;

using orvo_cli_test::RunOptions;
using orvo_cli_test::RunResult;
using orvo_cli_test::run_orvo;
using orvo_test::TempDir;
using namespace std::chrono_literals;

namespace {

const std::string kPassword = "Vb8-unusual-shell-pw";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A device shell on a loopback address of the test's own; a later start on the same
// address and port with another key file is the same device with a new host key.
class Shell {
 public:
  explicit Shell(const TempDir& dir) : dir_(dir), address_(orvo_test::random_loopback_address()) {}
  morvek_sim::SshShell& start(const std::string& key_name = "host_key",
                              morvek_sim::RebootBehaviour reboot = morvek_sim::RebootBehaviour::goes_down) {
    shell_.reset();
    morvek_sim::SshShellOptions o;
    o.address = address_;
    o.port = port_;
    o.password = kPassword;
    o.host_key_file = dir_.path() / key_name;
    o.reboot = reboot;
    o.on_reboot = [this] { ++reboots; };
    shell_ = std::make_unique<morvek_sim::SshShell>(o);
    shell_->start();
    port_ = shell_->port();
    return *shell_;
  }
  const std::string& address() const { return address_; }
  std::string port() const { return std::to_string(port_); }
  std::atomic<int> reboots{0};

 private:
  const TempDir& dir_;
  std::string address_;
  int port_ = 0;
  std::unique_ptr<morvek_sim::SshShell> shell_;
};

class OrvoSsh : public ::testing::Test {
 protected:
  RunResult run(std::vector<std::string> args, const std::filesystem::path& cwd) {
    RunOptions o;
    o.cwd = cwd;
    o.env = {{"ORVO_SSH_PASSWORD", kPassword}, {"XDG_CONFIG_HOME", (config.path() / "xdg").string()}};
    return run_orvo(args, o);
  }
  std::filesystem::path user_store() const { return config.path() / "xdg" / "orvo" / "known_hosts"; }

  TempDir work, config, keys;
};

// A reboot that the shell refuses is a failure with the shell's own words and status;
// one that goes through (the shell's exit status 0, or the session cut) is not.
TEST_F(OrvoSsh, RebootRefusedByTheShellExitsOneWithItsAnswer) {
  using morvek_sim::RebootBehaviour;
  struct Case {
    const char* name;
    RebootBehaviour behaviour;
    int status;
    std::vector<std::string> err;
  };
  const Case cases[] = {
      {"refused", RebootBehaviour::refused, 1,
       {"did not reboot", "exit status 1", "Call to Reboot failed: Interactive authentication required."}},
      {"not found", RebootBehaviour::not_found, 1, {"did not reboot", "exit status 127", "reboot: not found"}},
      {"no exit status", RebootBehaviour::no_status, 1, {"did not reboot", "no exit status", "Call to Reboot failed"}},
      {"session cut", RebootBehaviour::cut, 0, {}},
      {"goes down", RebootBehaviour::goes_down, 0, {}},
  };
  Shell shell(keys);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shell.start("host_key", c.behaviour);
    shell.reboots = 0;
    RunResult r = run({"--ssh-port", shell.port(), "reboot", shell.address(), "--yes"}, work.path());
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    for (const auto& part : c.err) EXPECT_TRUE(contains(r.err, part)) << r.err;
    EXPECT_EQ(contains(r.out, "Reboot command sent"), c.status == 0) << r.out;
    EXPECT_EQ(shell.reboots.load(), c.status == 0 ? 1 : 0);
  }
  shell.start("host_key", RebootBehaviour::refused);
  RunResult json = run({"--json", "--ssh-port", shell.port(), "reboot", shell.address(), "--yes"}, work.path());
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.json()["rebooting"], false);
  EXPECT_TRUE(contains(json.json()["error"].get<std::string>(), "exit status 1"));
}

// A device first seen from one folder is known from every other through the per-user
// store; when its key changes, a folder that never saw it refuses it too, and the
// message says the key changed and where the old one is recorded.
TEST_F(OrvoSsh, PerUserStoreKnowsADeviceInEveryFolder) {
  Shell shell(keys);
  shell.start("first_key");
  TempDir other_folder;
  RunResult first = run({"--ssh-port", shell.port(), "log", shell.address(), "-n", "3"}, work.path());
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string entry = orvo_cli_test::read_file(work.path() / "known_hosts");
  ASSERT_TRUE(contains(entry, "ssh-ed25519"));
  EXPECT_EQ(orvo_cli_test::read_file(user_store()), entry);

  auto& device = shell.start("second_key");
  for (const std::string command : {"log", "firmware", "reboot"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> args{"--ssh-port", shell.port(), command, shell.address()};
    if (command == "reboot") args.push_back("--yes");
    RunResult r = run(args, other_folder.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "host key of " + shell.address() + ":" + shell.port() + " has changed")) << r.err;
    EXPECT_TRUE(contains(r.err, user_store().string())) << r.err;
  }
  EXPECT_EQ(device.passwords_received(), 0);
  EXPECT_FALSE(std::filesystem::exists(other_folder.path() / "known_hosts"));
  EXPECT_EQ(orvo_cli_test::read_file(user_store()), entry);
}

// A port that accepts and never speaks: `orvo log` gives up at --timeout, not after five
// greeting waits.
TEST_F(OrvoSsh, SilentPortEndsAtTheTimeout) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 16), 0);
  socklen_t length = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  const std::string port = std::to_string(ntohs(a.sin_port));
  const auto start = std::chrono::steady_clock::now();
  RunResult r = run({"--ssh-port", port, "log", "127.0.0.1", "--timeout", "2"}, work.path());
  const auto took = std::chrono::steady_clock::now() - start;
  close(fd);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "within the limit of 2 s")) << r.err;
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 20s);
  EXPECT_EQ(run({"log", "127.0.0.1", "--timeout", "0"}, work.path()).status, 2);
}

// Ctrl-C at the password prompt: the terminal gets its echo back and a new line, and
// orvo ends with status 130.
TEST_F(OrvoSsh, CtrlCAtThePasswordPromptRestoresTheTerminal) {
  Shell shell(keys);
  auto& device = shell.start();
  std::vector<std::string> args{ORVO_PATH, "--ssh-port", shell.port(), "firmware", shell.address()};
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (entry.rfind("ORVO_SSH_PASSWORD=", 0) != 0 && entry.rfind("XDG_CONFIG_HOME=", 0) != 0) env_text.push_back(entry);
  }
  env_text.push_back("XDG_CONFIG_HOME=" + (config.path() / "xdg").string());
  std::vector<char*> argv, envp;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  const std::string cwd = work.path().string();

  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(127);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // The test holds the terminal open too, to read its settings after orvo has gone.
  int terminal = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  std::string out;
  const std::string prompt = "SSH password for " + shell.address() + ": ";
  bool interrupted = false;
  int raw = 0;
  bool exited = false;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 50) > 0) {
      char buf[1024];
      ssize_t n = read(master, buf, sizeof buf);
      if (n > 0) out.append(buf, static_cast<size_t>(n));
    }
    if (!interrupted && contains(out, prompt)) {
      termios during{};
      ASSERT_EQ(tcgetattr(terminal, &during), 0);
      EXPECT_FALSE(during.c_lflag & ECHO) << "the prompt echoes";
      ASSERT_EQ(write(master, "\x03", 1), 1);
      interrupted = true;
    }
    if (waitpid(pid, &raw, WNOHANG) == pid) {
      exited = true;
      break;
    }
  }
  if (!exited) {
    kill(pid, SIGKILL);
    waitpid(pid, &raw, 0);
  }
  // What orvo wrote last, still waiting in the terminal.
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) break;
    char buf[1024];
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ASSERT_TRUE(interrupted) << out;
  ASSERT_TRUE(exited) << out;
  ASSERT_TRUE(WIFEXITED(raw)) << out;
  EXPECT_EQ(WEXITSTATUS(raw), 130) << out;
  termios after{};
  ASSERT_EQ(tcgetattr(terminal, &after), 0);
  EXPECT_TRUE(after.c_lflag & ECHO);
  EXPECT_TRUE(contains(out, prompt + "\r\n")) << out;
  EXPECT_EQ(device.passwords_received(), 0);
  close(terminal);
  close(master);
}

}  // namespace
