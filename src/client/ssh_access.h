#pragma once
// SSH access to a device's shell: the login settings, the host-key rules, one session
// that runs one command at a time with a pseudo-terminal, and the three shell actions
// (control-service log read, build-information read, reboot command).
//
// The password never lives here longer than a login: it comes from the caller's
// login callback at the moment a login is about to happen, after the device's host key
// has been checked, and it is never written, logged or shown.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace ssh_access {

// What the user typed in the login dialog. Kept in memory for the run only.
struct SshLogin {
  std::string username;
  std::string password;
};

// Asked for the login when one is about to happen; nullopt means the user cancelled.
using LoginCallback = std::function<std::optional<SshLogin>()>;

// The login settings kept in ssh_settings.json (never the password).
struct SshSettings {
  std::string ssh_username = "root";
  int ssh_port = 22;
};

inline const std::filesystem::path kSettingsFile = "ssh_settings.json";
inline const std::filesystem::path kKnownHostsFile = "known_hosts";

// Missing file: defaults. A file that cannot be read as settings: defaults, and a
// diagnostic log line; a member of the wrong kind keeps its default.
SshSettings load_ssh_settings(const std::filesystem::path& file = kSettingsFile);
// Writes the settings whole (temporary file, then rename). Throws on I/O failure; the
// file then keeps what it held.
void save_ssh_settings(const SshSettings& settings,
                       const std::filesystem::path& file = kSettingsFile);
// Keeps `username` as the user name of later runs: sets "ssh_username" and keeps every
// other member of the file. A file that cannot be read as settings is left alone. Throws
// std::runtime_error (with the reason) when the name cannot be kept.
void save_ssh_username(const std::string& username,
                       const std::filesystem::path& file = kSettingsFile);

// The user's own OpenSSH known-hosts file (~/.ssh/known_hosts); only ever read.
std::filesystem::path user_known_hosts_file();
// The command-line tool's per-user store of device host keys:
// $XDG_CONFIG_HOME/orvo/known_hosts, or ~/.config/orvo/known_hosts. Empty when
// neither variable names a folder.
std::filesystem::path per_user_store_file();

enum class FailureKind {
  none,
  connection,     // TCP connection, greeting, key exchange, or a dropped session
  host_key,       // the device's key differs from the one recorded
  login_refused,  // the device refused the user name and password
  cancelled,      // the login dialog was cancelled
  command,        // the command could not be run or read, or never ended
  refused,        // the device's shell ran the command and reported that it failed
};

