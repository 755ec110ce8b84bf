/*
 * Gives password-only SSH access to devices through libssh: login settings kept in a small JSON
 * file, an SshSession that connects, checks the host key and logs in, then runs commands under
 * time limits, and the actions built on that session. A session must be opened before run or
 * start, and any deadline set before open bounds every wait after it, except the time the login
 * callback spends asking. Host keys are checked against the user's known-hosts file and the tool's
 * own stores, and a key not yet known is appended to those stores. The actions read the
 * control-service log with retries, read the firmware build details, and reboot a device, judging
 * from what the shell sends back whether it is going down.
 */
#include "client/ssh_access.h"

#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "api/tcp_connect.h"
#include "base/diag_log.h"

namespace ssh_access {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------
// Login settings

SshSettings load_ssh_settings(const fs::path& file) {
  SshSettings settings;
  std::ifstream in(file, std::ios::binary);
  // A missing or unreadable file is not an error: the defaults come back and nothing is logged.
  if (!in) return settings;
  std::stringstream text;
  text << in.rdbuf();
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text.str());
  } catch (const std::exception&) {
    diag::error("SSH settings file " + file.string() + " is not JSON; using the defaults");
    return settings;
  }
  if (!doc.is_object()) {
    diag::error("SSH settings file " + file.string() + " holds no settings; using the defaults");
    return settings;
  }
  // A key that is absent keeps its default without a message; only a key that is present with a
  // wrong value is logged.
  if (auto it = doc.find("ssh_username"); it != doc.end()) {
    if (it->is_string() && !it->get<std::string>().empty())
      settings.ssh_username = it->get<std::string>();
    else
      diag::error("SSH settings: ssh_username is not a user name; using \"root\"");
  }
  if (auto it = doc.find("ssh_port"); it != doc.end()) {
    // The range is checked on the 64-bit value before get<int>, so a number such as 70000 or 2^40
    // is refused rather than wrapped into the int; either way the port stays at its default.
    if (it->is_number_integer() && it->get<long long>() >= 1 && it->get<long long>() <= 65535)
      settings.ssh_port = it->get<int>();
    else
      diag::error("SSH settings: ssh_port is not a port number; using 22");
  }
  return settings;
}

namespace {

// Writes `text` to `file` whole: a temporary file beside it, then a rename. On failure
// the temporary file is removed and `file` keeps what it held; throws runtime_error.
void write_whole(const fs::path& file, const std::string& text) {
  // For "ssh.json" the temporary file is "ssh.json.tmp", in the same directory, so the rename
  // stays on one file system.
  fs::path tmp = file;
  tmp += ".tmp";
  std::error_code ignored;
  try {
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << text;
      out.flush();
      if (!out) throw std::runtime_error("Cannot write " + tmp.string());
    }
    // On POSIX the rename replaces `file` in one step, so a reader sees either the old content or
    // the new, never a part-written file.
    fs::rename(tmp, file);
  } catch (const fs::filesystem_error& e) {
    // A directory that happens to have the temporary file's name is not removed.
    if (!fs::is_directory(tmp, ignored)) fs::remove(tmp, ignored);
    throw std::runtime_error("Cannot write " + file.string() + ": " + e.code().message());
  } catch (...) {
    if (!fs::is_directory(tmp, ignored)) fs::remove(tmp, ignored);
    throw;
  }
}

}  // namespace

void save_ssh_settings(const SshSettings& settings, const fs::path& file) {
  // Only these two keys are written, in this order, so any other key the file held is dropped;
  // save_ssh_username is the call that keeps them.
  nlohmann::ordered_json doc;
  doc["ssh_username"] = settings.ssh_username;
  doc["ssh_port"] = settings.ssh_port;
  write_whole(file, doc.dump() + "\n");
}

void save_ssh_username(const std::string& username, const fs::path& file) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  std::error_code ec;
  // A file that does not exist yet starts from an empty object; one that exists but cannot be
  // parsed, or is not an object, throws before anything is written, so its content survives.
  if (fs::exists(file, ec)) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string content = text.str();
    try {
      // An empty file holds no settings yet.
      if (content.find_first_not_of(" \t\r\n") != std::string::npos) doc = nlohmann::ordered_json::parse(content);
    } catch (const std::exception&) {
      throw std::runtime_error(file.string() + " is not JSON; it was left as it is");
    }
    if (!doc.is_object()) throw std::runtime_error(file.string() + " holds no settings; it was left as it is");
  }
  // An unchanged name writes nothing, which leaves the file's bytes and modification time as they
  // were.
  if (doc.contains("ssh_username") && doc["ssh_username"] == username) return;
  doc["ssh_username"] = username;
  // The user name is typed text: bytes that are not UTF-8 are written as U+FFFD.
  write_whole(file, doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
}

