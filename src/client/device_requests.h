#pragma once
// Requests to one device as the tools that change devices make them: a device named by
// list entry and address, a session with bounded waits, documents read with their status
// checked, and the two kinds of failure (a value wrong before anything is sent, and the
// device refusing or failing). The `orvo` commands, presets, snapshots' apply and the
// window's Apply all work through these.
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "api/orvo_module.h"

namespace device_ops {

namespace om = orvo_module;
using om::Value;

// A wrong value or name, found before anything was sent.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The device refused or failed something, or could not be reached.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The device refused or failed a request with an HTTP status other than 2xx.
class StatusFailure : public Failure {
 public:
  StatusFailure(const std::string& what, long status) : Failure(what), status_(status) {}
  long status() const noexcept { return status_; }

 private:
  long status_;
};

// An HTTP session with the limits that `orvo status` uses (10 s to connect, 10 s
// without data), so a device that takes the connection and never answers fails the work
// instead of holding it for ever.
class DeviceSession : public om::HttpSession {
 public:
  DeviceSession() : om::HttpSession(om::timed_request) {}
};

// Whether a reply's status says the device did what was asked (2xx).
bool accepted(long status);

// A device: its address, and its name in the list when it has one.
struct Device {
  std::string name;
  std::string address;
  // "name (address)", or the address alone.
  std::string shown() const;
  // {"name": name or null, "address": address}: how every JSON document names a device.
  Value json() const;
};

// A failure of the device client as the user reads it: a device that could not be
// reached, one that did not answer in time, an error status (named), or an answer that
// could not be used.
std::string device_failure_text(const om::ApiError& e);

// One read of a document to show or work from: the reply decoded as JSON when its status
// is 2xx. Another status is a StatusFailure that names it and the device's own error
// text, so that an error document is never taken for data.
Value get_document(const Device& d, om::HttpSession& s, const std::string& path, int port);

// The device type as the connection reads it (the model through the model table).
std::optional<std::string> read_type(const Device& d, om::HttpSession& s, int port);

// The streams of a direction ("senders" or "receivers") as (label, UUID) in the device's
// order; empty for null.
std::vector<std::pair<std::string, std::string>> list_streams(const Device& d, om::HttpSession& s,
                                                              const std::string& direction, int port);

// "sender"/"receiver" and "Sender"/"Receiver" for a direction word.
std::string singular(const std::string& direction);
std::string capital_singular(const std::string& direction);

}  // namespace device_ops