class SshError : public std::runtime_error {
 public:
  SshError(FailureKind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
  FailureKind kind() const { return kind_; }

 private:
  FailureKind kind_;
};

struct SshTimeouts {
  std::chrono::milliseconds connect{10'000};    // TCP connection
  std::chrono::milliseconds greeting{120'000};  // server greeting, key exchange, login
  std::chrono::milliseconds command{60'000};    // a command that never ends
};

// Where and how to reach a device's shell. The defaults are what the tool uses; tests
// shorten the time-outs and point the files into a temporary folder.
struct SshConfig {
  std::optional<int> port;  // unset: the port of the login settings
  std::filesystem::path settings_file = kSettingsFile;
  std::filesystem::path known_hosts_file = kKnownHostsFile;  // the tool's own store
  std::optional<std::filesystem::path> user_known_hosts;     // unset: ~/.ssh/known_hosts
  // A second store of the tool's own, consulted beside `known_hosts_file` and recorded
  // in the same way (the command-line tool's per-user store). Unset: none.
  std::optional<std::filesystem::path> second_store;
  // A limit on a whole shell action (every attempt, connection, login and command
  // together), not counting the time the login callback takes. Unset: none; the
  // action's own waits apply alone.
  std::optional<std::chrono::milliseconds> overall_limit;
  SshTimeouts timeouts;
  // The wait for the greeting of the reboot command, which has none of its own.
  std::chrono::milliseconds reboot_greeting{10'000};
  // How long the reboot command's session stays open for the device to read it.
  std::chrono::milliseconds reboot_read_wait{5'000};
};

// Which known-hosts files a connection consults before its login.
enum class HostKeyFiles {
  tool_store,          // the tool's own store only
  user_then_tool_store // the user's file (read only), then the tool's store
};

// What a command left: its output, and the exit status the device reported for it
// (-1 when it reported none, as for a command ended by a signal).
struct CommandOutput {
  std::string text;
  int exit_status = -1;
};

// What a started command left when `SshSession::start` stopped watching it.
struct CommandStart {
  std::string output;              // what it printed (the first 16 KiB), line ends as sent
  std::optional<int> exit_status;  // the exit status the device reported, if it did
  bool exit_signal = false;        // the device reported the command ended by a signal
  bool output_ended = false;       // the device ended the command's output in order
  bool connection_lost = false;    // the connection was gone when the watch ended
  bool still_running = false;      // the watch ended with the command still running
};

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// One SSH session to one device. Not thread-safe; used by one worker at a time.
class SshSession {
 public:
  SshSession();
  ~SshSession();
  SshSession(const SshSession&) = delete;
  SshSession& operator=(const SshSession&) = delete;

  // Connects, checks the host key (recording a first-seen host in the tool's store),
  // then asks `login` for the user name and password and logs in. Throws SshError.
  void open(const std::string& ip, int port, HostKeyFiles files, const SshConfig& config,
            std::chrono::milliseconds greeting, const LoginCallback& login);
  // Runs one command with a pseudo-terminal and returns its output (standard output
  // and standard error as they arrive), with the carriage returns the terminal adds
  // before line ends removed, and its exit status. Throws SshError.
  CommandOutput run(const std::string& command, std::chrono::milliseconds timeout);
  // Starts one command with a pseudo-terminal and keeps its channel open until the
  // device reports how it ended (exit status or signal), ends its output, or drops
  // the session, for at most `read_wait`; then closes the channel and says what was
  // seen. A shell that sees the channel closed before it has read a command does not
  // run it. Throws SshError when the command cannot be started.
  CommandStart start(const std::string& command, std::chrono::milliseconds read_wait);
  // Every later wait of this session ends at `deadline` at the latest.
  void set_deadline(Deadline deadline);
  // The deadline, moved on by the time the login callback took.
  Deadline deadline() const;
  void close();

 private:
  struct Impl;
  Impl* impl_;
};

// Removes the carriage return the pseudo-terminal puts before each line end.
std::string strip_terminal_line_ends(const std::string& text);

// The outcome of a read: the text to show, and why it failed, if it did. The caller
// forgets the password when `failure` is login_refused. When the command ran
// (`failure` none), `exit_status` is its exit status: a command that failed on the
// device (tail on a missing file) leaves its complaint as the text and a status other
// than 0.
struct SshReadResult {
  std::string text;
  std::string source_file;  // the file the text was read from, when it was read
  FailureKind failure = FailureKind::none;
  int exit_status = 0;
  std::string detail;  // on failure: the failure's own text (the last one, of several)
};

inline const std::string kHcaLogPath = "/var/lib/morvek/log/live/host_comms_adapter.log";

// The last `lines` lines of the control-service log, up to five attempts.
SshReadResult read_hca_log(const std::string& ip, const LoginCallback& login, int lines = 10000,
                           const SshConfig& config = {});
// The last `lines` lines of the first build-information file that exists.
SshReadResult read_fw_ver(const std::string& ip, const LoginCallback& login, int lines = 6,
                          const SshConfig& config = {});

}  // namespace ssh_access

namespace orvo_module {

// Sends "reboot" to the device's shell and closes the session once the device has
// reported the command's end or dropped the session, at most `reboot_read_wait` later.
// Throws ssh_access::SshError when the connection, the host-key check or the login
// fails, and (kind `refused`, with the shell's output and exit status) when the shell
// reports that the command failed: an exit status other than 0, or output ended in
// order without an exit status while the connection stays up. A session that the
// device drops without an exit status, as a reboot does, is the command sent.
void reboot(const std::string& ip, const ssh_access::LoginCallback& login,
            const ssh_access::SshConfig& config = {});

}  // namespace orvo_module
