// `orvo log`, `orvo firmware` and `orvo reboot`: the device's shell over SSH, with the
// window's login settings (ssh_settings.json) and host-key store (known_hosts), and a
// per-user host-key store of orvo's own.
#include "cli/ssh_commands.h"

#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "cli/common.h"
#include "client/ssh_access.h"

extern char** environ;

namespace orvo_cli {
namespace {

constexpr const char* kPasswordVariable = "ORVO_SSH_PASSWORD";

struct PasswordStore {
  std::mutex mutex;
  std::optional<std::string> password;
};

PasswordStore& store() {
  static PasswordStore s;
  return s;
}

// The signal that interrupted the password prompt, 0 while none has.
volatile std::sig_atomic_t prompt_signal = 0;

void note_prompt_signal(int sig) { prompt_signal = sig; }

// Reads a line from the controlling terminal with echo off. Ctrl-C (or a hang-up or
// termination) at the prompt gives the terminal back as it was, with a new line, and
// ends the program with 128 + the signal's number (130 for Ctrl-C).
std::optional<std::string> prompt_password(const std::string& prompt) {
  int fd = open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  struct sigaction catcher {};
  catcher.sa_handler = note_prompt_signal;
  sigemptyset(&catcher.sa_mask);
  catcher.sa_flags = 0;  // no restart: a blocked read returns at once
  struct sigaction before[std::size(kSignals)] = {};
  prompt_signal = 0;
  for (std::size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &catcher, &before[i]);

  termios old{};
  const bool have_terminal = tcgetattr(fd, &old) == 0;
  if (have_terminal) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  ssize_t ignored = write(fd, prompt.data(), prompt.size());
  (void)ignored;
  std::string line;
  bool ended = false;
  while (!prompt_signal) {
    // A signal that comes just before the read is seen within a fifth of a second.
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, 200);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    char c = 0;
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) break;
    if (c == '\n' || c == '\r') {
      ended = true;
      break;
    }
    line += c;
  }
  if (have_terminal) tcsetattr(fd, TCSAFLUSH, &old);
  ignored = write(fd, "\n", 1);
  close(fd);
  const int sig = prompt_signal;
  for (std::size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &before[i], nullptr);
  if (sig) {
    std::fill(line.begin(), line.end(), '\0');
    std::fflush(nullptr);
    std::_Exit(128 + sig);
  }
  if (!ended && line.empty()) return std::nullopt;
  return line;
}

// Asked only when a login is about to happen, after the host key was checked.
ssh_access::LoginCallback login_callback(const std::string& address) {
  return [address]() -> std::optional<ssh_access::SshLogin> {
    PasswordStore& s = store();
    std::lock_guard lock(s.mutex);
    if (!s.password) {
      if (!stdin_is_terminal()) return std::nullopt;
      s.password = prompt_password("SSH password for " + address + ": ");
      if (!s.password) return std::nullopt;
    }
    return ssh_access::SshLogin{"", *s.password};
  };
}

// The limit on a whole SSH command, --timeout (seconds).
constexpr double kDefaultTimeout = 60;

ssh_access::SshConfig ssh_config(const Globals& g, double timeout_seconds) {
  ssh_access::SshConfig config;
  if (g.ssh_port > 0) config.port = g.ssh_port;
  // Beside the folder's store (shared with the window), the user's own: a device first
  // trusted in one folder is known in every other, and a changed key is refused by both.
  config.second_store = ssh_access::per_user_store_file();
  config.overall_limit = std::chrono::milliseconds(static_cast<long long>(timeout_seconds * 1000.0 + 0.5));
  return config;
}

// The failure as the user needs it: the action's message, then the failure's own text.
std::string failure_text(const ssh_access::SshReadResult& r) {
  if (r.detail.empty() || r.text.find(r.detail) != std::string::npos) return r.text;
  return r.text + "\n" + r.detail;
}

void require_password_source() {
  PasswordStore& s = store();
  std::lock_guard lock(s.mutex);
  if (!s.password && !stdin_is_terminal()) {
    throw UsageError(std::string("no SSH password: set ") + kPasswordVariable + " or run on a terminal");
  }
}

int report_read(const Globals& g, const Device& d, const ssh_access::SshReadResult& r, const char* what) {
  if (r.failure != ssh_access::FailureKind::none) {
    if (g.json) print_json(Value{{"ok", false}, {"device", d.json()}, {"error", failure_text(r)}});
    print_error(failure_text(r));
    return exit_failed;
  }
  if (r.exit_status != 0) {
    // The command ran and failed on the device (tail on a file that is not there): what
    // it printed is its complaint, not the text asked for.
    const std::string status = r.exit_status < 0 ? std::string("it reported no exit status")
                                                 : "exit status " + std::to_string(r.exit_status);
    if (g.json) {
      print_json(Value{{"ok", false}, {"device", d.json()}, {"exit_status", r.exit_status}, {"error", r.text}});
    }
    print_error(std::string("reading the ") + what + " of " + d.shown() + " failed on the device, " + status + ":\n" +
                r.text);
    return exit_failed;
  }
  if (g.json) {
    // The text as its lines, with the file they came from.
    Value lines = Value::array();
    std::size_t start = 0;
    while (start < r.text.size()) {
      std::size_t end = r.text.find('\n', start);
      if (end == std::string::npos) end = r.text.size();
      lines.push_back(r.text.substr(start, end - start));
      start = end + 1;
    }
    print_json(Value{{"ok", true},
                     {"device", d.json()},
                     {"source_file", r.source_file.empty() ? Value(nullptr) : Value(r.source_file)},
                     {"lines", lines}});
  } else {
    print_raw(r.text);
  }
  return exit_ok;
}

