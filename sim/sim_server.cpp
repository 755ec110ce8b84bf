/*
 * Serves each simulated device over HTTP with cpp-httplib and alters the answers according to
 * fault rules. parse_fault turns a device option into a FaultRule. DeviceServer::serve answers
 * "/sim/" control paths itself, runs the request's matching rules in order, and otherwise passes
 * the request to SimDevice::handle. ConnectionThreads gives each accepted connection its own
 * thread and tags it with a process-wide id, so RequestLog lines group by connection. stop(), the
 * pausing faults and a simulated reboot share stop_mutex_ and stop_cv_, so one stop wakes every
 * wait, and a reboot rebuilds server_ and thread_ under lifecycle_mutex_.
 */
#include "sim_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <httplib.h>
#include <list>

namespace morvek_sim {
namespace {

// Shared by every DeviceServer, so connection ids are unique across devices; it starts at 1, which
// leaves 0 for threads that are not connection threads.
std::atomic<std::uint64_t> next_connection_id{1};
// Set by each connection thread before it runs its task, and read by serve() for the log line; it
// stays 0 on any other thread.
thread_local std::uint64_t current_connection = 0;

// Body of the html fault, sent with the rule's status, which is 502 unless the option gives one.
const char* const html_page =
    "<!DOCTYPE html>\n<html><head><title>502 Bad Gateway</title></head>\n"
    "<body><h1>Bad Gateway</h1><p>The upstream service did not answer.</p></body></html>\n";

// compare() with a count past the end compares only what exists, so a shorter s gives a nonzero
// result and false rather than an out-of-range access.
bool starts_with(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

}  // namespace

// Example with prefix "/morvek/senders": "/morvek/senders" and "/morvek/senders/1" match, but
// "/morvek/senders2" does not. A prefix ending in "/" matches anything that starts with it.
bool FaultRule::matches(const std::string& m, const std::string& path) const {
  if (!method.empty() && method != m) return false;
  if (prefix.empty() || path == prefix) return true;
  if (!starts_with(path, prefix)) return false;
  // path is longer than prefix here, because equal paths returned above, so path[prefix.size()] is
  // in range.
  return prefix.back() == '/' || path[prefix.size()] == '/';
}

bool parse_fault(const std::string& text, FaultRule& rule, std::string& error) {
  // Resets the rule, which also gives it a fresh spent flag, so a reused rule carries nothing over
  // from an earlier parse.
  rule = FaultRule{};
  std::string fault_text = text;
  // TARGET: the last ":" followed by "/" or by a method name and "/".
  for (std::size_t pos = fault_text.rfind(':'); pos != std::string::npos; pos = pos == 0 ? std::string::npos : fault_text.rfind(':', pos - 1)) {
    // Colons are tried from the last one backwards, so a reply file name that holds ":" stays
    // whole. "reply=a:b.json" finds no target, while "delay=500:GET/morvek/x" gives method "GET",
    // prefix "/morvek/x" and fault text "delay=500". The pos == 0 test ends the search before pos
    // - 1 could wrap.
    std::string target = fault_text.substr(pos + 1);
    std::string method;
    for (const char* m : {"GET", "POST", "PUT", "DELETE"}) {
      if (starts_with(target, std::string(m) + "/")) method = m;
    }
    if (!method.empty() || starts_with(target, "/")) {
      rule.method = method;
      rule.prefix = target.substr(method.size());
      fault_text = fault_text.substr(0, pos);
      break;
    }
  }
  // Without "=", the whole text is the kind and arg stays empty.
  std::string kind = fault_text, arg;
  if (auto eq = fault_text.find('='); eq != std::string::npos) {
    kind = fault_text.substr(0, eq);
    arg = fault_text.substr(eq + 1);
  }
  // stoi throws on an empty or non-numeric arg. Trailing characters such as "50ms" and negative
  // values are turned into the same throw, so every bad value ends in the one error message.
  auto number = [&](int& out, const char* what) {
    try {
      std::size_t used = 0;
      out = std::stoi(arg, &used);
      if (used != arg.size() || out < 0) throw std::invalid_argument(arg);
      return true;
    } catch (const std::exception&) {
      error = std::string("fault \"") + text + "\": " + what + " must be a whole number, not \"" + arg + "\"";
      return false;
    }
  };
  if (kind == "delay" || kind == "trickle") {
    rule.kind = kind == "delay" ? FaultRule::Kind::delay : FaultRule::Kind::trickle;
    return number(rule.millis, kind == "delay" ? "the delay in milliseconds" : "the pause in milliseconds");
  }
  if (kind == "hang" || kind == "drop") {
    rule.kind = kind == "hang" ? FaultRule::Kind::hang : FaultRule::Kind::drop;
    if (!arg.empty()) {
      error = "fault \"" + text + "\" takes no value";
      return false;
    }
    return true;
  }
  if (kind == "html") {
    rule.kind = FaultRule::Kind::html;
    // 502 is the default status, replaced when html= carries a value; only status and status-once
    // are range-checked below.
    rule.status = 502;
    return arg.empty() || number(rule.status, "the status");
  }
  if (kind == "status" || kind == "status-once") {
    rule.kind = kind == "status" ? FaultRule::Kind::status : FaultRule::Kind::status_once;
    if (!number(rule.status, "the status")) return false;
    if (rule.status < 100 || rule.status > 599) {
      error = "fault \"" + text + "\": status must be from 100 to 599";
      return false;
    }
    return true;
  }
  if (kind == "reply") {
    rule.kind = FaultRule::Kind::reply;
    // The whole file is read once, here, into rule.body in 64 KiB chunks, so later changes to the
    // file do not reach the answers.
    std::FILE* f = arg.empty() ? nullptr : std::fopen(arg.c_str(), "rb");
    if (!f) {
      error = "fault \"" + text + "\": cannot read the reply file \"" + arg + "\": " + std::strerror(errno);
      return false;
    }
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) rule.body.append(buf, n);
    std::fclose(f);
    return true;
  }
  error = "unknown device option \"" + text +
          "\" (expected name=, state=, delay=MS, hang, html[=STATUS], drop, trickle=MS, status=CODE, status-once=CODE or reply=FILE)";
  return false;
}

std::string json_bytes_literal(const std::string& bytes) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : bytes) {
    // The cast to unsigned makes bytes from 0x80 up compare as 128..255 rather than as negative
    // values.
    auto c = static_cast<unsigned char>(ch);
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c >= 0x7F) {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

// Opens for appending, so lines from earlier runs are kept. The lock is taken because record() may
// run at the same time on connection threads.
bool RequestLog::open(const std::string& path, std::string& error) {
  std::lock_guard lock(mutex_);
  file_ = std::fopen(path.c_str(), "a");
  if (!file_) {
    error = "cannot open the request log \"" + path + "\": " + std::strerror(errno);
    return false;
  }
  return true;
}

RequestLog::~RequestLog() {
  std::lock_guard lock(mutex_);
  if (file_) std::fclose(file_);
}

void RequestLog::record(const std::string& device, std::uint64_t connection, const std::string& method,
                        const std::string& path, const std::vector<std::pair<std::string, std::string>>& headers,
                        const std::string& body) {
  // echo_ is atomic and read before the lock. With no file and no echo, the line is never built.
  bool echo = echo_.load();
  std::lock_guard lock(mutex_);
  if (!file_ && !echo) return;
  std::string line = "{\"device\": " + json_bytes_literal(device) + ", \"connection\": " + std::to_string(connection) +
                     ", \"method\": " + json_bytes_literal(method) + ", \"path\": " + json_bytes_literal(path) +
                     ", \"headers\": [";
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (i) line += ", ";
    line += "[" + json_bytes_literal(headers[i].first) + ", " + json_bytes_literal(headers[i].second) + "]";
  }
  line += "], \"body\": " + json_bytes_literal(body) + "}\n";
  if (file_) {
    std::fwrite(line.data(), 1, line.size(), file_);
    // Each line is flushed, so the file is complete up to the last request even if the process is
    // killed.
    std::fflush(file_);
  }
  if (echo) {
    // The echo shows at most the first 200 body bytes plus "..." and leaves out the headers; the
    // file gets the whole request.
    std::string shown = body.size() > 200 ? body.substr(0, 200) + "..." : body;
    std::fprintf(stderr, "morvek-sim: %s #%llu %s %s %s\n", device.c_str(), static_cast<unsigned long long>(connection),
                 method.c_str(), path.c_str(), json_bytes_literal(shown).c_str());
  }
}

