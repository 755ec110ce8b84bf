/*
 * Serves the latest metrics over a minimal HTTP/1.1 endpoint on its own thread. The constructor
 * binds and listens, then starts a jthread running serve, which polls the listener every 100 ms so
 * a stop request is noticed, answers one connection at a time and closes it. publish sets either a
 * fixed text or a function that builds the text per request; both live under mutex_, and a fixed
 * text clears any function. The destructor stops and joins the thread before closing the listener.
 */
#include "cli/metrics_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>

#include "cli/common.h"
#include "client/device_list.h"
#include "client/watch_metrics.h"

namespace orvo_cli {
namespace http = boost::beast::http;

std::pair<std::string, int> metrics_address(const std::string& text) {
  const std::size_t colon = text.rfind(':');
  std::string host = colon == std::string::npos ? text : text.substr(0, colon);
  int port = network::default_metrics_port;
  if (colon != std::string::npos) {
    const std::string digits = text.substr(colon + 1);
    // At most five digits keeps stoi inside int range before the 1 to 65535 check.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(digits) < 1 || std::stoi(digits) > 65535) {
      throw UsageError("--metrics: the port of '" + text + "' is not a number from 1 to 65535");
    }
    port = std::stoi(digits);
  }
  // An empty host listens on every interface.
  if (host.empty()) host = "0.0.0.0";
  if (host == "localhost") host = "127.0.0.1";
  if (!is_valid_ipv4(host)) {
    throw UsageError("--metrics: expected HOST:PORT with HOST an IPv4 address (or localhost), not '" + text + "'");
  }
  return {host, port};
}

MetricsServer::MetricsServer(const std::string& address, int port) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw Failure(std::string("cannot serve metrics: ") + std::strerror(errno));
  const int yes = 1;
  // SO_REUSEADDR lets a new run bind the port while connections of an earlier one linger.
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &at.sin_addr);
  if (bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(listener_, 16) != 0) {
    // errno is saved before close can change it.
    const int error = errno;
    ::close(listener_);
    throw Failure("cannot serve metrics on " + address + ":" + std::to_string(port) + ": " + std::strerror(error));
  }
  // Started last, so serve only ever sees a bound, listening socket; the lambda holds this, which
  // the destructor's join keeps alive.
  thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
}

MetricsServer::~MetricsServer() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  ::close(listener_);
}

void MetricsServer::publish(std::string text) {
  std::lock_guard lock(mutex_);
  text_ = std::move(text);
  // Dropping the function makes requests serve this fixed text from now on.
  make_ = nullptr;
}

void MetricsServer::publish(std::function<std::string()> make) {
  std::lock_guard lock(mutex_);
  // text_ is kept but ignored while a function is set.
  make_ = std::move(make);
}

void MetricsServer::serve(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd p{listener_, POLLIN, 0};
    // The 100 ms timeout bounds how long a stop request waits; errors and timeouts just loop.
    if (poll(&p, 1, 100) <= 0) continue;
    const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    // Connections are served one after another, so a slow client holds the next for up to about 2
    // s of reading and 5 s of sending.
    answer(connection);
    ::close(connection);
  }
}

namespace {

// Sends all of `bytes` within the time left; false when the peer does not take them.
bool send_all(int fd, const std::string& bytes, std::chrono::steady_clock::time_point until) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // The deadline covers the whole send, not each chunk.
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; poll has already waited, so the send
    // need not block.
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

void MetricsServer::answer(int connection) {
  // A request must arrive whole within 2 s and 16 KiB; the answer must leave within 5 s.
  const auto read_until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  http::request_parser<http::empty_body> parser;
  parser.header_limit(16 * 1024);
  parser.eager(true);
  std::string pending;
  boost::beast::error_code ec;
  while (!parser.is_done()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(read_until - std::chrono::steady_clock::now());
    // On timeout, a closed connection or a read error nothing is sent.
    if (left.count() <= 0) return;
    pollfd p{connection, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
    char buffer[4096];
    const ssize_t n = ::recv(connection, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return;
    pending.append(buffer, static_cast<std::size_t>(n));
    const std::size_t used = parser.put(boost::asio::buffer(pending), ec);
    if (ec == http::error::need_more) {
      ec = {};
      // Bytes the parser did not consume stay in pending and are offered again with the next read.
      pending.erase(0, used);
      continue;
    }
    // Any other parse error leaves the loop and is answered with 400.
    if (ec) break;
    pending.erase(0, used);
  }

  http::response<http::string_body> reply;
  reply.version(11);
  reply.set(http::field::connection, "close");
  if (ec) {
    reply.result(http::status::bad_request);
    reply.set(http::field::content_type, "text/plain; charset=utf-8");
    reply.body() = "bad request\n";
  } else {
    const auto& request = parser.get();
    const std::string target(request.target());
    // Query strings are accepted: "/metrics?x=1" matches, "/metricsx" does not.
    if (target != "/metrics" && target.rfind("/metrics?", 0) != 0) {
      reply.result(http::status::not_found);
      reply.set(http::field::content_type, "text/plain; charset=utf-8");
      reply.body() = "not found; the metrics are at /metrics\n";
    } else if (request.method() != http::verb::get && request.method() != http::verb::head) {
      reply.result(http::status::method_not_allowed);
      reply.set(http::field::allow, "GET, HEAD");
      reply.set(http::field::content_type, "text/plain; charset=utf-8");
      reply.body() = "method not allowed\n";
    } else {
      reply.result(http::status::ok);
      reply.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
      std::function<std::string()> make;
      {
        std::lock_guard lock(mutex_);
        if (make_) {
          // The function is copied under the lock and called outside it, so a slow builder does
          // not block publish.
          make = make_;
        } else {
          reply.body() = text_;
        }
      }
      if (make) reply.body() = make();
    }
    if (request.method() == http::verb::head) {
      // Content-Length is computed before the body is cleared, so HEAD states the size a GET would
      // get.
      reply.prepare_payload();
      reply.body().clear();
      std::ostringstream head;
      // Only the header part of the response is written for HEAD.
      head << reply.base();
      send_all(connection, head.str(), std::chrono::steady_clock::now() + std::chrono::seconds(5));
      return;
    }
  }
  reply.prepare_payload();
  std::ostringstream whole;
  whole << reply;
  send_all(connection, whole.str(), std::chrono::steady_clock::now() + std::chrono::seconds(5));
}

}  // namespace orvo_cli