fs::path user_known_hosts_file() {
  const char* home = std::getenv("HOME");
  // An empty path means "no user file"; standing_in answers UNKNOWN for it, so the host is then
  // judged by the tool's stores alone.
  if (!home || !*home) return {};
  return fs::path(home) / ".ssh" / "known_hosts";
}

fs::path per_user_store_file() {
  // XDG_CONFIG_HOME wins over HOME; an unset or empty variable counts as absent, and with neither
  // set the path is empty.
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config && *config) return fs::path(config) / "orvo" / "known_hosts";
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home) / ".config" / "orvo" / "known_hosts";
  return {};
}

std::string strip_terminal_line_ends(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a CR directly followed by LF is dropped: "a\r\nb\r" becomes "a\nb\r". A pty turns each
    // LF the remote program writes into CR LF, and this undoes it.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

// ---------------------------------------------------------------------------------
// Session

namespace {

// Checks and records of the tool's store happen one at a time, so that two reads of
// the same new host do not both append it.
std::mutex& store_mutex() {
  // A function-local static, so it is created on first use and shared by every session in the
  // process.
  static std::mutex m;
  return m;
}

std::string endpoint(const std::string& ip, int port) { return ip + ":" + std::to_string(port); }

// What is left of `limit` before `deadline`, never below zero.
std::chrono::milliseconds within(std::chrono::milliseconds limit, const Deadline& deadline) {
  // Without a deadline the limit stands as given.
  if (!deadline) return limit;
  // Rounded up, so a deadline 0.4 ms away still leaves 1 ms. With a limit of 5000 ms and 1200 ms
  // to the deadline the result is 1200 ms; once the deadline has passed it is 0.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  return std::clamp(left, std::chrono::milliseconds(0), limit);
}

bool passed(const Deadline& deadline) { return deadline && Clock::now() >= *deadline; }

std::string seconds_text(std::chrono::milliseconds ms) {
  // 3000 ms gives "3 s" and 2500 ms gives "2.5 s".
  if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000) + " s";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms.count()) / 1000.0);
  return text;
}

void wipe(std::string& secret) {
  // clear() keeps the buffer, so the bytes are zeroed first and the password does not stay in
  // memory after use.
  std::fill(secret.begin(), secret.end(), '\0');
  secret.clear();
}

// A TCP connection within `timeout`; returns the connected socket (blocking mode).
int connect_within(const std::string& ip, int port, std::chrono::milliseconds timeout) {
  // The connect gets an absolute time point, so `timeout` covers name lookup and connection
  // together.
  orvo_module::TcpConnectResult c = orvo_module::tcp_connect(ip, std::to_string(port), Clock::now() + timeout);
  if (c.fd < 0) throw SshError(FailureKind::connection, "Unable to connect to " + endpoint(ip, port) + ": " + c.reason);
  ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) & ~O_NONBLOCK);
  // O_NONBLOCK is cleared whatever mode the connect left the socket in, because libssh's blocking
  // calls and their SSH_OPTIONS_TIMEOUT limits then govern every wait on it.
  return c.fd;
}

}  // namespace

// Holds one connection: the socket the code opened itself, the libssh session riding on it, and
// the two limits that bound its waits. Callers raise the wait limit for a single call and then put
// it back to `greeting` trimmed by `deadline`.
struct SshSession::Impl {
  ssh_session session = nullptr;
  int fd = -1;
  std::string where;
  std::chrono::milliseconds greeting{0};  // the session's own wait limit
  Deadline deadline;                      // no wait goes beyond it

