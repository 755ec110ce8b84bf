/*
 * Opens a TCP connection to a host and numeric port, with an optional deadline and an optional
 * descriptor whose readiness aborts the wait. Every address getaddrinfo returns is tried in turn
 * with a non-blocking socket, and poll waits on the connect. The result holds the connected
 * descriptor, or the failure kind with its errno and text.
 */
#include "api/tcp_connect.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace orvo_module {
namespace {

using Clock = std::chrono::steady_clock;

// The time left until `deadline` for poll(): -1 (no limit) without a deadline, 0 once
// it has passed.
int poll_millis(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  // Rounding up keeps a sub-millisecond remainder from turning into an immediate timeout. The cap
  // keeps the value within int.
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

enum class Wait { connected, failed, timeout, aborted };

// Waits for a connection attempt on `fd` to end; `error` is its errno when it failed.
Wait wait_connected(int fd, const std::optional<Clock::time_point>& deadline, int abort_fd, int& error) {
  for (;;) {
    pollfd p[2] = {{fd, POLLOUT, 0}, {abort_fd, POLLIN, 0}};
    // With a negative `abort_fd`, only the socket is polled.
    int n = ::poll(p, abort_fd >= 0 ? 2 : 1, poll_millis(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return Wait::failed;
    }
    // The abort is checked before the socket, so it wins even when the connect finishes in the
    // same wake-up.
    if (n > 0 && abort_fd >= 0 && p[1].revents != 0) return Wait::aborted;
    if (n == 0) {
      // poll() may wake a moment early; the deadline decides.
      if (deadline && Clock::now() < *deadline) continue;
      error = ETIMEDOUT;
      return Wait::timeout;
    }
    int so_error = 0;
    socklen_t len = sizeof so_error;
    // SO_ERROR reports how the non-blocking connect ended: 0 on success, otherwise its errno.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
    error = so_error;
    return so_error == 0 ? Wait::connected : Wait::failed;
  }
}

}  // namespace

TcpConnectResult tcp_connect(const std::string& host, const std::string& port,
                             std::optional<Clock::time_point> deadline, int abort_fd) {
  TcpConnectResult result;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    result.failure = TcpConnectResult::Failure::resolve;
    result.reason = ::gai_strerror(rc);
    return result;
  }
  result.failure = TcpConnectResult::Failure::connect;
  // This error stays only if no socket is ever attempted.
  result.error = EADDRNOTAVAIL;
  for (addrinfo* a = found; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      result.error = errno;
      continue;
    }
    Wait outcome = Wait::connected;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      result.error = errno;
      // EINPROGRESS is the normal answer of a non-blocking connect; any other error fails this
      // address and moves on to the next.
      outcome = result.error == EINPROGRESS ? wait_connected(fd, deadline, abort_fd, result.error) : Wait::failed;
    }
    if (outcome == Wait::connected) {
      // The reset clears the failure kind and error that earlier addresses left behind.
      result = TcpConnectResult{};
      result.fd = fd;
      break;
    }
    ::close(fd);
    if (outcome == Wait::timeout) result.failure = TcpConnectResult::Failure::timeout;
    if (outcome == Wait::aborted) result.failure = TcpConnectResult::Failure::aborted;
    // A timeout or abort ends the loop because the deadline and abort are shared by all addresses;
    // a plain failure tries the next address.
    if (outcome != Wait::failed) break;
  }
  ::freeaddrinfo(found);
  // An abort gets no reason text, while a resolve failure already set its reason from
  // gai_strerror.
  if (result.failure == TcpConnectResult::Failure::connect || result.failure == TcpConnectResult::Failure::timeout) {
    result.reason = std::strerror(result.error);
  }
  return result;
}

}  // namespace orvo_module
