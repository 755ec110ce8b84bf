#include "api/http_session.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>

#include "api/errors.h"

namespace orvo_module {
namespace {

using Clock = std::chrono::steady_clock;

// Idle connections kept beyond this number are closed.
constexpr std::size_t max_idle_connections = 8;
// A status line with its headers longer than this is not a reply of a device.
constexpr std::size_t max_header_bytes = 64 * 1024;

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

// Waits until `fd` is ready for `events`; false when the limit passed first.
bool wait_ready(int fd, short events, std::optional<std::chrono::milliseconds> limit, int abort_fd,
                const std::string& what) {
  std::optional<Clock::time_point> deadline;
  if (limit) deadline = Clock::now() + *limit;
  int n = poll_with_abort(fd, events, abort_fd, poll_millis(deadline), what);
  return n != 0;  // an error: the following call reports it
}

// One request's exchange over one connection.
class Exchange {
 public:
  Exchange(int fd, std::string what, std::optional<RequestTimeout> timeout, int abort_fd)
      : fd_(fd), abort_fd_(abort_fd), what_(std::move(what)) {
    if (timeout) wait_limit_ = std::chrono::duration_cast<std::chrono::milliseconds>(timeout->no_data);
  }

  [[noreturn]] void fail(TransportError::Kind kind, int error, const std::string& why) const {
    throw TransportError(kind, error, what_ + " failed: " + why);
  }

