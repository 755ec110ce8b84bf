/*
 * Simulates a device's SSH login shell with libssh: password logins, one session channel at a
 * time, and a command interpreter that knows only "reboot" and "tail" over an in-memory file map.
 * start() creates or loads the host key, binds, and runs listen_loop on a thread. listen_loop
 * accepts each client and serves its Connection with serve() on a thread of its own. The
 * Connection callbacks capture the exec or shell command; serve() runs it through run_command()
 * once options_.read_delay has passed, and run_command() writes the output as a terminal or a
 * plain channel would. files_ and events_ are guarded by mutex_ and the connection list by
 * connections_mutex_, while the fault counters are atomics consumed one per login or connection.
 */
#include "ssh_shell.h"

#include <arpa/inet.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace morvek_sim {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string SshShell::kLogPath = "/var/lib/morvek/log/live/host_comms_adapter.log";
const std::string SshShell::kBuildPath = "/etc/morvek-build";

// Builds the file map used when the options give none: a 20000-line log and a build information
// file.
std::map<std::string, std::string> SshShell::default_files() {
  std::map<std::string, std::string> files;
  std::string log;
  log.reserve(20000 * 80);
  char line[128];
  for (int i = 1; i <= 20000; ++i) {
    std::snprintf(line, sizeof line,
                  "2024-03-01 %02d:%02d:%02d.%03d hca[412]: INFO event %05d: stream monitor ok\n",
                  (i / 3600) % 24, (i / 60) % 60, i % 60, (i * 7) % 1000, i);
    log += line;
  }
  files[kLogPath] = std::move(log);
  files[kBuildPath] =
      "MORVEK_PRODUCT=morvek-core\n"
      "MORVEK_HW_REVISION=C\n"
      "BUILD_BRANCH=release/4.2\n"
      "BUILD_HOST=build07\n"
      "BUILD_DATE=2024-02-19T10:41:07Z\n"
      "BUILD_USER=ci\n"
      "FIRMWARE_VERSION=4.2.17\n"
      "FPGA_VERSION=2.9.3\n"
      "KERNEL_VERSION=5.15.92-morvek\n"
      "ROOTFS_ID=7f3c9e1a\n";
  return files;
}

// One client connection, served on its own thread. Every callback of its session
// runs on that thread.
struct SshShell::Connection {
  SshShell* shell = nullptr;
  ssh_session session = nullptr;
  std::thread thread;
  // Set by the connection thread when serve() returns; reap(false) joins only threads that have it
  // set.
  std::atomic<bool> finished{false};

  // Set only by check_password; on_channel_open refuses channels until then.
  bool authenticated = false;
  ssh_channel channel = nullptr;
  bool pty = false;
  bool shell_request = false;
  std::string input;
  // Set by an exec request or by the first shell line. Once it is set, later exec and shell
  // requests are refused and further data is dropped.
  std::optional<std::string> command;
  std::chrono::steady_clock::time_point command_at;  // when the command arrived
  bool ran = false;  // the channel's command has been run or discarded

  // Kept in the Connection because libssh holds pointers to these structs, so they must live as
  // long as the session.
  ssh_server_callbacks_struct server_callbacks{};
  ssh_channel_callbacks_struct channel_callbacks{};

  // userdata is the Connection itself, set both in serve() and in on_channel_open.
  static Connection& of(void* userdata) { return *static_cast<Connection*>(userdata); }

