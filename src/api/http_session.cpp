#include "api/http_session.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "api/errors.h"
#include "api/tcp_connect.h"
#include "base/diag_log.h"

namespace orvo_module {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

// Idle connections kept beyond this number are closed.
constexpr std::size_t max_idle_connections = 8;

struct Url {
  std::string host;  // without the brackets of an IPv6 address
  std::string port = "80";
  std::string authority;  // as it stands in the URL: the Host header
  std::string target;     // path and query; "/" when the URL has none
};

// "http://" authority [path]; the authority is a host or a bracketed IPv6 address,
// with an optional port.
Url parse_url(const std::string& url) {
  static const std::string scheme = "http://";
  if (url.compare(0, scheme.size(), scheme) != 0) throw ArgumentError("not an http:// URL: " + url);
  std::size_t slash = url.find('/', scheme.size());
  Url u;
  u.authority = url.substr(scheme.size(), slash == std::string::npos ? std::string::npos : slash - scheme.size());
  u.target = slash == std::string::npos ? "/" : url.substr(slash);
  std::string_view a = u.authority;
  std::size_t port_colon = std::string_view::npos;
  if (!a.empty() && a.front() == '[') {
    std::size_t close = a.find(']');
    if (close == std::string_view::npos) throw ArgumentError("bad host in URL: " + url);
    u.host = std::string(a.substr(1, close - 1));
    if (close + 1 < a.size()) {
      if (a[close + 1] != ':') throw ArgumentError("bad host in URL: " + url);
      port_colon = close + 1;
    }
  } else {
    port_colon = a.rfind(':');
    u.host = std::string(a.substr(0, port_colon));
  }
  if (port_colon != std::string_view::npos) u.port = std::string(a.substr(port_colon + 1));
  if (u.host.empty() || u.port.empty() || u.port.find_first_not_of("0123456789") != std::string::npos) {
    throw ArgumentError("bad host in URL: " + url);
  }
  return u;
}

// The time left until `deadline` for poll(): -1 (no limit) when there is no deadline.
int poll_millis(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

[[noreturn]] void fail_aborted(const std::string& what) {
  throw TransportError(TransportError::Kind::aborted, ECANCELED, what + " failed: the request was stopped");
}

// Polls `fd` for `events` and the session's abort descriptor together; returns poll's
// count for `fd` (0 on time-out) and throws when the session was stopped.
int poll_with_abort(int fd, short events, int abort_fd, int millis, const std::string& what) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {abort_fd, POLLIN, 0}};
    int n = ::poll(p, abort_fd >= 0 ? 2 : 1, millis);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0 && abort_fd >= 0 && p[1].revents != 0) fail_aborted(what);
    return n;
  }
}

// A limit as it is written in messages: "10 seconds", "1 second", "0.3 seconds".
std::string limit_text(std::chrono::milliseconds limit) {
  long long ms = limit.count();
  if (ms == 1000) return "1 second";
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " seconds";
  char text[48];
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(ms) / 1000.0);
  std::string out = text;
  while (out.back() == '0') out.pop_back();
  return out + " seconds";
}

// The reply body as a string that grows as its bytes arrive. Unlike Beast's
// string_body it reserves no room for a declared length: a Content-Length or a chunk
// size alone allocates nothing, whatever the device declares.
struct GrowingBody {
  using value_type = std::string;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      std::size_t n = 0;
      for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
        net::const_buffer b = *it;
        body_.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      ec = {};
      return n;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using ReplyParser = http::response_parser<GrowingBody>;

// One request's exchange over one connection: sends the request and reads its reply
// through the parser, within the request's limits.
class Exchange {
 public:
  Exchange(int fd, const std::string& what, std::optional<RequestTimeout> timeout,
           std::optional<Clock::time_point> deadline, int abort_fd, std::size_t body_limit,
           std::atomic<Clock::rep>& progress)
      : fd_(fd), abort_fd_(abort_fd), body_limit_(body_limit), what_(what), deadline_(deadline), progress_(progress) {
    if (timeout) {
      wait_limit_ = std::chrono::duration_cast<std::chrono::milliseconds>(timeout->no_data);
      overall_ = std::chrono::duration_cast<std::chrono::milliseconds>(timeout->overall);
    }
  }

  [[noreturn]] void fail(TransportError::Kind kind, int error, const std::string& why) const {
    throw TransportError(kind, error, what_ + " failed: " + why);
  }

  // True when the connection ended (closed or reset by the device) before a byte of the
  // reply came: the device did not take the request, and it may go again elsewhere.
  bool closed_before_reply() const { return closed_before_reply_; }