int run_log(const Globals& g, const std::string& name, int lines, double timeout) {
  Device d = resolve_device(g, name);
  require_password_source();
  return report_read(
      g, d, ssh_access::read_hca_log(d.address, login_callback(d.address), lines, ssh_config(g, timeout)), "log");
}

int run_firmware(const Globals& g, const std::string& name, double timeout) {
  Device d = resolve_device(g, name);
  require_password_source();
  return report_read(g, d,
                     ssh_access::read_fw_ver(d.address, login_callback(d.address), 6, ssh_config(g, timeout)),
                     "firmware");
}

int run_reboot(const Globals& g, const std::string& name, bool yes, double timeout) {
  Device d = resolve_device(g, name);
  confirm_or_refuse(yes, "Are you sure you want to reboot the device " + d.shown() + "?", "reboot");
  require_password_source();
  try {
    orvo_module::reboot(d.address, login_callback(d.address), ssh_config(g, timeout));
  } catch (const ssh_access::SshError& e) {
    if (g.json) print_json(Value{{"ok", false}, {"device", d.json()}, {"rebooting", false}, {"error", e.what()}});
    throw;
  }
  if (g.json) {
    print_json(Value{{"ok", true}, {"device", d.json()}, {"rebooting", true}});
  } else {
    print_text("Reboot command sent to " + d.shown());
  }
  return exit_ok;
}

}  // namespace

void take_password_from_environment() {
  const char* value = std::getenv(kPasswordVariable);
  if (!value) return;
  store().password = std::string(value);
  // Overwrite the text in place too: the process's initial environment stays readable
  // in /proc/PID/environ for as long as the process runs.
  const std::size_t name_length = std::strlen(kPasswordVariable);
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, kPasswordVariable, name_length) == 0 && (*e)[name_length] == '=') {
      std::memset(*e + name_length + 1, 0, std::strlen(*e + name_length + 1));
    }
  }
  unsetenv(kPasswordVariable);
}

void add_ssh_commands(CLI::App& app, Globals& g, Command& run) {
  const std::string password_note =
      " The password comes from the environment variable ORVO_SSH_PASSWORD, or is asked for on the terminal. "
      "The user name and port come from ssh_settings.json (in the current folder, shared with the window). Device "
      "host keys are kept in known_hosts in the current folder (shared with the window) and in "
      "$XDG_CONFIG_HOME/orvo/known_hosts (default ~/.config/orvo/known_hosts): a device seen for the first time is "
      "recorded in both, one whose key differs from either is refused before the password is sent. The whole "
      "exchange ends after --timeout seconds (default 60; the password prompt does not count).";
  auto add_timeout = [](CLI::App* command, const std::shared_ptr<double>& timeout) {
    command->add_option("--timeout", *timeout, "Limit on the whole SSH exchange, in seconds")
        ->check(CLI::Range(0.1, 86400.0))
        ->capture_default_str();
  };
  {
    auto device = std::make_shared<std::string>();
    auto lines = std::make_shared<int>(10000);
    auto timeout = std::make_shared<double>(kDefaultTimeout);
    CLI::App* log = add_command(app, "log", "The last lines of the device's control-service log, over SSH (up to "
                                              "five attempts)." + password_note);
    log->add_option("DEVICE", *device, "The device")->required();
    log->add_option("--lines,-n", *lines, "Number of lines")->check(CLI::Range(1, 1000000))->capture_default_str();
    add_timeout(log, timeout);
    log->callback([&g, &run, device, lines, timeout] {
      run = [&g, device, lines, timeout] { return run_log(g, *device, *lines, *timeout); };
    });
  }
  {
    auto device = std::make_shared<std::string>();
    CLI::App* fw = add_command(app, "firmware", "The device's build information, over SSH." + password_note);
    auto timeout = std::make_shared<double>(kDefaultTimeout);
    fw->add_option("DEVICE", *device, "The device")->required();
    add_timeout(fw, timeout);
    fw->callback([&g, &run, device, timeout] { run = [&g, device, timeout] { return run_firmware(g, *device, *timeout); }; });
  }
  {
    auto device = std::make_shared<std::string>();
    auto yes = std::make_shared<bool>(false);
    CLI::App* rb = add_command(app, 
        "reboot", "Reboot the device, over SSH. Asks for confirmation on a terminal; elsewhere it needs --yes." +
                      password_note);
    rb->add_option("DEVICE", *device, "The device")->required();
    auto timeout = std::make_shared<double>(kDefaultTimeout);
    rb->add_flag("--yes,-y", *yes, "Do not ask for confirmation");
    add_timeout(rb, timeout);
    rb->callback([&g, &run, device, yes, timeout] {
      run = [&g, device, yes, timeout] { return run_reboot(g, *device, *yes, *timeout); };
    });
  }
}

}  // namespace orvo_cli