  // The limit of libssh's blocking waits on this session.
  void set_wait_limit(std::chrono::milliseconds limit) {
    // libssh takes a limit of zero as its own default of 10 s.
    limit = std::max(limit, std::chrono::milliseconds(1));
    // The limit is split into whole seconds and the rest in microseconds: 2500 ms becomes 2 s and
    // 500000 µs.
    long secs = static_cast<long>(limit.count() / 1000);
    long usecs = static_cast<long>((limit.count() % 1000) * 1000);
    ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &secs);
    ssh_options_set(session, SSH_OPTIONS_TIMEOUT_USEC, &usecs);
  }

  std::string error_text() const {
    // libssh keeps the last error on the session; an empty text is replaced so that a message
    // never ends in nothing.
    const char* e = session ? ssh_get_error(session) : nullptr;
    return e && *e ? e : "unknown SSH failure";
  }

  // The host's standing in one known-hosts file alone.
  ssh_known_hosts_e standing_in(const fs::path& file) {
    // A missing store is UNKNOWN rather than an error, so the first host seen creates the store
    // through record_in.
    if (file.empty() || !fs::exists(file)) return SSH_KNOWN_HOSTS_UNKNOWN;
    // The same file in both places, so that no other file can change the answer.
    ssh_options_set(session, SSH_OPTIONS_KNOWNHOSTS, file.c_str());
    ssh_options_set(session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, file.c_str());
    return ssh_session_is_known_server(session);
  }

  static std::string shown_path(const fs::path& file) {
    std::error_code ec;
    fs::path absolute = fs::absolute(file, ec);
    return (ec ? file : absolute).string();
  }

  // OK, UNKNOWN and NOT_FOUND let the check go on; CHANGED and OTHER are a recorded key that
  // differs (or a key of another type), and ERROR or any other answer is refused as well. The
  // refusal comes before login, so no password has been sent.
  void refuse_if_changed(ssh_known_hosts_e standing, const fs::path& file) {
    switch (standing) {
      case SSH_KNOWN_HOSTS_OK:
      case SSH_KNOWN_HOSTS_UNKNOWN:
      case SSH_KNOWN_HOSTS_NOT_FOUND:
        return;
      case SSH_KNOWN_HOSTS_CHANGED:
      case SSH_KNOWN_HOSTS_OTHER:
        diag::error("SSH host key of " + where + " differs from the one in " + shown_path(file) +
                    "; connection refused");
        throw SshError(FailureKind::host_key,
                       "Host key verification failed: the SSH host key of " + where +
                           " has changed; it differs from the key recorded for it in " +
                           shown_path(file) +
                           ". Nothing was sent. If the device was replaced or its key renewed, "
                           "remove its line from that file.");
      case SSH_KNOWN_HOSTS_ERROR:
      default:
        throw SshError(FailureKind::host_key,
                       "Host key verification failed for " + where + ": " + error_text());
    }
  }

  // Appends the host's key to `store`.
  void record_in(const fs::path& store) {
    // libssh allocates the line; it is copied and freed at once so that a throw further on cannot
    // leak it.
    char* line = nullptr;
    if (ssh_session_export_known_hosts_entry(session, &line) != SSH_OK || !line)
      throw SshError(FailureKind::host_key, "Cannot read the host key of " + where);
    std::string entry = line;
    ssh_string_free_char(line);
    // Each entry must end in a newline or the next host appended would join its line.
    if (entry.empty() || entry.back() != '\n') entry += '\n';
    std::error_code ec;
    // A failure to create the directory is not reported here; the open that follows fails instead
    // and throws the message below.
    if (store.has_parent_path()) fs::create_directories(store.parent_path(), ec);
    std::ofstream out(store, std::ios::binary | std::ios::app);
    out << entry;
    out.flush();
    if (!out)
      throw SshError(FailureKind::host_key, "Cannot record the host key of " + where + " in " +
                                                shown_path(store));
    diag::info("SSH host key of " + where + " recorded in " + shown_path(store));
  }

  // With user_then_tool_store the user's file is read first and only can refuse or vouch; it is
  // never written. Every tool store is then read and refused on a differing key. Case by case: the
  // user file vouches and no store knows the host, so nothing is recorded; the user file vouches
  // and one store knows it, so the other store records it; nothing vouches, so the host is new and
  // each store records it (first use is trusted).
  void check_host_key(HostKeyFiles files, const SshConfig& config) {
    bool trusted = false;
    if (files == HostKeyFiles::user_then_tool_store) {
      fs::path user = config.user_known_hosts ? *config.user_known_hosts : user_known_hosts_file();
      ssh_known_hosts_e standing = standing_in(user);
      refuse_if_changed(standing, user);
      trusted = standing == SSH_KNOWN_HOSTS_OK;
    }
    // The tool's stores: a key that differs from either is refused; a store that does
    // not know the host yet records it, unless the user's own file vouched for it.
    std::vector<fs::path> stores{config.known_hosts_file};
    if (config.second_store && !config.second_store->empty()) stores.push_back(*config.second_store);
    // The lock is held from the first store read through the appends, so two sessions meeting the
    // same new host cannot both append it; the user's file is read outside the lock.
    std::lock_guard lock(store_mutex());
    std::vector<fs::path> unknown_in;
    for (const fs::path& store : stores) {
      ssh_known_hosts_e standing = standing_in(store);
      refuse_if_changed(standing, store);
      if (standing == SSH_KNOWN_HOSTS_OK)
        trusted = true;
      else
        unknown_in.push_back(store);
    }
    // A host the user's file vouches for is not copied into stores that all lack it.
    if (trusted && files == HostKeyFiles::user_then_tool_store && unknown_in.size() == stores.size()) return;
    if (!trusted) diag::info("SSH host " + where + " seen for the first time");
    for (const fs::path& store : unknown_in) record_in(store);
  }

  // The socket is ours, but libssh closes it itself after some failures; close it
  // only while libssh still holds it open, never a number that may be reused.
  void close() {
    if (session) {
      // When libssh no longer reports our descriptor it has closed it, and the number may already
      // belong to another file, so it is forgotten before ssh_free.
      if (fd >= 0 && ssh_get_fd(session) != fd) fd = -1;
      ssh_disconnect(session);
      ssh_free(session);
      session = nullptr;
    }
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
  }

  ssh_channel open_channel_with_pty(const std::string& command) {
    if (!session) throw SshError(FailureKind::command, "No SSH session");
    ssh_channel channel = ssh_channel_new(session);
    if (!channel) throw SshError(FailureKind::command, error_text());
    // The three requests are made in order and the first failure stops the rest; the error text is
    // read before the channel is freed. The pty makes the remote shell run the command as it would
    // at a terminal.
    if (ssh_channel_open_session(channel) != SSH_OK ||
        ssh_channel_request_pty_size(channel, "xterm", 80, 24) != SSH_OK ||
        ssh_channel_request_exec(channel, command.c_str()) != SSH_OK) {
      std::string text = error_text();
      ssh_channel_free(channel);
      throw SshError(FailureKind::command, "Cannot run the command on " + where + ": " + text);
    }
    return channel;
  }
};

