#pragma once
// HttpSession: the client side of the HTTP conversation with Morvek devices.
//
// One object per connected device (though not bound to one: a request may go to
// any address). Safe to use from several threads at once: each request takes a
// free transfer handle from a small pool, or a new one when all are busy, and
// each handle keeps its connections alive, so sequential requests reuse one TCP
// connection. Bodies go with Content-Length and without Content-Type or Expect
// headers; no proxy is used, no redirect followed and no request is ever repeated
// after a failure. The session carries no credentials, cookies or headers of its
// own.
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

// Limits of one request: how long the connection attempt may take, and how long
// the request may go without receiving any data (checked in whole seconds).
// Requests without a RequestTimeout wait as long as the operating system's
// connection attempt and then the device's reply take.
struct RequestTimeout {
  std::chrono::milliseconds connect{10000};
  std::chrono::seconds no_data{10};
};

// The limits of the three timed request kinds (host-name read, sender-creating
// PUT, the DELETEs of a stream removal): 10 s to connect, 10 s without data.
inline constexpr RequestTimeout timed_request{};

class HttpSession {
 public:
  // Replies larger than this fail with TransportError (kind other).
  static constexpr std::size_t max_reply_bytes = std::size_t{256} << 20;

  HttpSession();
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  // Sends one request and returns its status and body whatever the status.
  // `body` is sent (with its Content-Length) when given; a GET or DELETE sends
  // none. Throws TransportError when the request cannot be carried out.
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

 private:
  void* acquire();
  void release(void* handle);

  std::mutex mutex_;
  std::vector<void*> idle_;  // CURL easy handles, each with its live connections
};

}  // namespace orvo_module
