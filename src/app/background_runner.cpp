/*
 * Jobs live in a std::list under mutex_. Each job has a shared done flag that its thread sets
 * last, after the work and any logging, so reap() and the destructor can tell finished threads
 * apart without blocking.
 */
#include "app/background_runner.h"

#include <chrono>
#include <exception>
#include <vector>

#include "app/tk/interp.h"
#include "app/tk/ui_thread.h"
#include "base/diag_log.h"

BackgroundRunner::BackgroundRunner(tk::UiThread& ui) : ui_(ui) {}

BackgroundRunner::~BackgroundRunner() {
  std::list<Job> jobs;
  {
    std::lock_guard lock(mutex_);
    // Moved out under the lock, so the stops and joins below run without holding mutex_.
    jobs.swap(jobs_);
  }
  for (Job& job : jobs) job.thread.request_stop();
  if (ui_.is_current()) {
    // A worker may wait in UiThread::run for this very thread: handle its requests until
    // every worker has returned, then join.
    auto all_done = [&] {
      for (const Job& job : jobs) {
        if (!job.done->load()) return false;
      }
      return true;
    };
    while (!ui_.pump_until(all_done, std::chrono::milliseconds(100))) {
    }
  }
  for (Job& job : jobs) {
    if (job.thread.joinable()) job.thread.join();
  }
}

void BackgroundRunner::run(std::string name, std::function<void(std::stop_token)> work) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mutex_);
  // Joins only threads whose done flag is already set, so this never waits on work still running.
  reap();
  Job& job = jobs_.emplace_back();
  job.name = name;
  job.done = done;
  job.thread = std::jthread([work = std::move(work), name = std::move(name), done](std::stop_token stop) {
    try {
      work(stop);
    } catch (const std::exception& e) {
      diag::error("task " + name + " ended: " + tk::kind_of(e) + ": " + e.what());
    } catch (...) {
      diag::error("task " + name + " ended by an unknown failure");
    }
    // Set after both catch blocks, so it is set however the work ends.
    done->store(true);
  });
}

std::size_t BackgroundRunner::threads() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

void BackgroundRunner::reap() {
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = jobs_.erase(it);
    } else {
      ++it;
    }
  }
}