  void send_all(std::string_view data) {
    while (!data.empty()) {
      if (!wait_ready(fd_, POLLOUT, wait_limit_, abort_fd_, what_)) {
        fail(TransportError::Kind::timeout, ETIMEDOUT, "the device took no data for " + limit_text());
      }
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        fail(TransportError::Kind::dropped, errno, std::string("sending the request: ") + std::strerror(errno));
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Reads more of the reply into the buffer; false at the end of the stream.
  bool receive() {
    char chunk[16384];
    for (;;) {
      if (!wait_ready(fd_, POLLIN, wait_limit_, abort_fd_, what_)) {
        fail(TransportError::Kind::timeout, ETIMEDOUT, "no data from the device for " + limit_text());
      }
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        fail(TransportError::Kind::dropped, errno, std::string("receiving the reply: ") + std::strerror(errno));
      }
      if (n == 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
      received_any_ = true;
      return true;
    }
  }

  // One line of the reply's head or of a chunked body, without its line end.
  std::string line(std::size_t limit) {
    for (;;) {
      std::size_t end = buffer_.find('\n', pos_);
      if (end != std::string::npos) {
        std::string text = buffer_.substr(pos_, end - pos_);
        pos_ = end + 1;
        if (!text.empty() && text.back() == '\r') text.pop_back();
        return text;
      }
      if (buffer_.size() - pos_ > limit) fail(TransportError::Kind::other, 0, "reply line too long");
      if (!receive()) broken_off();
    }
  }

  // Exactly `count` bytes of the body.
  void body_bytes(std::size_t count, std::string& body) {
    while (buffer_.size() - pos_ < count) {
      if (!receive()) broken_off();
    }
    append_body(body, std::string_view(buffer_).substr(pos_, count));
    pos_ += count;
    compact();
  }

  // The rest of the stream, to its end.
  void body_to_end(std::string& body) {
    do {
      append_body(body, std::string_view(buffer_).substr(pos_));
      pos_ = buffer_.size();
      compact();
    } while (receive());
  }

  [[noreturn]] void broken_off() const {
    fail(TransportError::Kind::dropped, 0,
         received_any_ ? "the device closed the connection in the middle of its reply"
                       : "the device closed the connection without a reply");
  }

 private:
  std::string limit_text() const {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(*wait_limit_).count()) + " seconds";
  }
  void append_body(std::string& body, std::string_view data) const {
    if (body.size() + data.size() > HttpSession::max_reply_bytes) {
      fail(TransportError::Kind::other, 0, "reply larger than " + std::to_string(HttpSession::max_reply_bytes) + " bytes");
    }
    body.append(data);
  }
  void compact() {
    if (pos_ > 65536 && pos_ * 2 > buffer_.size()) {
      buffer_.erase(0, pos_);
      pos_ = 0;
    }
  }

  int fd_;
  int abort_fd_;
  std::string what_;
  std::optional<std::chrono::milliseconds> wait_limit_;
  std::string buffer_;
  std::size_t pos_ = 0;
  bool received_any_ = false;
};

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string trim(const std::string& text) {
  std::size_t b = text.find_first_not_of(" \t"), e = text.find_last_not_of(" \t");
  return b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
}

// Reads one reply; sets `reusable` when the connection may carry another request.
HttpResponse read_reply(Exchange& x, bool& reusable) {
  HttpResponse response;
  std::string version;
  std::map<std::string, std::string> headers;  // lower-case names; a repeated one keeps its last value
  // Interim (1xx) replies come before the final one.
  do {
    std::string status_line = x.line(max_header_bytes);
    if (status_line.compare(0, 5, "HTTP/") != 0 || status_line.size() < 12 || status_line[8] != ' ' ||
        !std::isdigit(static_cast<unsigned char>(status_line[9])) ||
        !std::isdigit(static_cast<unsigned char>(status_line[10])) ||
        !std::isdigit(static_cast<unsigned char>(status_line[11]))) {
      x.fail(TransportError::Kind::dropped, 0, "the device's reply is not HTTP");
    }
    version = status_line.substr(5, 3);
    response.status = std::stol(status_line.substr(9, 3));
    headers.clear();
    std::size_t head_bytes = status_line.size();
    for (;;) {
      std::string header = x.line(max_header_bytes);
      if (header.empty()) break;
      head_bytes += header.size();
      if (head_bytes > max_header_bytes) x.fail(TransportError::Kind::other, 0, "reply headers too long");
      std::size_t colon = header.find(':');
      if (colon == std::string::npos) continue;
      headers[lower(trim(header.substr(0, colon)))] = trim(header.substr(colon + 1));
    }
  } while (response.status >= 100 && response.status < 200);

  auto header = [&](const char* name) -> std::string {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  };
  std::string connection = lower(header("connection"));
  reusable = version == "1.1" ? connection.find("close") == std::string::npos
                              : connection.find("keep-alive") != std::string::npos;
  if (response.status == 204 || response.status == 304) return response;

  std::string encoding = lower(header("transfer-encoding"));
  if (!encoding.empty() && encoding != "identity") {
    if (encoding.size() < 7 || encoding.compare(encoding.size() - 7, 7, "chunked") != 0) {
      // Another coding without chunked: the body runs to the end of the stream.
      reusable = false;
      x.body_to_end(response.body);
      return response;
    }
    for (;;) {
      std::string size_line = x.line(1024);
      std::size_t size = 0;
      std::size_t digits = 0;
      for (char c : size_line) {
        int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                            : -1;
        if (v < 0) break;
        if (++digits > 15) x.fail(TransportError::Kind::other, 0, "chunk size too large");
        size = size * 16 + static_cast<std::size_t>(v);
      }
      if (digits == 0) x.fail(TransportError::Kind::dropped, 0, "bad chunk in the device's reply");
      if (size == 0) break;
      x.body_bytes(size, response.body);
      if (!x.line(2).empty()) x.fail(TransportError::Kind::dropped, 0, "bad chunk in the device's reply");
    }
    while (!x.line(max_header_bytes).empty()) {
    }  // trailer fields
    return response;
  }
  std::string length = header("content-length");
  if (!length.empty()) {
    if (length.size() > 15 || length.find_first_not_of("0123456789") != std::string::npos) {
      x.fail(TransportError::Kind::dropped, 0, "bad Content-Length in the device's reply");
    }
    std::size_t size = std::stoull(length);
    if (size > HttpSession::max_reply_bytes) {
      x.fail(TransportError::Kind::other, 0, "reply larger than " + std::to_string(HttpSession::max_reply_bytes) + " bytes");
    }
    x.body_bytes(size, response.body);
    return response;
  }
  reusable = false;
  x.body_to_end(response.body);
  return response;
}

// A new connection to the URL's host and port within the connect limit (none: as long
// as the operating system tries).
int open_connection(const Url& url, const std::string& what, std::optional<std::chrono::milliseconds> limit,
                    int abort_fd) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(url.host.c_str(), url.port.c_str(), &hints, &found);
  if (rc != 0) {
    throw TransportError(TransportError::Kind::connect, 0,
                         what + " failed: cannot resolve " + url.host + ": " + ::gai_strerror(rc));
  }
  std::optional<Clock::time_point> deadline;
  if (limit) deadline = Clock::now() + *limit;
  int error = 0;
  bool timed_out = false;
  for (addrinfo* a = found; a && !timed_out; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      error = errno;
      continue;
    }
    int r = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (r != 0 && errno == EINPROGRESS) {
      int n;
      try {
        n = poll_with_abort(fd, POLLOUT, abort_fd, poll_millis(deadline), what);
      } catch (...) {
        ::close(fd);
        ::freeaddrinfo(found);
        throw;
      }
      if (n == 0) {
        timed_out = true;
        errno = ETIMEDOUT;
      } else {
        int so_error = 0;
        socklen_t len = sizeof so_error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
        errno = so_error;
        r = so_error == 0 ? 0 : -1;
      }
    }
    if (r == 0) {
      ::freeaddrinfo(found);
      int yes = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      return fd;
    }
    error = errno;
    ::close(fd);
  }
  ::freeaddrinfo(found);
  if (timed_out) {
    throw TransportError(TransportError::Kind::timeout, ETIMEDOUT,
                         what + " failed: no connection to " + url.authority + " within " +
                             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(*limit).count()) +
                             " seconds");
  }
  throw TransportError(TransportError::Kind::connect, error,
                       what + " failed: cannot connect to " + url.authority + ": " + std::strerror(error));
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
    idle_.erase(it);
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

  int fd = take_idle(endpoint);
  if (fd < 0) {
    std::optional<std::chrono::milliseconds> limit;
    if (timeout) limit = timeout->connect;
    fd = open_connection(u, what, limit, abort_fd_);
  }
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};

  Exchange exchange(fd, what, timeout, abort_fd_);
  if (data.size() <= 65536) {
    message.append(data);
    exchange.send_all(message);
  } else {
    exchange.send_all(message);
    exchange.send_all(data);
  }
  bool reusable = false;
  HttpResponse response = read_reply(exchange, reusable);
  if (reusable) {
    keep_idle(endpoint, fd);
    closer.fd = -1;
  }
  return response;
}

}  // namespace orvo_module