  static int check_password(ssh_session, const char* user, const char* password, void* userdata) {
    Connection& c = of(userdata);
    SshShell& s = *c.shell;
    s.passwords_received_.fetch_add(1);
    s.record(std::string("password received for ") + user);
    // Fault: while fail_logins_ is positive, each password attempt takes one unit off and is
    // refused whatever its content. The compare-exchange loop lets concurrent logins each take
    // their own unit; a failed exchange reloads pending, so the loop ends if another thread brings
    // it to 0.
    int pending = s.fail_logins_.load();
    while (pending > 0) {
      if (s.fail_logins_.compare_exchange_weak(pending, pending - 1)) {
        s.record("login refused (fault)");
        return SSH_AUTH_DENIED;
      }
    }
    // The password is compared and forgotten; it is never recorded.
    const std::string& expected = s.options_.password;
    // An empty configured password refuses every login; user name and password must both match
    // exactly.
    if (!expected.empty() && s.options_.username == user && expected == password) {
      c.authenticated = true;
      s.record("login accepted");
      return SSH_AUTH_SUCCESS;
    }
    s.record("login refused");
    return SSH_AUTH_DENIED;
  }

  // One channel at a time; a new one may follow when the last one is closed.
  static ssh_channel on_channel_open(ssh_session session, void* userdata) {
    Connection& c = of(userdata);
    // Returning nullptr refuses the channel, both before login and while the previous channel is
    // still open.
    if (!c.authenticated) return nullptr;
    if (c.channel) {
      if (!ssh_channel_is_closed(c.channel)) return nullptr;
      ssh_channel_free(c.channel);
      c.channel = nullptr;
    }
    // Each new channel starts with no pty, no shell, no input and no command, so a later channel
    // on the same session can run another command.
    c.pty = false;
    c.shell_request = false;
    c.input.clear();
    c.command.reset();
    c.ran = false;
    c.channel = ssh_channel_new(session);
    if (!c.channel) return nullptr;
    ssh_callbacks_init(&c.channel_callbacks);
    c.channel_callbacks.userdata = &c;
    c.channel_callbacks.channel_pty_request_function = on_pty;
    c.channel_callbacks.channel_shell_request_function = on_shell;
    c.channel_callbacks.channel_exec_request_function = on_exec;
    c.channel_callbacks.channel_data_function = on_data;
    ssh_set_channel_callbacks(c.channel, &c.channel_callbacks);
    return c.channel;
  }

  static int on_pty(ssh_session, ssh_channel, const char*, int, int, int, int, void* userdata) {
    Connection& c = of(userdata);
    // Only the fact that a terminal was asked for is kept; its size and modes are not used.
    c.pty = true;
    return 0;
  }

  static int on_shell(ssh_session, ssh_channel, void* userdata) {
    Connection& c = of(userdata);
    // A channel takes a single shell or exec request; a second one is answered with -1.
    if (c.command || c.shell_request) return -1;
    c.shell_request = true;
    return 0;
  }

  static int on_exec(ssh_session, ssh_channel, const char* command, void* userdata) {
    Connection& c = of(userdata);
    if (c.command || c.shell_request) return -1;
    c.command = command;
    // The read delay counts from here.
    c.command_at = Clock::now();
    return 0;
  }

  // A shell request takes one line of input as its command.
  static int on_data(ssh_session, ssh_channel, void* data, uint32_t len, int, void* userdata) {
    Connection& c = of(userdata);
    // Data that arrives before a shell request, or after the command is complete, is dropped.
    // Returning len tells libssh that all of it was consumed.
    if (!c.shell_request || c.command) return static_cast<int>(len);
    c.input.append(static_cast<const char*>(data), len);
    // The command ends at the first "\r" or "\n", so "ls\r\n" gives "ls". More than 4096 bytes
    // with no line end become the command as they are.
    if (auto end = c.input.find_first_of("\r\n"); end != std::string::npos) {
      c.command = c.input.substr(0, end);
    } else if (c.input.size() > 4096) {
      c.command = c.input;
    }
    if (c.command) c.command_at = Clock::now();
    return static_cast<int>(len);
  }
};

