#pragma once
// Work of the windows beyond the main one that must not hold the UI thread (making a
// route, reading a receiver anew, removing one): each piece runs on a std::jthread of its
// own with a stop token, and the runner is its owner. A failure that escapes the work is
// written to the diagnostic log. Finished threads are joined when more work is started;
// the runner's destruction asks every thread to stop and joins them all. On the UI thread
// it keeps handling the UI thread's events meanwhile, since a worker may be waiting for
// the UI thread (UiThread::run) before it can end.
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace tk {
class UiThread;
}

class BackgroundRunner {
 public:
  explicit BackgroundRunner(tk::UiThread& ui);
  ~BackgroundRunner();
  BackgroundRunner(const BackgroundRunner&) = delete;
  BackgroundRunner& operator=(const BackgroundRunner&) = delete;

  // Starts `work` on a thread of its own; `name` names it in the log. Any thread.
  void run(std::string name, std::function<void(std::stop_token)> work);

  // Threads started and not yet joined (finished ones are joined by the next `run`).
  std::size_t threads() const;

 private:
  struct Job {
    std::string name;
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  void reap();  // under mutex_

  tk::UiThread& ui_;
  mutable std::mutex mutex_;
  std::list<Job> jobs_;
};
