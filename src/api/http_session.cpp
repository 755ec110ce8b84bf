#include "api/http_session.h"

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>

#include "api/errors.h"

namespace orvo_module {
namespace {

// Idle handles kept beyond this number are closed with their connections.
constexpr std::size_t max_idle_handles = 8;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) std::abort();
  });
}

struct Transfer {
  std::string body;
  bool too_large = false;
};

size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->body.size() + n > HttpSession::max_reply_bytes) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

TransportError::Kind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return TransportError::Kind::connect;
    case CURLE_OPERATION_TIMEDOUT:
      return TransportError::Kind::timeout;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
      return TransportError::Kind::dropped;
    default:
      return TransportError::Kind::other;
  }
}

// Removes the headers that libcurl would add on its own for a body.
struct HeaderList {
  curl_slist* list = nullptr;
  HeaderList() {
    list = curl_slist_append(list, "Content-Type:");
    list = curl_slist_append(list, "Expect:");
  }
  ~HeaderList() { curl_slist_free_all(list); }
};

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

HttpSession::HttpSession() { global_init(); }

HttpSession::~HttpSession() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

void* HttpSession::acquire() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  CURL* h = curl_easy_init();
  if (!h) throw TransportError(TransportError::Kind::other, CURLE_FAILED_INIT, "cannot create an HTTP transfer");
  return h;
}

void HttpSession::release(void* handle) {
  {
    std::lock_guard lock(mutex_);
    if (idle_.size() < max_idle_handles) {
      idle_.push_back(handle);
      return;
    }
  }
  curl_easy_cleanup(static_cast<CURL*>(handle));
}

HttpResponse HttpSession::request(HttpMethod method, const std::string& url, std::optional<std::string_view> body,
                                  std::optional<RequestTimeout> timeout) {
  CURL* h = static_cast<CURL*>(acquire());
  struct Release {
    HttpSession* self;
    CURL* h;
    ~Release() { self->release(h); }
  } release_guard{this, h};

  // Resetting keeps the handle's live connections, so they are reused.
  curl_easy_reset(h);
  static const HeaderList headers;
  char error[CURL_ERROR_SIZE] = {};
  Transfer transfer;

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  if (timeout) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout->connect.count()));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(timeout->no_data.count()));
  }

  switch (method) {
    case HttpMethod::get:
    case HttpMethod::del:
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      if (method == HttpMethod::del) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
      break;
    case HttpMethod::post:
    case HttpMethod::put: {
      std::string_view data = body.value_or(std::string_view{});
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, data.data() ? data.data() : "");
      if (method == HttpMethod::put) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
      break;
    }
  }

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    std::string what = std::string(method_name(method)) + " " + url + " failed: ";
    if (transfer.too_large) {
      what += "reply larger than " + std::to_string(max_reply_bytes) + " bytes";
    } else {
      what += error[0] ? error : curl_easy_strerror(rc);
    }
    throw TransportError(transfer.too_large ? TransportError::Kind::other : kind_of(rc), rc, what);
  }
  HttpResponse response;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(transfer.body);
  return response;
}

}  // namespace orvo_module