// One thread per accepted connection, so that a request that never answers holds
// only its own connection. Counts connections and tags each thread with its id. The
// threads are this queue's own: a thread that has ended is joined at the next
// connection, and shutdown() (the server's, when it stops listening) waits for every
// connection to end and joins them all.
class DeviceServer::ConnectionThreads : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(DeviceServer* owner) : owner_(owner) {}
  ~ConnectionThreads() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    // Counted on the accepting thread, so /sim/stats includes connections that are still being
    // served.
    owner_->connections_.fetch_add(1);
    std::uint64_t id = next_connection_id.fetch_add(1);
    std::list<std::jthread> ended;  // joined on return, after the lock is released
    std::lock_guard lock(mutex_);
    ended.swap(ended_);
    // The list node is created before the thread, so the thread can capture its own iterator.
    // std::list iterators stay valid while other nodes are added or spliced.
    auto self = running_.emplace(running_.end());
    *self = std::jthread([this, fn = std::move(fn), id, self] {
      current_connection = id;
      fn();
      std::lock_guard lock(mutex_);
      // The thread moves its own jthread into ended_ while it is still running. A thread cannot
      // join itself, so enqueue or shutdown joins it later.
      ended_.splice(ended_.end(), running_, self);
      // Wakes shutdown() once the last open connection has ended.
      if (running_.empty()) idle_.notify_all();
    });
  }

  void shutdown() override {
    std::list<std::jthread> ended;
    {
      std::unique_lock lock(mutex_);
      // Blocks until every connection thread has finished its task. The ended threads are joined
      // when the local list is destroyed, after the lock is released.
      idle_.wait(lock, [this] { return running_.empty(); });
      ended.swap(ended_);
    }
  }

 private:
  DeviceServer* owner_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::list<std::jthread> running_;  // threads of the connections open now
  std::list<std::jthread> ended_;    // threads whose connection has ended, not yet joined
};

