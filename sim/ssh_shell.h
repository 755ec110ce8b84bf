#pragma once
// The SSH shell of a simulated Morvek device: password login, one command per
// channel (exec or shell request, with or without a pseudo-terminal; several channels
// one after another in a session), over a small
// simulated file system. Understands `tail -<N> <path>` and `reboot`.
//
// Like a real device's shell, it reads a command a moment after the client sent it
// (`read_delay`): a client that hangs up (closes the channel or the session) before
// then has its command discarded, not run. A shell request with a pseudo-terminal
// echoes the command line when it reads it.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace morvek_sim {

// What the shell does with "reboot".
enum class RebootBehaviour {
  goes_down,   // runs it: the device goes down; exit status 0
  refused,     // "Call to Reboot failed: Interactive authentication required." on
               // standard error, exit status 1; the device stays up
  not_found,   // "-sh: reboot: not found" on standard error, exit status 127
  no_status,   // the refusal of `refused`, then the channel ends with no exit status
  cut,         // the device goes down and the connection drops at once, with no
               // exit status, as a real reboot cuts it
};

// Parses "goes-down", "refused", "not-found", "no-status" or "cut".
std::optional<RebootBehaviour> parse_reboot_behaviour(const std::string& text);

struct SshShellOptions {
  std::string address = "127.0.0.1";  // listening address
  int port = 22;                       // 0: any free port (see SshShell::port)
  std::string username = "root";
  // The account's password. The simulator's documented demo password is
  // SshShell::kDemoPassword; an empty password refuses every login.
  std::string password;
  // The host key, generated on first start and kept in this file afterwards.
  std::filesystem::path host_key_file;
  // Path -> content. Unset: SshShell::default_files().
  std::optional<std::map<std::string, std::string>> files;
  // Called (on a connection thread) when the shell runs `reboot`.
  std::function<void()> on_reboot;
  RebootBehaviour reboot = RebootBehaviour::goes_down;
  // How long after its arrival a command is read (and then run).
  std::chrono::milliseconds read_delay{200};
};

class SshShell {
 public:
  // The simulator's demo password, documented in its help text.
  static constexpr const char* kDemoPassword = "morvek";
  static const std::string kLogPath;    // the control-service log
  static const std::string kBuildPath;  // the build-information file

  // A control-service log of 20000 lines and one build-information file.
  static std::map<std::string, std::string> default_files();

  explicit SshShell(SshShellOptions options);
  ~SshShell();
  SshShell(const SshShell&) = delete;
  SshShell& operator=(const SshShell&) = delete;

  // Loads or generates the host key and starts listening. Throws std::runtime_error.
  void start();
  // Stops listening, ends every session and waits for their threads.
  void stop();
  int port() const { return port_.load(); }

  // The simulated file system.
  void set_file(const std::string& path, std::string content);
  void remove_file(const std::string& path);

  // Fault seams: the next `count` connections are dropped before the key exchange;
  // the next `count` password logins are refused even with the right password.
  void fail_next_connections(int count) { fail_connections_.store(count); }
  void fail_next_logins(int count) { fail_logins_.store(count); }

  // What happened, in order: "connection", "password received for <user>",
  // "login accepted", "login refused", "command: <command>" (read and run),
  // "command discarded: <command>" (the client left first), ... Passwords never.
  std::vector<std::string> events() const;
  int passwords_received() const { return passwords_received_.load(); }
  int commands_run() const { return commands_run_.load(); }

  // Shell behaviour, also for unit tests: output text and exit status of a command.
  struct Result {
    std::string out;
    std::string err;
    int status = 0;
    bool report_status = true;  // false: the channel ends with no exit status
    bool cut = false;           // the connection drops without a word after the command
  };
  Result execute(const std::string& command);

 private:
  struct Connection;
  void listen_loop();
  void serve(Connection& connection);
  void run_command(Connection& connection, void* event);
  void record(std::string event);
  void reap(bool all);

  SshShellOptions options_;
  std::atomic<int> port_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<int> fail_connections_{0};
  std::atomic<int> fail_logins_{0};
  std::atomic<int> passwords_received_{0};
  std::atomic<int> commands_run_{0};

  mutable std::mutex mutex_;  // files_ and events_
  std::map<std::string, std::string> files_;
  std::vector<std::string> events_;

  void* bind_ = nullptr;  // ssh_bind
  std::thread listener_;
  std::mutex connections_mutex_;
  std::vector<std::unique_ptr<Connection>> connections_;
};

}  // namespace morvek_sim
