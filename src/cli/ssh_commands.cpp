// `orvo log`, `orvo firmware` and `orvo reboot`: the device's shell over SSH, with the
// window's login settings (ssh_settings.json) and host-key store (known_hosts).
#include "cli/ssh_commands.h"

#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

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

// Reads a line from the controlling terminal with echo off.
std::optional<std::string> prompt_password(const std::string& prompt) {
  int fd = open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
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
  char c = 0;
  bool ended = false;
  while (read(fd, &c, 1) == 1) {
    if (c == '\n' || c == '\r') {
      ended = true;
      break;
    }
    line += c;
  }
  if (have_terminal) tcsetattr(fd, TCSAFLUSH, &old);
  ignored = write(fd, "\n", 1);
  close(fd);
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

ssh_access::SshConfig ssh_config(const Globals& g) {
  ssh_access::SshConfig config;
  if (g.ssh_port > 0) config.port = g.ssh_port;
  return config;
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
    if (g.json) print_json(Value{{"ok", false}, {"device", d.json()}, {"error", r.text}});
    print_error(r.text);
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

int run_log(const Globals& g, const std::string& name, int lines) {
  Device d = resolve_device(g, name);
  require_password_source();
  return report_read(g, d, ssh_access::read_hca_log(d.address, login_callback(d.address), lines, ssh_config(g)),
                     "log");
}

int run_firmware(const Globals& g, const std::string& name) {
  Device d = resolve_device(g, name);
  require_password_source();
  return report_read(g, d, ssh_access::read_fw_ver(d.address, login_callback(d.address), 6, ssh_config(g)),
                     "firmware");
}

int run_reboot(const Globals& g, const std::string& name, bool yes) {
  Device d = resolve_device(g, name);
  confirm_or_refuse(yes, "Are you sure you want to reboot the device " + d.shown() + "?", "reboot");
  require_password_source();
  orvo_module::reboot(d.address, login_callback(d.address), ssh_config(g));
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
      "The user name and port come from ssh_settings.json, device host keys are kept in known_hosts (both in the "
      "current folder, shared with the window): a device seen for the first time is recorded, one whose key changed "
      "is refused before the password is sent.";
  {
    auto device = std::make_shared<std::string>();
    auto lines = std::make_shared<int>(10000);
    CLI::App* log = add_command(app, "log", "The last lines of the device's control-service log, over SSH (up to "
                                              "five attempts)." + password_note);
    log->add_option("DEVICE", *device, "The device")->required();
    log->add_option("--lines,-n", *lines, "Number of lines")->check(CLI::Range(1, 1000000))->capture_default_str();
    log->callback([&g, &run, device, lines] { run = [&g, device, lines] { return run_log(g, *device, *lines); }; });
  }
  {
    auto device = std::make_shared<std::string>();
    CLI::App* fw = add_command(app, "firmware", "The device's build information, over SSH." + password_note);
    fw->add_option("DEVICE", *device, "The device")->required();
    fw->callback([&g, &run, device] { run = [&g, device] { return run_firmware(g, *device); }; });
  }
  {
    auto device = std::make_shared<std::string>();
    auto yes = std::make_shared<bool>(false);
    CLI::App* rb = add_command(app, 
        "reboot", "Reboot the device, over SSH. Asks for confirmation on a terminal; elsewhere it needs --yes." +
                      password_note);
    rb->add_option("DEVICE", *device, "The device")->required();
    rb->add_flag("--yes,-y", *yes, "Do not ask for confirmation");
    rb->callback([&g, &run, device, yes] { run = [&g, device, yes] { return run_reboot(g, *device, *yes); }; });
  }
}

}  // namespace orvo_cli
