#pragma once
// HttpSession: the client side of the HTTP conversation with Morvek devices.
//
// One object per connected device (though not bound to one: a request may go to
// any address). Safe to use from several threads at once: each request takes an
// idle kept-alive connection to its host and port, or opens a new one when none is
// free, and hands it back when the reply was read whole, so sequential requests
// reuse one TCP connection. Plain HTTP/1.1 over the system's sockets: no TLS, no
// proxy, no redirect followed. A request carries the Host and Accept headers, and a
// body its Content-Length; nothing else (no Content-Type, Expect, user agent,
// credentials or cookies).
//
// Replies are framed by Boost.Beast's HTTP/1.1 response parser, fed from the socket as
// bytes arrive, and bounded whatever the device sends: at most max_interim_replies
// interim (1xx) replies before the final one, at most max_head_bytes of status line
// and headers and of trailer fields (and of any other line the parser has to wait for
// the end of), and at most max_reply_bytes of body, checked against each declared
// length and chunk size before any of it is kept. A line of a reply's head (its status
// line and header fields) may end with LF alone, as small embedded servers send it; the
// body, and the lines of a chunked body, are taken as the parser takes them.
//
// A request is repeated once, on a new connection, only when it went out on a reused
// idle connection that the device had closed (it ended or was reset before a byte of
// the reply came): a device may close an idle connection just as a request is sent on
// it. Each such retry is written to the diagnostic log. No other failure is retried.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo_module {

enum class HttpMethod { get, post, put, del };

// The text of a method as it goes on the wire: "GET", "POST", "PUT", "DELETE".
const char* method_name(HttpMethod method);

struct HttpResponse {
  long status = 0;
  std::string body;
};

// Limits of one request: how long the connection attempt may take, how long each
// wait of the request may last (for the device to take the request's bytes, and for
// each piece of its reply: the time since the request was sent or since the last byte
// received), and how long the whole request may take from its start to the last byte
// of its reply, so that a device that trickles its reply is cut off too.
// Requests without a RequestTimeout wait as long as the operating system's
// connection attempt and then the device's reply take, unless their session was made
// with limits of its own.
struct RequestTimeout {
  std::chrono::milliseconds connect{10000};
  std::chrono::seconds no_data{10};
  std::chrono::seconds overall{60};
};

// The limits of the timed request kinds (host-name read, sender-creating PUT, the
// DELETEs of a stream removal, and every request of the command-line tool): 10 s to
// connect, 10 s without data, 60 s in all.
inline constexpr RequestTimeout timed_request{};

class HttpSession {
 public:
  // Reply bodies larger than this fail with TransportError (kind other).
  static constexpr std::size_t max_reply_bytes = std::size_t{256} << 20;
  // A status line with its headers, or the trailer fields of a chunked body, longer
  // than this fail with TransportError (kind other).
  static constexpr std::size_t max_head_bytes = 64 * 1024;
  // More interim (1xx) replies than this before the final one fail with TransportError
  // (kind other).
  static constexpr int max_interim_replies = 8;

  HttpSession();
  // A session whose requests carry `default_timeout` unless they name limits of their
  // own. The command-line tool times every request so; the window's sessions have none.
  explicit HttpSession(std::optional<RequestTimeout> default_timeout);
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  // Sends one request and returns its status and body whatever the status.
  // `body` is sent (with its Content-Length) when given; a GET or DELETE sends
  // none. Without `timeout` the session's own limits apply (if it has any). Throws
  // TransportError when the request cannot be carried out.
  HttpResponse request(HttpMethod method, const std::string& url, std::optional<std::string_view> body,
                       std::optional<RequestTimeout> timeout = std::nullopt);

  HttpResponse get(const std::string& url, std::optional<RequestTimeout> timeout = std::nullopt) {
    return request(HttpMethod::get, url, std::nullopt, timeout);
  }
  HttpResponse post(const std::string& url, std::string_view body,
                    std::optional<RequestTimeout> timeout = std::nullopt) {
    return request(HttpMethod::post, url, body, timeout);
  }
  HttpResponse put(const std::string& url, std::string_view body,
                   std::optional<RequestTimeout> timeout = std::nullopt) {
    return request(HttpMethod::put, url, body, timeout);
  }
  HttpResponse del(const std::string& url, std::optional<RequestTimeout> timeout = std::nullopt) {
    return request(HttpMethod::del, url, std::nullopt, timeout);
  }

  // Stops the session for good: every request in progress, in any thread, fails at once
  // (TransportError kind aborted), whatever it was waiting for (the connection, the
  // device taking the request, the reply), and so does every later request. Safe to call
  // from any thread; a reader of many devices calls it when its window closes.
  void abort();

  // Lowers the body limit of this session's replies below max_reply_bytes (never above):
  // a reader of many devices at once keeps each device to a share that all of them
  // together can afford.
  void limit_reply_bytes(std::size_t bytes) { reply_limit_.store(std::min(bytes, max_reply_bytes)); }
  std::size_t reply_limit() const { return reply_limit_.load(); }

  // How many requests of this session were sent a second time because the device had
  // closed the idle connection they went out on.
  std::size_t retries() const { return retries_.load(); }

  // When this session last made progress: a request began, a connection was made, or a
  // byte of a reply came. A reader of many devices tells by it a device that answers from
  // one that has taken the request and says nothing. Safe to read from any thread.
  std::chrono::steady_clock::time_point last_progress() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_progress_.load()));
  }

 private:
  struct Idle {
    std::string endpoint;  // host and port
    int fd;
  };
  // An idle connection to `endpoint` that the device has not closed, or -1.
  int take_idle(const std::string& endpoint);
  void keep_idle(const std::string& endpoint, int fd);

  const std::optional<RequestTimeout> default_timeout_{};
  // Becomes readable when abort() was called; polled beside the socket in every wait.
  const int abort_fd_;
  std::atomic<bool> aborted_{false};
  std::atomic<std::size_t> retries_{0};
  std::atomic<std::size_t> reply_limit_{max_reply_bytes};
  // steady_clock ticks of last_progress()
  std::atomic<std::chrono::steady_clock::rep> last_progress_{std::chrono::steady_clock::now().time_since_epoch().count()};
  std::mutex mutex_;
  std::vector<Idle> idle_;
};

}  // namespace orvo_module