SshSession::SshSession() : impl_(new Impl) {}
SshSession::~SshSession() {
  impl_->close();
  delete impl_;
}

void SshSession::open(const std::string& ip, int port, HostKeyFiles files, const SshConfig& config,
                      std::chrono::milliseconds greeting, const LoginCallback& login) {
  // Opening again first closes any earlier connection, so one object holds at most one session.
  impl_->close();
  impl_->where = endpoint(ip, port);
  // The TCP connect is held to the connect timeout, shortened to what is left before the deadline.
  impl_->fd = connect_within(ip, port, within(config.timeouts.connect, impl_->deadline));

  impl_->session = ssh_new();
  if (!impl_->session) throw SshError(FailureKind::connection, "Cannot create an SSH session");
  ssh_session s = impl_->session;
  // Only what is set here counts: no user configuration file, no agent, no keys.
  int no = 0;
  unsigned int uport = static_cast<unsigned int>(port);
  // Each option is set before ssh_connect; with config processing, public-key, GSSAPI and
  // keyboard-interactive authentication all off, only the password login below is tried.
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s, SSH_OPTIONS_HOST, ip.c_str());
  ssh_options_set(s, SSH_OPTIONS_PORT, &uport);
  // libssh uses the connected socket given here instead of opening its own.
  ssh_options_set(s, SSH_OPTIONS_FD, &impl_->fd);
  impl_->greeting = greeting;
  impl_->set_wait_limit(within(greeting, impl_->deadline));
  ssh_options_set(s, SSH_OPTIONS_PUBKEY_AUTH, &no);
  ssh_options_set(s, SSH_OPTIONS_GSSAPI_AUTH, &no);
  ssh_options_set(s, SSH_OPTIONS_KBDINT_AUTH, &no);

  // ssh_connect does the key exchange, which the host-key check after it needs.
  if (ssh_connect(s) != SSH_OK) {
    std::string text = impl_->error_text();
    diag::error("SSH connection to " + impl_->where + " failed: " + text);
    throw SshError(FailureKind::connection, "SSH connection to " + impl_->where + " failed: " + text);
  }
  // The host key is checked before the login callback runs, so the user is not asked for a
  // password for a host that is refused.
  impl_->check_host_key(files, config);

  // The time the user takes to answer does not count against the session's deadline.
  const auto asked_at = Clock::now();
  // No callback is treated as a cancelled login.
  std::optional<SshLogin> credentials = login ? login() : std::nullopt;
  if (impl_->deadline) {
    *impl_->deadline += Clock::now() - asked_at;
    impl_->set_wait_limit(within(greeting, impl_->deadline));
  }
  if (!credentials) {
    diag::info("SSH login to " + impl_->where + " cancelled");
    throw SshError(FailureKind::cancelled, "Login cancelled");
  }
  // An empty user name from the callback takes the one in the settings file.
  std::string user = credentials->username.empty()
                         ? load_ssh_settings(config.settings_file).ssh_username
                         : credentials->username;
  ssh_options_set(s, SSH_OPTIONS_USER, user.c_str());
  int rc = ssh_userauth_password(s, nullptr, credentials->password.c_str());
  // The password is wiped whatever the outcome, before any branch can throw.
  wipe(credentials->password);
  if (rc == SSH_AUTH_SUCCESS) {
    diag::info("SSH login to " + impl_->where + " as " + user);
    return;
  }
  // Denied and partial (the password alone was not enough) are the device's refusal; any other
  // code is reported as a connection failure with libssh's text.
  if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) {
    diag::error("SSH login to " + impl_->where + " as " + user + " refused");
    throw SshError(FailureKind::login_refused,
                   "Authentication failed: the device refused the login as " + user);
  }
  std::string text = impl_->error_text();
  diag::error("SSH login to " + impl_->where + " failed: " + text);
  throw SshError(FailureKind::connection, "SSH login to " + impl_->where + " failed: " + text);
}

