#pragma once
// A TCP connection that is given up at a deadline: the one way the tool opens a
// connection to a device, for its HTTP service and for its SSH shell alike.
#include <chrono>
#include <optional>
#include <string>

namespace orvo_module {

struct TcpConnectResult {
  enum class Failure {
    none,      // `fd` is the connected socket
    resolve,   // the host has no address: `reason` says why
    connect,   // no address took the connection: `error` is the last attempt's errno
    timeout,   // the deadline passed first
    aborted,   // the abort descriptor became readable first
  };
  int fd = -1;  // non-blocking and close-on-exec; the caller's to close
  Failure failure = Failure::none;
  int error = 0;
  std::string reason;  // the resolver's text, or the text of `error`
};

// Connects to `port` (digits) of `host` (an address or a name), trying each address the
// resolver gives in turn, until one takes the connection or `deadline` passes (none: as
// long as the operating system tries each address), or, when `abort_fd` is not -1, that
// descriptor becomes readable. Throws nothing.
TcpConnectResult tcp_connect(const std::string& host, const std::string& port,
                             std::optional<std::chrono::steady_clock::time_point> deadline, int abort_fd = -1);

}  // namespace orvo_module
