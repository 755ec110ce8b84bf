#pragma once
// The HTTP side of morvek-sim: one DeviceServer per simulated device, each on its
// own address and port, serving its SimDevice, with fault injection, a request log
// and counts of accepted connections and requests.
//
// Paths outside "/morvek" control the simulator itself:
//   GET /sim/stats  -> {"connections": N, "requests": N} of this device
//   GET /sim/state  -> {"morvek": tree}; PUT /sim/state replaces the whole state
//   POST /sim/swap  -> the device is swapped (SimDevice::swap):
//                      {"code": 200, "senders": N, "receivers": N} forgotten
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim_device.h"

namespace httplib {
class Server;
}

namespace morvek_sim {

// A fault applied to the requests it matches.
struct FaultRule {
  enum class Kind {
    delay,   // wait `millis`, then answer normally
    hang,    // never answer (until the simulator stops)
    html,    // answer an HTML page instead of JSON
    drop,    // send the headers and half the body, then close the connection
    reply,   // answer `body` (raw bytes, from a file) with status 200
    status,  // answer status `status` with a JSON error document
    status_once,  // as status, to the first request it matches only; the later ones pass
    trickle, // answer in three pieces, `millis` apart: the head after `millis`, then
             // each half of the body after another `millis`
  };
  Kind kind = Kind::delay;
  std::string method;  // "" = any method
  std::string prefix;  // "" = any path; else the path itself or anything below it
  int millis = 0;
  int status = 0;
  std::string body;
  // status_once: whether it has answered (shared by the copies of the rule).
  std::shared_ptr<std::atomic<bool>> spent = std::make_shared<std::atomic<bool>>(false);

  bool matches(const std::string& method, const std::string& path) const;
};

// Parses "KIND[=ARG][:TARGET]" (TARGET = [METHOD]/path); false with a message.
bool parse_fault(const std::string& text, FaultRule& rule, std::string& error);

// One JSON object per line for every request: device, connection, method, path,
// headers and body (bytes above 0x7F written as \u00XX, so each maps back to one
// byte). Thread-safe; each line is flushed as it is written.
class RequestLog {
 public:
  bool open(const std::string& path, std::string& error);
  void set_echo(bool on) { echo_ = on; }
  void record(const std::string& device, std::uint64_t connection, const std::string& method,
              const std::string& path, const std::vector<std::pair<std::string, std::string>>& headers,
              const std::string& body);
  ~RequestLog();

 private:
  std::mutex mutex_;
  std::FILE* file_ = nullptr;
  std::atomic<bool> echo_{false};
};

// JSON string literal of arbitrary bytes (see RequestLog).
std::string json_bytes_literal(const std::string& bytes);

class DeviceServer {
 public:
  DeviceServer(std::shared_ptr<SimDevice> device, std::vector<FaultRule> faults, RequestLog* log);
  ~DeviceServer();
  DeviceServer(const DeviceServer&) = delete;
  DeviceServer& operator=(const DeviceServer&) = delete;

  // Binds the listening socket; port 0 picks a free port. False with a message.
  bool bind(const std::string& address, int port, std::string& error);
  // Serves on a thread of its own until stop().
  void start();
  void stop();
  // Simulates a reboot: stops listening at once (connections are refused), and listens
  // again on the same address and port after `span`. Ignored while a reboot runs.
  void go_down_for(std::chrono::milliseconds span);
  bool down() const { return down_.load(); }

  const std::string& address() const { return address_; }
  int port() const { return port_; }
  std::uint64_t connections() const { return connections_.load(); }
  std::uint64_t requests() const { return requests_.load(); }
  SimDevice& device() { return *device_; }

 private:
  class ConnectionThreads;
  // A new, configured HTTP server (not yet bound).
  void make_server();
  void serve(const void* request, void* response);
  // Waits up to `millis` (forever when negative) or until stop(); false if stopped.
  bool wait(long long millis);

  std::shared_ptr<SimDevice> device_;
  std::vector<FaultRule> faults_;
  RequestLog* log_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::string address_;
  int port_ = 0;
  std::atomic<std::uint64_t> connections_{0};
  std::atomic<std::uint64_t> requests_{0};
  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  // server_ and thread_ are replaced by a reboot; stop() and the reboot take turns.
  std::mutex lifecycle_mutex_;
  std::mutex reboot_mutex_;
  std::thread reboot_thread_;
  std::atomic<bool> down_{false};
};

}  // namespace morvek_sim