// Any text other than these names gives nullopt for the caller to report.
std::optional<RebootBehaviour> parse_reboot_behaviour(const std::string& text) {
  if (text == "goes-down") return RebootBehaviour::goes_down;
  if (text == "refused") return RebootBehaviour::refused;
  if (text == "not-found") return RebootBehaviour::not_found;
  if (text == "no-status") return RebootBehaviour::no_status;
  if (text == "cut") return RebootBehaviour::cut;
  return std::nullopt;
}

SshShell::SshShell(SshShellOptions options) : options_(std::move(options)) {
  // The file map is copied in and the optional copy in options_ is dropped, so files_ is the only
  // map that set_file and remove_file change.
  files_ = options_.files ? *options_.files : default_files();
  options_.files.reset();
}

SshShell::~SshShell() { stop(); }

// Called from the listener and from every connection thread, hence the lock.
void SshShell::record(std::string event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
}

std::vector<std::string> SshShell::events() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so callers can read it while connections keep recording.
  return events_;
}

void SshShell::set_file(const std::string& path, std::string content) {
  std::lock_guard lock(mutex_);
  files_[path] = std::move(content);
}

void SshShell::remove_file(const std::string& path) {
  std::lock_guard lock(mutex_);
  files_.erase(path);
}

namespace {

// The last `count` lines of `content`, as tail prints them.
std::string last_lines(const std::string& content, long count) {
  // Example: "a\nb\nc\n" with count 2 gives "b\nc\n". The final newline is skipped, and the
  // backward scan stops at the second newline it meets. Content with fewer lines than count comes
  // back whole, and a count of 0 or less gives nothing.
  if (count <= 0 || content.empty()) return {};
  size_t pos = content.size();
  if (content.back() == '\n') --pos;
  long seen = 0;
  while (pos > 0) {
    if (content[pos - 1] == '\n' && ++seen == count) return content.substr(pos);
    --pos;
  }
  return content;
}

// Splits on spaces and tabs only, with no quoting or escapes, so "tail  -5 x" gives three words.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

}  // namespace

