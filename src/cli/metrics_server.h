#pragma once
// The HTTP endpoint of `orvo watch --metrics`: GET /metrics answers the text last
// published, on a thread of its own. Requests are framed by Beast's parser and replies
// written by Beast; one connection at a time, each bounded in time and size.
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace orvo_cli {

class MetricsServer {
 public:
  // Listens on `address` (IPv4) and `port`; throws Failure with the reason when it cannot.
  MetricsServer(const std::string& address, int port);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // The text that GET /metrics answers from now on.
  void publish(std::string text);
  // From now on GET /metrics answers what `make` writes, called on the server's thread at
  // each request: metrics that are scraped less often than they change are written only
  // when asked for.
  void publish(std::function<std::string()> make);

 private:
  void serve(std::stop_token stop);
  void answer(int connection);

  int listener_ = -1;
  std::mutex mutex_;
  std::string text_;
  std::function<std::string()> make_;
  std::jthread thread_;
};

// "HOST:PORT", "HOST" (the default port) or ":PORT" (every address); HOST an IPv4
// address or "localhost". Throws UsageError.
std::pair<std::string, int> metrics_address(const std::string& text);

}  // namespace orvo_cli