  void send_all(std::string_view data) {
    while (!data.empty()) {
      wait(POLLOUT, "the device took no data for ");
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        int error = errno;
        closed_before_reply_ = error == EPIPE || error == ECONNRESET;
        fail(TransportError::Kind::dropped, error, std::string("sending the request: ") + std::strerror(error));
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Reads the reply: interim replies first, then the final one. Sets `reusable` when the
  // connection may carry another request.
  HttpResponse read_reply(bool& reusable) {
    for (int interim = 0;; ++interim) {
      ReplyParser parser;
      // Not eager until the head is parsed: eager parsing goes on into the body in the
      // same call, and loses the verdict on a declared length beyond the body limit.
      parser.eager(false);
      // The head's limit counts the device's bytes (see feed_head); the parser sees them
      // with a CR added to each bare LF, at most twice as many.
      parser.header_limit(static_cast<std::uint32_t>(2 * HttpSession::max_head_bytes + 4));
      parser.body_limit(static_cast<std::uint64_t>(body_limit_));
      read_message(parser);
      const auto& message = parser.get();
      const long status = static_cast<long>(message.result_int());
      if (status >= 100 && status < 200) {
        if (interim == HttpSession::max_interim_replies) {
          fail(TransportError::Kind::other, 0,
               "the device sent more than " + std::to_string(HttpSession::max_interim_replies) +
                   " interim replies");
        }
        continue;
      }
      reusable = parser.keep_alive() && pos_ == buffer_.size();
      return HttpResponse{status, std::move(parser.get().body())};
    }
  }

 private:
  // The head of one message (its status line and header fields) as the parser gets it:
  // a line may end with LF alone, as small embedded HTTP servers send it, and the parser
  // takes only CRLF, so each bare LF of the head gains its CR here. The body is never
  // touched; neither are the lines of a chunked body (its sizes and trailer fields).
  struct Head {
    std::string text;        // the head so far with every line ending in CRLF
    std::size_t parsed = 0;  // bytes of `text` the parser has taken
    std::size_t taken = 0;   // the device's own bytes of it: what the header limit counts
    std::size_t line = 0;    // bytes of the current line before its LF
    bool after_cr = false;   // the last byte taken was a CR
    bool complete = false;   // the empty line that ends the head was taken
  };

  // Moves bytes of the buffer into `head` up to the end of the head (the first empty line,
  // ended by CRLF or LF), or all of them when it has not come yet.
  void take_head_bytes(Head& head) {
    std::size_t i = pos_;
    for (; i < buffer_.size() && !head.complete; ++i) {
      const char c = buffer_[i];
      if (c == '\n') {
        if (!head.after_cr) head.text += '\r';
        head.text += '\n';
        head.complete = head.line == 0 || (head.line == 1 && head.after_cr);
        head.line = 0;
        head.after_cr = false;
      } else {
        head.text += c;
        ++head.line;
        head.after_cr = c == '\r';
      }
    }
    head.taken += i - pos_;
    consume(i - pos_);
  }

  // Passes the head received so far to the parser: the part it has not taken yet (it
  // takes the status line and whole fields as it goes, and waits for the rest).
  void feed_head(ReplyParser& parser, Head& head) {
    take_head_bytes(head);
    if (head.taken > HttpSession::max_head_bytes) parse_failure(http::error::header_limit);
    beast::error_code ec;
    head.parsed += parser.put(net::const_buffer(head.text.data() + head.parsed, head.text.size() - head.parsed), ec);
    if (ec && ec != http::error::need_more) parse_failure(ec);
    if (parser.is_header_done() ? head.parsed != head.text.size() : head.complete) {
      // The parser ended the head elsewhere than at its empty line.
      fail(TransportError::Kind::dropped, 0, "the device's reply is not HTTP (its head ends out of place)");
    }
  }

  // Drops `n` bytes from the front of what the buffer holds.
  void consume(std::size_t n) {
    pos_ += n;
    if (pos_ == buffer_.size()) {
      buffer_.clear();
      pos_ = 0;
    }
  }

  // Feeds the parser until its message is complete.
  void read_message(ReplyParser& parser) {
    Head head;
    for (;;) {
      if (pos_ < buffer_.size()) {
        if (!parser.is_header_done()) {
          feed_head(parser, head);
        } else {
          beast::error_code ec;
          consume(parser.put(net::const_buffer(buffer_.data() + pos_, buffer_.size() - pos_), ec));
          if (ec && ec != http::error::need_more) parse_failure(ec);
        }
        if (parser.is_done()) return;
        if (parser.is_header_done() && !parser.eager()) {
          const auto length = parser.content_length();
          if (length && *length > body_limit_) parse_failure(http::error::body_limit);
          parser.eager(true);
          continue;
        }
        // After the head the parser waits for the end of a chunk's size line or of the
        // trailer fields and keeps what it has: bounded here, as the parser bounds only
        // the head itself.
        if (parser.is_header_done() && buffer_.size() - pos_ > HttpSession::max_head_bytes) {
          fail(TransportError::Kind::other, 0,
               "the reply's trailer fields or chunk size line are longer than " +
                   std::to_string(HttpSession::max_head_bytes) + " bytes");
        }
      }
      if (!receive()) {
        if (!parser.got_some()) broken_off();
        beast::error_code ec;
        parser.put_eof(ec);
        if (ec) parse_failure(ec);
        return;
      }
    }
  }

  [[noreturn]] void parse_failure(const beast::error_code& ec) const {
    if (ec == http::error::body_limit) {
      fail(TransportError::Kind::other, 0,
           "reply larger than " + std::to_string(body_limit_) + " bytes");
    }
    if (ec == http::error::header_limit) {
      fail(TransportError::Kind::other, 0,
           "the reply's headers are longer than " + std::to_string(HttpSession::max_head_bytes) + " bytes");
    }
    if (ec == http::error::partial_message) broken_off();
    fail(TransportError::Kind::dropped, 0, "the device's reply is not HTTP (" + ec.message() + ")");
  }

  [[noreturn]] void broken_off() const {
    fail(TransportError::Kind::dropped, 0,
         received_any_ ? "the device closed the connection in the middle of its reply"
                       : "the device closed the connection without a reply");
  }

  // Waits until the socket is ready for `events`, within the wait limit and what is left
  // of the overall limit; fails on time-out.
  void wait(short events, const char* no_data_text) {
    std::optional<Clock::time_point> until;
    if (wait_limit_) until = Clock::now() + *wait_limit_;
    bool overall_first = false;
    if (deadline_ && (!until || *deadline_ <= *until)) {
      until = deadline_;
      overall_first = true;
    }
    if (poll_with_abort(fd_, events, abort_fd_, poll_millis(until), what_) != 0) return;
    if (overall_first) {
      fail(TransportError::Kind::timeout, ETIMEDOUT,
           "the device did not complete the exchange within " + limit_text(*overall_));
    }
    fail(TransportError::Kind::timeout, ETIMEDOUT, no_data_text + limit_text(*wait_limit_));
  }

  // Reads more of the reply into the buffer; false at the end of the stream.
  bool receive() {
    char chunk[16384];
    for (;;) {
      wait(POLLIN, "no data from the device for ");
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        int error = errno;
        closed_before_reply_ = !received_any_ && error == ECONNRESET;
        fail(TransportError::Kind::dropped, error, std::string("receiving the reply: ") + std::strerror(error));
      }
      if (n == 0) {
        closed_before_reply_ = !received_any_;
        return false;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
      received_any_ = true;
      progress_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
      return true;
    }
  }

  int fd_;
  int abort_fd_;
  std::size_t body_limit_;
  const std::string& what_;
  std::optional<Clock::time_point> deadline_;
  std::optional<std::chrono::milliseconds> wait_limit_;
  std::optional<std::chrono::milliseconds> overall_;
  std::atomic<Clock::rep>& progress_;  // the session's last_progress()
  std::string buffer_;  // bytes received and not yet taken by the parser, from pos_ on
  std::size_t pos_ = 0;
  bool received_any_ = false;
  bool closed_before_reply_ = false;
};

// A new connection to the URL's host and port within the connect limit (none: as long
// as the operating system tries), and before the request's overall deadline if it has one.
int open_connection(const Url& url, const std::string& what, std::optional<std::chrono::milliseconds> limit,
                    std::optional<Clock::time_point> overall_deadline, int abort_fd) {
  std::optional<Clock::time_point> deadline;
  if (limit) deadline = Clock::now() + *limit;
  bool overall_first = false;
  if (overall_deadline && (!deadline || *overall_deadline < *deadline)) {
    deadline = overall_deadline;
    overall_first = true;
  }
  TcpConnectResult c = tcp_connect(url.host, url.port, deadline, abort_fd);
  using Failure = TcpConnectResult::Failure;
  switch (c.failure) {
    case Failure::none: {
      int yes = 1;
      ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      return c.fd;
    }
    case Failure::resolve:
      throw TransportError(TransportError::Kind::connect, 0,
                           what + " failed: cannot resolve " + url.host + ": " + c.reason);
    case Failure::timeout: {
      std::string why = overall_first ? "no connection to " + url.authority + " before the request's time ran out"
                                      : "no connection to " + url.authority + " within " + limit_text(*limit);
      throw TransportError(TransportError::Kind::timeout, ETIMEDOUT, what + " failed: " + why);
    }
    case Failure::aborted: fail_aborted(what);
    case Failure::connect: break;
  }
  throw TransportError(TransportError::Kind::connect, c.error,
                       what + " failed: cannot connect to " + url.authority + ": " + c.reason);
}

}  // namespace

const char* method_name(HttpMethod method) {
  switch (method) {
    case HttpMethod::get: return "GET";
    case HttpMethod::post: return "POST";
    case HttpMethod::put: return "PUT";
    case HttpMethod::del: return "DELETE";
  }
  return "GET";
}

HttpSession::HttpSession() : HttpSession(std::nullopt) {}

HttpSession::HttpSession(std::optional<RequestTimeout> default_timeout)
    : default_timeout_(default_timeout), abort_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

HttpSession::~HttpSession() {
  for (const Idle& idle : idle_) ::close(idle.fd);
  if (abort_fd_ >= 0) ::close(abort_fd_);
}

void HttpSession::abort() {
  aborted_.store(true);
  if (abort_fd_ >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(abort_fd_, &one, sizeof one);
  }
}

int HttpSession::take_idle(const std::string& endpoint) {
  std::lock_guard lock(mutex_);
  for (auto it = idle_.end(); it != idle_.begin();) {
    --it;
    if (it->endpoint != endpoint) continue;
    int fd = it->fd;
    it = idle_.erase(it);
    // An idle connection has nothing to read; if it has, the device closed it (or sent
    // what no request asked for), and it cannot carry a request.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) == 0) return fd;
    ::close(fd);
  }
  return -1;
}

void HttpSession::keep_idle(const std::string& endpoint, int fd) {
  {
    std::lock_guard lock(mutex_);
    if (idle_.size() < max_idle_connections) {
      idle_.push_back({endpoint, fd});
      return;
    }
  }
  ::close(fd);
}

HttpResponse HttpSession::request(HttpMethod method, const std::string& url, std::optional<std::string_view> body,
                                  std::optional<RequestTimeout> timeout) {
  if (!timeout) timeout = default_timeout_;
  const std::string what = std::string(method_name(method)) + " " + url;
  if (aborted_.load()) fail_aborted(what);
  Url u = parse_url(url);
  std::string endpoint = u.host + "|" + u.port;

  std::string message = std::string(method_name(method)) + " " + u.target + " HTTP/1.1\r\nHost: " + u.authority +
                        "\r\nAccept: */*\r\n";
  bool with_body = method == HttpMethod::post || method == HttpMethod::put;
  std::string_view data = with_body ? body.value_or(std::string_view{}) : std::string_view{};
  if (with_body) message += "Content-Length: " + std::to_string(data.size()) + "\r\n";
  message += "\r\n";
  const bool body_apart = data.size() > 65536;
  if (!body_apart) message.append(data);

  std::optional<Clock::time_point> deadline;
  if (timeout) deadline = Clock::now() + timeout->overall;
  last_progress_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  for (bool first = true;; first = false) {
    // Only the first attempt may take an idle connection; a repeat goes on a new one.
    int fd = first ? take_idle(endpoint) : -1;
    const bool reused = fd >= 0;
    if (fd < 0) {
      std::optional<std::chrono::milliseconds> limit;
      if (timeout) limit = timeout->connect;
      fd = open_connection(u, what, limit, deadline, abort_fd_);
      last_progress_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    }
    struct Closer {
      int fd;
      ~Closer() {
        if (fd >= 0) ::close(fd);
      }
    } closer{fd};

    Exchange exchange(fd, what, timeout, deadline, abort_fd_, reply_limit_.load(), last_progress_);
    try {
      exchange.send_all(message);
      if (body_apart) exchange.send_all(data);
      bool reusable = false;
      HttpResponse response = exchange.read_reply(reusable);
      if (reusable) {
        keep_idle(endpoint, fd);
        closer.fd = -1;
      }
      return response;
    } catch (const TransportError& e) {
      if (!reused || !exchange.closed_before_reply() || aborted_.load()) throw;
      std::size_t count = ++retries_;
      diag::info("retry " + std::to_string(count) + " of this session: " + e.what() +
                 " on a kept-alive connection; sent again on a new connection");
    }
  }
}

}  // namespace orvo_module