SshShell::Result SshShell::execute(const std::string& command) {
  Result result;
  std::vector<std::string> argv = words(command);
  // A blank command gives an empty result.
  if (argv.empty()) return result;
  // Only a bare "reboot" is recognised; "reboot now" falls through to "not found".
  if (argv[0] == "reboot" && argv.size() == 1) {
    switch (options_.reboot) {
      case RebootBehaviour::goes_down:
      case RebootBehaviour::cut:
        record("reboot");
        // on_reboot is called for both goes-down and cut, before any reply is written.
        if (options_.on_reboot) options_.on_reboot();
        // With cut, run_command breaks the connection without an answer; goes-down reports the
        // exit status.
        result.cut = options_.reboot == RebootBehaviour::cut;
        result.report_status = !result.cut;
        return result;
      case RebootBehaviour::refused:
      case RebootBehaviour::no_status:
        record("reboot refused");
        result.err = "Call to Reboot failed: Interactive authentication required.\n";
        result.status = 1;
        // refused and no-status send the same error and differ only in whether an exit status is
        // sent.
        result.report_status = options_.reboot == RebootBehaviour::refused;
        return result;
      case RebootBehaviour::not_found:
        record("reboot refused");
        result.err = "-sh: reboot: not found\n";
        // 127, the status a shell gives for an unknown command.
        result.status = 127;
        return result;
    }
  }
  if (argv[0] == "tail") {
    long count = 10;
    std::vector<std::string> paths;
    for (size_t i = 1; i < argv.size(); ++i) {
      const std::string& a = argv[i];
      // "-N" sets the count, so "-5" gives 5. Any other argument starting with "-" is an error,
      // and a lone "-" counts as a file name.
      if (a.size() > 1 && a[0] == '-' &&
          std::all_of(a.begin() + 1, a.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
        // More than 9 digits are taken as one billion without parsing, so stol cannot overflow.
        count = a.size() > 10 ? 1'000'000'000L : std::stol(a.substr(1));
      } else if (a.size() > 1 && a[0] == '-') {
        result.err = "tail: invalid option -- '" + a.substr(1) + "'\n";
        result.status = 1;
        return result;
      } else {
        paths.push_back(a);
      }
    }
    // Exactly one file name is accepted; none or several is an error.
    if (paths.size() != 1) {
      result.err = "tail: expected one file\n";
      result.status = 1;
      return result;
    }
    // The lock is held while reading, so set_file or remove_file cannot change the map during the
    // read.
    std::lock_guard lock(mutex_);
    auto it = files_.find(paths[0]);
    if (it == files_.end()) {
      result.err = "tail: cannot open '" + paths[0] + "' for reading: No such file or directory\n";
      result.status = 1;
    } else {
      result.out = last_lines(it->second, count);
    }
    return result;
  }
  result.err = "-sh: " + argv[0] + ": not found\n";
  result.status = 127;
  return result;
}

void SshShell::start() {
  // bind_ is set only by a successful start and cleared by stop, so start can follow a stop.
  if (bind_) throw std::runtime_error("SSH shell already started");
  if (options_.host_key_file.empty()) throw std::runtime_error("SSH shell: no host key file given");
  // A missing key file is created once as a new Ed25519 key, readable and writable by the owner
  // only. Later runs reuse it, so clients see the same host key.
  if (!fs::exists(options_.host_key_file)) {
    if (options_.host_key_file.has_parent_path())
      fs::create_directories(options_.host_key_file.parent_path());
    ssh_key key = nullptr;
    if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) != SSH_OK)
      throw std::runtime_error("SSH shell: cannot generate a host key");
    int rc = ssh_pki_export_privkey_file(key, nullptr, nullptr, nullptr,
                                         options_.host_key_file.c_str());
    ssh_key_free(key);
    if (rc != SSH_OK)
      throw std::runtime_error("SSH shell: cannot write the host key to " +
                               options_.host_key_file.string());
    fs::permissions(options_.host_key_file, fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
  }

  ssh_bind bind = ssh_bind_new();
  if (!bind) throw std::runtime_error("SSH shell: cannot create a listener");
  int no = 0;
  int port = options_.port;
  // Turns off the listener's reading of system configuration files.
  ssh_bind_options_set(bind, SSH_BIND_OPTIONS_PROCESS_CONFIG, &no);
  ssh_bind_options_set(bind, SSH_BIND_OPTIONS_BINDADDR, options_.address.c_str());
  ssh_bind_options_set(bind, SSH_BIND_OPTIONS_BINDPORT, &port);
  // Setting the host key and listening are checked together; either failure frees the listener and
  // throws with libssh's message.
  if (ssh_bind_options_set(bind, SSH_BIND_OPTIONS_HOSTKEY, options_.host_key_file.c_str()) != SSH_OK ||
      ssh_bind_listen(bind) != SSH_OK) {
    std::string error = ssh_get_error(bind);
    ssh_bind_free(bind);
    throw std::runtime_error("SSH shell: cannot listen on " + options_.address + ":" +
                             std::to_string(options_.port) + ": " + error);
  }
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  // The real port is read back from the socket, which matters when options_.port is 0 and the
  // system chose the port.
  if (getsockname(ssh_bind_get_fd(bind), reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    if (address.ss_family == AF_INET)
      port_.store(ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port));
    else if (address.ss_family == AF_INET6)
      port_.store(ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port));
  }
  bind_ = bind;
  stopping_.store(false);
  // stopping_ is reset before the listener starts, since an earlier stop() left it true.
  listener_ = std::thread([this] { listen_loop(); });
}

void SshShell::stop() {
  if (!bind_) return;
  stopping_.store(true);
  // The listener is joined first, so no connection is added while reap(true) joins them all.
  // Connection threads check stopping_ between polls and in their sends.
  if (listener_.joinable()) listener_.join();
  reap(true);
  // Freed only after every session accepted from it has ended.
  ssh_bind_free(static_cast<ssh_bind>(bind_));
  bind_ = nullptr;
}