CommandOutput SshSession::run(const std::string& command, std::chrono::milliseconds timeout) {
  // A command never waits past the session's deadline: with 30 s asked and 10 s left, it gets 10
  // s.
  timeout = within(timeout, impl_->deadline);
  ssh_channel channel = impl_->open_channel_with_pty(command);
  auto deadline = Clock::now() + timeout;
  std::string output;
  char buffer[32768];
  auto fail = [&](FailureKind kind, const std::string& text) {
    ssh_channel_close(channel);
    ssh_channel_free(channel);
    diag::error("SSH command on " + impl_->where + ": " + text);
    throw SshError(kind, text);
  };
  for (;;) {
    // The message counts whole seconds: a timeout of 2500 ms reads "2 seconds".
    if (Clock::now() >= deadline)
      fail(FailureKind::command, "The command did not end within " +
                                     std::to_string(timeout.count() / 1000) + " seconds");
    // Waits up to 200 ms for standard output, so the deadline is checked at least that often.
    int n = ssh_channel_read_timeout(channel, buffer, sizeof buffer, 0, 200);
    if (n == SSH_ERROR) fail(FailureKind::command, "Reading the output failed: " + impl_->error_text());
    if (n > 0) {
      output.append(buffer, static_cast<size_t>(n));
      continue;
    }
    // Standard error is read without waiting; its bytes are appended to the same text as standard
    // output.
    int e = ssh_channel_read_nonblocking(channel, buffer, sizeof buffer, 1);
    if (e == SSH_ERROR) fail(FailureKind::command, "Reading the output failed: " + impl_->error_text());
    if (e > 0) {
      output.append(buffer, static_cast<size_t>(e));
      continue;
    }
    // The loop ends only when both streams gave nothing in this pass and the device has ended the
    // output or closed the channel.
    if (ssh_channel_is_eof(channel) || ssh_channel_is_closed(channel)) break;
  }
  // The exit status comes with the end of the output or just after it; the wait for it
  // is held to what is left of the command's time (a second at least).
  impl_->set_wait_limit(std::max(std::chrono::milliseconds(1000),
                                 std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now())));
  // The exit status is read under the limit set just above, and the session's usual limit is
  // restored straight after it.
  const int exit_status = ssh_channel_get_exit_status(channel);
  impl_->set_wait_limit(within(impl_->greeting, impl_->deadline));
  ssh_channel_send_eof(channel);
  ssh_channel_close(channel);
  ssh_channel_free(channel);
  // The exit status is whatever ssh_channel_get_exit_status returned, which may mean that none
  // came.
  return {strip_terminal_line_ends(output), exit_status};
}