// The server is built at once, so bind() can follow. The spent flags of status-once rules stay
// shared with any copies of the faults that the caller kept.
DeviceServer::DeviceServer(std::shared_ptr<SimDevice> device, std::vector<FaultRule> faults, RequestLog* log)
    : device_(std::move(device)), faults_(std::move(faults)), log_(log) {
  make_server();
}

void DeviceServer::make_server() {
  server_ = std::make_unique<httplib::Server>();
  // Every server built here, including one rebuilt by a reboot, hands its connections to a
  // ConnectionThreads of this DeviceServer.
  server_->new_task_queue = [this] { return new ConnectionThreads(this); };
  server_->set_socket_options([](socket_t sock) {
    int yes = 1;
    // SO_REUSEADDR lets a rebooted server bind the same port again while old connections linger in
    // TIME_WAIT.
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server_->set_tcp_nodelay(true);
  // A very high keep-alive count keeps one client connection open across many requests, so its log
  // lines share one connection id. Idle connections close after 30 seconds.
  server_->set_keep_alive_max_count(1000000);
  server_->set_keep_alive_timeout(30);
  server_->set_read_timeout(30, 0);
  server_->set_write_timeout(30, 0);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { serve(&req, &res); };
  // Every path with these six methods reaches serve(), which decides on control paths, faults and
  // device routes.
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Delete(".*", handler);
  server_->Patch(".*", handler);
  server_->Options(".*", handler);
}

DeviceServer::~DeviceServer() { stop(); }

bool DeviceServer::bind(const std::string& address, int port, std::string& error) {
  address_ = address;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  // inet_pton returns 1 only for a dotted IPv4 address, so names such as "localhost" are rejected.
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
    error = "\"" + address + "\" is not an IPv4 address";
    return false;
  }
  if (port < 0 || port > 65535) {
    error = "port " + std::to_string(port) + " is out of range";
    return false;
  }
  std::string where = address + ":" + std::to_string(port);
  // When a fixed port's bind fails, strerror(errno) from the probe gives the reason, such as an
  // address already in use. The probe is closed before the real bind takes the port.
  if (port != 0) {
    // Probe first, to report why the address cannot be used.
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      error = "cannot listen on " + where + ": " + std::strerror(errno);
      ::close(probe);
      return false;
    }
    ::close(probe);
    if (!server_->bind_to_port(address, port)) {
      error = "cannot listen on " + where;
      return false;
    }
    port_ = port;
  } else {
    // With port 0 the library picks the port, and port_ records it so that a reboot listens again
    // on that same port.
    port_ = server_->bind_to_any_port(address);
    if (port_ <= 0) {
      error = "cannot listen on " + address + " (any port)";
      return false;
    }
  }
  return true;
}