void SshShell::reap(bool all) {
  std::lock_guard lock(connections_mutex_);
  for (auto it = connections_.begin(); it != connections_.end();) {
    // With all, every thread is joined, which waits for its serve() to end; otherwise only threads
    // marked finished are joined.
    if (all || (*it)->finished.load()) {
      if ((*it)->thread.joinable()) (*it)->thread.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

void SshShell::listen_loop() {
  ssh_bind bind = static_cast<ssh_bind>(bind_);
  while (!stopping_.load()) {
    // Finished connections are reaped on every pass, at least every 100 ms, so their threads do
    // not pile up.
    reap(false);
    pollfd p{ssh_bind_get_fd(bind), POLLIN, 0};
    // The 100 ms poll lets the loop notice stopping_ even when no connection arrives.
    if (poll(&p, 1, 100) <= 0 || !(p.revents & POLLIN)) continue;
    ssh_session session = ssh_new();
    if (!session) continue;
    if (ssh_bind_accept(bind, session) != SSH_OK) {
      ssh_free(session);
      continue;
    }
    record("connection");
    // Fault: while fail_connections_ is positive, each accepted connection takes one unit and is
    // cut before key exchange, with the same compare-exchange loop as the login fault.
    int pending = fail_connections_.load();
    bool drop = false;
    while (pending > 0) {
      if (fail_connections_.compare_exchange_weak(pending, pending - 1)) {
        drop = true;
        break;
      }
    }
    if (drop) {
      record("connection dropped (fault)");
      // The TCP stream is shut at once, so the client gets no SSH reply.
      shutdown(ssh_get_fd(session), SHUT_RDWR);
      ssh_disconnect(session);
      ssh_free(session);
      continue;
    }
    auto connection = std::make_unique<Connection>();
    connection->shell = this;
    connection->session = session;
    Connection* c = connection.get();
    // The thread is created under connections_mutex_, so reap cannot see the entry before its
    // thread is stored. The Connection keeps its address because the list holds it by unique_ptr.
    std::lock_guard lock(connections_mutex_);
    connections_.push_back(std::move(connection));
    c->thread = std::thread([this, c] {
      serve(*c);
      c->finished.store(true);
    });
  }
}

// event_handle is the session's ssh_event, passed as void* like the other libssh handles in this
// class.
void SshShell::run_command(Connection& c, void* event_handle) {
  ssh_event event = static_cast<ssh_event>(event_handle);
  commands_run_.fetch_add(1);
  record("command: " + *c.command);
  // execute() may call on_reboot, which can take the HTTP side down before the answer is written.
  Result result = execute(*c.command);
  if (result.cut) {
    // The device is going down: the connection ends mid-session, nothing more is said.
    shutdown(ssh_get_fd(c.session), SHUT_RDWR);
    return;
  }
  std::string out = result.out;
  std::string err = result.err;
  // A terminal echoes the line that the shell reads.
  if (c.pty && c.shell_request) out = *c.command + "\n" + out;
  if (c.pty) {
    // A terminal: one stream, and "\r\n" line ends.
    out = err + out;
    err.clear();
    std::string converted;
    // out.size() / 40 extra bytes are reserved; if more "\r" are added, the string simply grows.
    converted.reserve(out.size() + out.size() / 40);
    for (char ch : out) {
      if (ch == '\n') converted.push_back('\r');
      converted.push_back(ch);
    }
    out.swap(converted);
  }
  auto send = [&](const std::string& data, bool to_stderr) {
    size_t offset = 0;
    while (offset < data.size()) {
      if (stopping_.load() || !ssh_channel_is_open(c.channel)) return false;
      // A zero window means the client cannot take more data yet; polling the event lets libssh
      // read the window adjustment.
      uint32_t window = ssh_channel_window_size(c.channel);
      if (window == 0) {
        if (ssh_event_dopoll(event, 100) == SSH_ERROR) return false;
        continue;
      }
      // Each write is at most the remaining data, the window and 32 KiB. For example, 100000 bytes
      // with a 65536-byte window go out as 32768-byte writes until the window runs low.
      uint32_t n = static_cast<uint32_t>(
          std::min<size_t>({data.size() - offset, window, size_t{32768}}));
      int written = to_stderr ? ssh_channel_write_stderr(c.channel, data.data() + offset, n)
                              : ssh_channel_write(c.channel, data.data() + offset, n);
      if (written == SSH_ERROR) return false;
      // The returned count advances offset, so a partial write is resumed.
      offset += static_cast<size_t>(written);
    }
    return true;
  };
  // stderr is sent only after stdout succeeded. If either send fails, no exit status, EOF or close
  // is sent.
  if (send(out, false) && send(err, true)) {
    // Sent only when the result asks for it; no-status omits it.
    if (result.report_status) ssh_channel_request_send_exit_status(c.channel, result.status);
    ssh_channel_send_eof(c.channel);
    ssh_channel_close(c.channel);
  }
}

void SshShell::serve(Connection& c) {
  ssh_session session = c.session;
  // A 10-second timeout bounds blocking libssh calls, including the key exchange.
  long timeout = 10;
  ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &timeout);
  ssh_callbacks_init(&c.server_callbacks);
  c.server_callbacks.userdata = &c;
  c.server_callbacks.auth_password_function = Connection::check_password;
  c.server_callbacks.channel_open_request_session_function = Connection::on_channel_open;
  // Callbacks are installed before the key exchange; after it, every auth and channel request is
  // handled through them from the event poll below.
  ssh_set_server_callbacks(session, &c.server_callbacks);

  ssh_event event = nullptr;
  if (ssh_handle_key_exchange(session) != SSH_OK) {
    record("key exchange failed");
  } else {
    // Only password authentication is offered.
    ssh_set_auth_methods(session, SSH_AUTH_METHOD_PASSWORD);
    event = ssh_event_new();
    ssh_event_add_session(event, session);
    auto last_activity = Clock::now();
    while (!stopping_.load()) {
      int wait_ms = 100;
      // Example: with a 250 ms read_delay and a command that is 180 ms old, the poll waits 70 ms,
      // so the command runs near its due time; an overdue command polls with 0.
      if (!c.ran && c.command && c.channel) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(c.command_at + options_.read_delay - Clock::now());
        wait_ms = static_cast<int>(std::clamp<long long>(left.count(), 0, 100));
      }
      // lost covers both a poll error and a client that has disconnected.
      const bool lost = ssh_event_dopoll(event, wait_ms) == SSH_ERROR || !ssh_is_connected(session);
      if (!c.ran && c.command && c.channel) {
        if (lost || ssh_channel_is_closed(c.channel)) {
          // The client hung up before the shell read its command: it is never run.
          c.ran = true;
          record("command discarded: " + *c.command);
        } else if (Clock::now() - c.command_at >= options_.read_delay) {
          c.ran = true;
          last_activity = Clock::now();
          run_command(c, event);
          // last_activity is refreshed only around a command. A session that never sends one ends
          // 60 s after key exchange, and time spent sending output does not count as idle time.
          last_activity = Clock::now();
        }
      }
      if (lost) break;
      // A session that asks for nothing more for a minute is ended.
      if (Clock::now() - last_activity > std::chrono::seconds(60)) break;
    }
  }
  // The event exists only after a successful key exchange.
  if (event) {
    ssh_event_remove_session(event, session);
    ssh_event_free(event);
  }
  ssh_disconnect(session);
  ssh_free(session);
  // The pointers are cleared because the session they refer to is freed; the thread then marks the
  // Connection finished.
  c.session = nullptr;
  c.channel = nullptr;
}

}  // namespace morvek_sim