namespace {

// What the device reports about a started command's end.
struct ExitWatch {
  // Filled by the libssh callbacks while start reads the channel; the callbacks hold a pointer to
  // it, so it must outlive their registration.
  std::optional<int> status;
  bool signal = false;

  static void on_status(ssh_session, ssh_channel, int status, void* userdata) {
    static_cast<ExitWatch*>(userdata)->status = status;
  }
  static void on_signal(ssh_session, ssh_channel, const char*, int, const char*, const char*, void* userdata) {
    static_cast<ExitWatch*>(userdata)->signal = true;
  }
};

// start keeps at most 16384 bytes of output; the rest is read and dropped so the channel keeps
// flowing.
constexpr size_t kStartOutputLimit = 16 * 1024;

}  // namespace

// Unlike run, start does not wait for the command to end: it reads for up to `read_wait` and then
// reports what it saw, for commands such as reboot whose end may be the connection going away.
CommandStart SshSession::start(const std::string& command, std::chrono::milliseconds read_wait) {
  read_wait = within(read_wait, impl_->deadline);
  ssh_channel channel = impl_->open_channel_with_pty(command);
  ExitWatch watch;
  // Zero-initialised and then ssh_callbacks_init, which sets the size field libssh checks before
  // it calls any of them.
  ssh_channel_callbacks_struct callbacks{};
  ssh_callbacks_init(&callbacks);
  callbacks.userdata = &watch;
  callbacks.channel_exit_status_function = ExitWatch::on_status;
  callbacks.channel_exit_signal_function = ExitWatch::on_signal;
  ssh_set_channel_callbacks(channel, &callbacks);

  CommandStart seen;
  // With 16000 bytes kept and 1000 arriving, only 384 are appended; once the limit is reached
  // every further chunk is dropped.
  auto keep = [&](const char* data, int n) {
    if (n <= 0 || seen.output.size() >= kStartOutputLimit) return;
    seen.output.append(data, std::min(static_cast<size_t>(n), kStartOutputLimit - seen.output.size()));
  };
  const auto deadline = Clock::now() + read_wait;
  char buffer[4096];
  for (;;) {
    // When `read_wait` runs out the command is reported as still running; that is not a failure.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      seen.still_running = true;
      break;
    }
    // Each wait is at most 200 ms, and shorter when less remains.
    int n = ssh_channel_read_timeout(channel, buffer, sizeof buffer, 0, static_cast<int>(std::min<long long>(left, 200)));
    if (n == SSH_ERROR) break;
    if (n > 0) {
      keep(buffer, n);
      continue;
    }
    int e = ssh_channel_read_nonblocking(channel, buffer, sizeof buffer, 1);
    if (e == SSH_ERROR) break;
    if (e > 0) {
      keep(buffer, e);
      continue;
    }
    // A status, a signal or a dropped connection ends the reading.
    if (watch.status || watch.signal || !ssh_is_connected(impl_->session)) {
      // The exit status can come in the same read as the last output: take what is
      // buffered of both streams before the status decides.
      for (int is_stderr = 0; is_stderr < 2; ++is_stderr) {
        int d;
        while ((d = ssh_channel_read_nonblocking(channel, buffer, sizeof buffer, is_stderr)) > 0) keep(buffer, d);
      }
      break;
    }
    if (ssh_channel_is_eof(channel)) {
      // The output has ended; the exit status follows it at once, or the channel
      // closes without one. Wait for either (a second at most) without reading.
      seen.output_ended = true;
      const auto grace = std::min<std::chrono::milliseconds>(
          std::chrono::milliseconds(1000), std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
      // With no time left the status is not waited for at all.
      if (grace.count() > 0) {
        impl_->set_wait_limit(grace);
        // The return value is not used: the wait only lets libssh handle the incoming exit-status
        // message, and the callback records it in `watch`.
        ssh_channel_get_exit_status(channel);
        impl_->set_wait_limit(within(impl_->greeting, impl_->deadline));
      }
      break;
    }
    if (ssh_channel_is_closed(channel)) break;
  }
  seen.exit_status = watch.status;
  seen.exit_signal = watch.signal;
  // Read after the loop, since the device may drop the connection while or just after the last
  // output arrives.
  seen.connection_lost = !ssh_is_connected(impl_->session);
  // A channel the device closed while the connection stays up has ended as well, even
  // without an end-of-output message first.
  if (!seen.connection_lost && ssh_channel_is_closed(channel)) seen.output_ended = true;
  // The callbacks are removed before the channel is freed and before `watch` and `callbacks` go
  // out of scope.
  ssh_remove_channel_callbacks(channel, &callbacks);
  ssh_channel_close(channel);
  ssh_channel_free(channel);
  return seen;
}