void DeviceServer::start() {
  // A reboot (from a shell thread) replaces thread_ under the same lock.
  std::lock_guard lock(lifecycle_mutex_);
  // listen_after_bind blocks until server_->stop(), so it runs on its own thread. bind() must have
  // succeeded first.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

void DeviceServer::stop() {
  {
    std::lock_guard lock(stop_mutex_);
    // stopping_ is set under stop_mutex_ before the notify, so a wait() about to block cannot miss
    // it. Every delay, hang, trickle pause and reboot pause then returns false.
    stopping_ = true;
  }
  stop_cv_.notify_all();
  {
    std::lock_guard lock(reboot_mutex_);
    // The reboot thread is joined before server_ is stopped, so it cannot start a new server after
    // this one is stopped.
    if (reboot_thread_.joinable()) reboot_thread_.join();
  }
  std::lock_guard lock(lifecycle_mutex_);
  // Under lifecycle_mutex_, server_ is the current server, whether it is the original or one
  // rebuilt by a reboot.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void DeviceServer::go_down_for(std::chrono::milliseconds span) {
  // exchange sets down_ and returns the old value, so of two concurrent calls only the first
  // starts a reboot.
  if (down_.exchange(true)) return;  // already rebooting
  std::lock_guard lock(reboot_mutex_);
  // down_ was false, so the previous reboot thread has ended or is about to. Joining it lets
  // reboot_thread_ be reassigned.
  if (reboot_thread_.joinable()) reboot_thread_.join();
  reboot_thread_ = std::thread([this, span] {
    {
      std::lock_guard lock(lifecycle_mutex_);
      // Stopping happens on this thread rather than the caller's, so go_down_for returns at once.
      // New connections are refused until the rebuild below.
      server_->stop();
      if (thread_.joinable()) thread_.join();
    }
    std::fprintf(stderr, "morvek-sim: %s:%d rebooting\n", address_.c_str(), port_);
    // A stop() during the downtime ends the thread without listening again, and down_ stays true.
    if (!wait(span.count())) return;
    // Listen again on the same address and port; retry while it is still taken.
    while (true) {
      {
        std::lock_guard lock(lifecycle_mutex_);
        // A fresh server is built on each try, with the same task queue, socket options and
        // handlers as the first.
        make_server();
        if (server_->bind_to_port(address_, port_)) {
          thread_ = std::thread([this] { server_->listen_after_bind(); });
          break;
        }
      }
      // Retries every 100 ms until the port is free or stop() is called.
      if (!wait(100)) return;
    }
    std::fprintf(stderr, "morvek-sim: %s:%d back after reboot\n", address_.c_str(), port_);
    // Cleared only after the new listener thread is started, so down() is true for the whole gap.
    down_ = false;
  });
}

// Example: wait(0) returns true at once unless stopping; wait(500) returns false as soon as stop()
// is called within those 500 ms.
bool DeviceServer::wait(long long millis) {
  std::unique_lock lock(stop_mutex_);
  if (millis < 0) {
    stop_cv_.wait(lock, [this] { return stopping_; });
    return false;
  }
  // wait_for with a predicate returns the predicate's value, which is true when stopping_ ended
  // the wait, so it is inverted here.
  return !stop_cv_.wait_for(lock, std::chrono::milliseconds(millis), [this] { return stopping_; });
}

// Takes void pointers so the header needs no httplib types; both point at the library's Request
// and Response.
void DeviceServer::serve(const void* request, void* response) {
  const auto& req = *static_cast<const httplib::Request*>(request);
  auto& res = *static_cast<httplib::Response*>(response);
  // Counted before anything else, so control requests and faulted requests are included.
  requests_.fetch_add(1);
  // The headers as sent (the library adds its own LOCAL_/REMOTE_ entries).
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [name, value] : req.headers) {
    if (name != "LOCAL_ADDR" && name != "LOCAL_PORT" && name != "REMOTE_ADDR" && name != "REMOTE_PORT") {
      headers.emplace_back(name, value);
    }
  }
  // Logged before any fault runs, so a request that hangs or is dropped still appears.
  // current_connection is the id that ConnectionThreads gave this thread.
  if (log_) log_->record(address_ + ":" + std::to_string(port_), current_connection, req.method, req.path, headers, req.body);

  auto send = [&res](const SimReply& r) {
    res.status = r.status;
    res.set_content(r.body, r.content_type.c_str());
  };

  // Control paths are answered before the fault loop, so no fault rule ever applies to them. Any
  // other "/sim/" path or method gives 404.
  if (starts_with(req.path, "/sim/")) {
    if (req.path == "/sim/stats" && req.method == "GET") {
      Json stats = Json::object();
      stats["connections"] = connections_.load();
      stats["requests"] = requests_.load();
      send(SimReply{200, stats.dump(), "application/json"});
    } else if (req.path == "/sim/state" && req.method == "GET") {
      // The replace error handler keeps invalid UTF-8 in the state from throwing during the dump.
      send(SimReply{200, device_->state().dump(-1, ' ', false, Json::error_handler_t::replace), "application/json"});
    } else if (req.path == "/sim/state" && req.method == "PUT") {
      try {
        // A Json::exception from parsing the body or from set_state becomes a 400.
        device_->set_state(Json::parse(req.body));
        send(SimReply{200, "{\"code\": 200}", "application/json"});
      } catch (const Json::exception& e) {
        send(error_reply(400, std::string("state is not JSON: ") + e.what()));
      }
    } else if (req.path == "/sim/swap" && req.method == "POST") {
      const auto [senders, receivers] = device_->swap();
      std::fprintf(stderr, "morvek-sim: %s:%d swapped: %zu senders and %zu receivers forgotten\n", address_.c_str(),
                   port_, senders, receivers);
      Json done = Json::object();
      done["code"] = 200;
      done["senders"] = senders;
      done["receivers"] = receivers;
      send(SimReply{200, done.dump(), "application/json"});
    } else {
      send(error_reply(404, "Not found: " + req.path));
    }
    return;
  }

  // Rules run in their given order. A delay, or a status-once rule that is already spent,
  // continues to the next rule; every other kind ends the request. Two delay rules of 100 and 200
  // ms thus hold a request for 300 ms before it is answered normally.
  for (const FaultRule& rule : faults_) {
    if (!rule.matches(req.method, req.path)) continue;
    switch (rule.kind) {
      case FaultRule::Kind::delay:
        if (!wait(rule.millis)) return send(error_reply(503, "simulator stopping"));
        continue;
      case FaultRule::Kind::hang:
        // Returns only once stop() has been called.
        wait(-1);
        return send(error_reply(503, "simulator stopping"));
      case FaultRule::Kind::html:
        return send(SimReply{rule.status, html_page, "text/html"});
      case FaultRule::Kind::status:
        return send(error_reply(rule.status, "simulated failure of " + req.path));
      case FaultRule::Kind::status_once:
        // exchange marks the rule spent atomically, so exactly one matching request gets the
        // error, across all connection threads and all copies of the rule.
        if (rule.spent->exchange(true)) continue;
        return send(error_reply(rule.status, "simulated failure of " + req.path));
      case FaultRule::Kind::reply:
        return send(SimReply{200, rule.body, "application/json"});
      case FaultRule::Kind::trickle: {
        if (!wait(rule.millis)) return send(error_reply(503, "simulator stopping"));
        // The device handles the request only after the first pause, so its answer reflects the
        // state at that moment.
        SimReply r = device_->handle(req.method, req.path, req.body);
        auto body = std::make_shared<std::string>(std::move(r.body));
        std::size_t half = body->size() / 2;
        res.status = r.status;
        // The full size is declared up front. The library calls the provider with the offset
        // already sent: the first call (offset 0) writes [0, half) and the next writes the rest,
        // each after a pause. A 10-byte body has half 5 and goes out as two 5-byte writes; a
        // 1-byte body has half 0 and goes out in one write.
        res.set_content_provider(
            body->size(), r.content_type.c_str(),
            [this, body, half, millis = rule.millis](std::size_t offset, std::size_t, httplib::DataSink& sink) {
              // A stop() during a pause returns false, which makes the library abort the response.
              if (!wait(millis)) return false;
              std::size_t end = offset < half ? half : body->size();
              sink.write(body->data() + offset, end - offset);
              return true;
            });
        return;
      }
      case FaultRule::Kind::drop: {
        SimReply r = device_->handle(req.method, req.path, req.body);
        auto body = std::make_shared<std::string>(std::move(r.body));
        // A body under 2 bytes is padded with 64 spaces, so half is positive and some bytes go out
        // before the cut. An empty body thus declares 64 bytes and sends 32.
        if (body->size() < 2) body->append(64, ' ');
        std::size_t half = body->size() / 2;
        res.status = r.status;
        res.set_content_provider(body->size(), r.content_type.c_str(),
                                 [body, half](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                   if (offset >= half) return false;  // break the connection off
                                   sink.write(body->data() + offset, half - offset);
                                   return true;
                                 });
        return;
      }
    }
  }
  // Reached when no rule ended the request, because none matched or only delays and spent
  // status-once rules did; the device then answers.
  send(device_->handle(req.method, req.path, req.body));
}

}  // namespace morvek_sim