void SshSession::set_deadline(Deadline deadline) { impl_->deadline = deadline; }
Deadline SshSession::deadline() const { return impl_->deadline; }

void SshSession::close() { impl_->close(); }

// ---------------------------------------------------------------------------------
// The shell actions

namespace {

// A port in the configuration overrides the settings file; otherwise the file is read on each
// call.
int port_of(const SshConfig& config) {
  return config.port ? *config.port : load_ssh_settings(config.settings_file).ssh_port;
}

// For example tail_command(50, "/var/log/x") gives "tail -50 /var/log/x".
std::string tail_command(int lines, const std::string& path) {
  return "tail -" + std::to_string(lines) + " " + path;
}

}  // namespace

namespace {

// The overall limit starts counting when the action begins; without one the action has no
// deadline.
Deadline deadline_of(const SshConfig& config) {
  if (!config.overall_limit) return std::nullopt;
  return Clock::now() + *config.overall_limit;
}

// The failure's text, or, when the action's overall limit ran out, that.
std::string failure_text(const std::string& what, const std::string& ip, int port, const SshConfig& config,
                         const Deadline& deadline) {
  if (!passed(deadline)) return what;
  return "No answer from " + endpoint(ip, port) + " within the limit of " + seconds_text(*config.overall_limit) +
         " (" + what + ")";
}

}  // namespace

// Tries up to five times, each with a new session, and every attempt shares one deadline. A
// cancelled login ends the tries at once; a passed deadline ends them with a connection failure.
SshReadResult read_hca_log(const std::string& ip, const LoginCallback& login, int lines,
                           const SshConfig& config) {
  const int port = port_of(config);
  const std::string command = tail_command(lines, kHcaLogPath);
  Deadline deadline = deadline_of(config);
  SshReadResult result;
  std::string last_failure;
  // On success the loop returns; falling out of it means every attempt failed, and the last
  // failure's text is reported.
  for (int attempt = 1; attempt <= 5; ++attempt) {
    SshSession session;
    session.set_deadline(deadline);
    try {
      session.open(ip, port, HostKeyFiles::tool_store, config, config.timeouts.greeting, login);
      CommandOutput output = session.run(command, config.timeouts.command);
      result.text = std::move(output.text);
      result.exit_status = output.exit_status;
      result.source_file = kHcaLogPath;
      result.failure = FailureKind::none;
      diag::info("Control-service log of " + ip + " read (" + std::to_string(result.text.size()) +
                 " bytes)");
      return result;
    } catch (const SshError& e) {
      last_failure = e.what();
      result.failure = e.kind();
      diag::error("Log read attempt " + std::to_string(attempt) + " on " + ip + " failed: " +
                  last_failure);
      // A cancelled login is not retried, so the user is asked only once.
      if (e.kind() == FailureKind::cancelled) break;
    } catch (const std::exception& e) {
      last_failure = e.what();
      result.failure = FailureKind::connection;
      diag::error("Log read attempt " + std::to_string(attempt) + " on " + ip + " failed: " +
                  last_failure);
    }
    // The login callback may have moved the deadline; the session keeps the latest.
    deadline = session.deadline();
    // The deadline is checked after each failed attempt, so an attempt already under way is never
    // cut short by this check.
    if (passed(deadline)) {
      last_failure = failure_text(last_failure, ip, port, config, deadline);
      result.failure = FailureKind::connection;
      break;
    }
  }
  result.detail = last_failure;
  // The display text carries the failure text, which is also kept alone in `detail`.
  result.text = "SSH Connection error: \n" + last_failure;
  return result;
}

// One session serves every try: the build files are read in order, and the first whose output
// lacks "cannot open" is the answer. This action also accepts hosts the user's own known-hosts
// file vouches for.
SshReadResult read_fw_ver(const std::string& ip, const LoginCallback& login, int lines,
                          const SshConfig& config) {
  static const char* const kBuildFiles[] = {"/etc/morvek_build", "/etc/morvek-build",
                                            "/etc/build-details"};
  const int port = port_of(config);
  Deadline deadline = deadline_of(config);
  SshReadResult result;
  SshSession session;
  session.set_deadline(deadline);
  try {
    session.open(ip, port, HostKeyFiles::user_then_tool_store, config, config.timeouts.greeting, login);
    for (const char* file : kBuildFiles) {
      CommandOutput output = session.run(tail_command(lines, file), config.timeouts.command);
      result.text = std::move(output.text);
      result.exit_status = output.exit_status;
      // Through the pty, tail's error message arrives in the output text, so the file's absence is
      // judged from the text rather than from the exit status.
      if (result.text.find("cannot open") == std::string::npos) {
        result.source_file = file;
        return result;
      }
    }
    // No listed file could be read: this is reported as text, not as a failure.
    result.text = "No firmware info available";
    return result;
  } catch (const SshError& e) {
    result.failure = e.kind();
    result.detail = e.what();
  } catch (const std::exception& e) {
    result.failure = FailureKind::connection;
    result.detail = e.what();
  }
  // The deadline is read back from the session because the login callback may have moved it.
  deadline = session.deadline();
  if (passed(deadline)) {
    result.detail = failure_text(result.detail, ip, port, config, deadline);
    result.failure = FailureKind::connection;
  }
  diag::error("Firmware read on " + ip + " failed: " + result.detail);
  result.text = "SSH connection failed, please try again";
  return result;
}

}  // namespace ssh_access

namespace orvo_module {

namespace {

bool blank(const std::string& text) { return text.find_first_not_of(" \t\r\n") == std::string::npos; }

// Trailing whitespace and leading line ends are removed; leading spaces and tabs stay: "\r\n  ok
// \n" becomes "  ok".
std::string trimmed(const std::string& text) {
  size_t end = text.find_last_not_of(" \t\r\n");
  size_t start = text.find_first_not_of("\r\n");
  return end == std::string::npos ? std::string() : text.substr(start, end + 1 - start);
}

}  // namespace

// Sends "reboot" and judges from what the shell sent back whether the device is going down.
// Success is assumed unless the shell reports a failure; refusals throw SshError with
// FailureKind::refused.
void reboot(const std::string& ip, const ssh_access::LoginCallback& login,
            const ssh_access::SshConfig& config) {
  using namespace ssh_access;
  const int port = port_of(config);
  SshSession session;
  session.set_deadline(deadline_of(config));
  CommandStart seen;
  try {
    // The reboot has its own greeting limit, and start is used because a rebooting device may drop
    // the connection before any exit status is sent.
    session.open(ip, port, HostKeyFiles::user_then_tool_store, config, config.reboot_greeting, login);
    seen = session.start("reboot", config.reboot_read_wait);
  } catch (const SshError& e) {
    // A failure before the deadline passes is rethrown unchanged; after it, the text names the
    // overall limit.
    if (!passed(session.deadline())) throw;
    throw SshError(e.kind(), failure_text(e.what(), ip, port, config, session.deadline()));
  }
  // The session is closed before the result is judged; the judging needs only `seen`.
  session.close();
  const std::string output = trimmed(strip_terminal_line_ends(seen.output));
  // The shell said the command failed, or ended its output without a status while the
  // device stayed reachable: it is not going down.
  std::string refusal;
  // A non-zero status is a refusal: status 1 gives "exit status 1". Status 0, a signal, a lost
  // connection, a command still running, or output that ended silently without a status are all
  // taken as the device going down.
  if (seen.exit_status && *seen.exit_status != 0) {
    refusal = "exit status " + std::to_string(*seen.exit_status);
  } else if (!seen.exit_status && !seen.exit_signal && seen.output_ended && !seen.connection_lost &&
             !blank(output)) {
    refusal = "no exit status; the connection stayed open";
  }
  // The refusal carries the shell's output, or says there was none.
  if (!refusal.empty()) {
    std::string text = "The device did not reboot: its shell answered \"reboot\" with " + refusal;
    text += output.empty() ? std::string(" and no output") : ":\n" + output;
    diag::error("Reboot command on " + endpoint(ip, port) + " failed: " + refusal);
    throw SshError(FailureKind::refused, text);
  }
  // The log line tells which of the accepted cases happened.
  if (seen.exit_status)
    diag::info("Reboot command sent to " + ip + "; the shell reported exit status 0");
  else if (seen.connection_lost)
    diag::info("Reboot command sent to " + ip + "; the device ended the session");
  else
    diag::info("Reboot command sent to " + ip);
}

}  // namespace orvo_module
