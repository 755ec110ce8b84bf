/*
 * Lets other threads run work on the thread that constructed the UiThread and wait for it, and
 * drives that thread's Tcl timers and event loop. `run` keeps a Job on the caller's stack, queues
 * a Tcl event that points at it, wakes the UI thread and waits on the Job's condition variable;
 * `run_job` then runs the work on the UI thread, keeps any exception and marks the Job done.
 * `every` and `after` put a Timer on the heap and register it through `run`, so the handler is
 * always created on the UI thread. `loop`, `pump_until` and `pump_ready` differ only in when they
 * stop calling Tcl_DoOneEvent.
 */
#include "app/tk/ui_thread.h"

#include <tk.h>

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

#include "base/diag_log.h"

namespace tk {
namespace {

// Lives on the waiting thread's stack for the whole of `run`, so `fn` may point at the caller's
// function without copying it.
struct Job {
  const std::function<void()>* fn;
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr failure;
};

struct JobEvent {
  Tcl_Event header;  // must come first: Tcl frees the event through it
  Job* job;
};

// Returning 1 tells Tcl the event was handled, so Tcl frees it and does not call it again.
int run_job(Tcl_Event* ev, int /*flags*/) {
  Job* job = reinterpret_cast<JobEvent*>(ev)->job;
  try {
    (*job->fn)();
  } catch (...) {
    job->failure = std::current_exception();
  }
  // Notify while holding the lock: the worker owns the Job and destroys it as soon as it
  // sees `done`, so the condition variable must not be touched after the unlock.
  std::lock_guard lock(job->mutex);
  job->done = true;
  job->cv.notify_one();
  return 1;
}

// Owned by the Tcl timer chain once registered: `fire` deletes a one-shot Timer, while a repeating
// one is re-registered on each pass.
struct Timer {
  std::chrono::milliseconds period;
  std::function<void()> fn;
  bool repeat;
};

void fire(ClientData data) {
  auto* t = static_cast<Timer*>(data);
  try {
    t->fn();
  } catch (const std::exception& e) {
    diag::error(std::string("timer cycle failed: ") + e.what());
  } catch (...) {
    diag::error("timer cycle failed");
  }
  // Rescheduling after `fn` returns means each period counts from the end of the previous cycle,
  // not from its start.
  if (t->repeat) {
    Tcl_CreateTimerHandler(static_cast<int>(t->period.count()), fire, t);
  } else {
    delete t;
  }
}

}  // namespace

UiThread::UiThread() : thread_(Tcl_GetCurrentThread()) {}

bool UiThread::is_current() const { return Tcl_GetCurrentThread() == thread_; }

void UiThread::run(const std::function<void()>& fn) {
  if (is_current()) {
    fn();
    return;
  }
  Job job;
  job.fn = &fn;
  auto* ev = reinterpret_cast<JobEvent*>(Tcl_Alloc(sizeof(JobEvent)));
  ev->header.proc = run_job;
  ev->header.nextPtr = nullptr;
  ev->job = &job;
  Tcl_ThreadQueueEvent(thread_, &ev->header, TCL_QUEUE_TAIL);
  // The alert wakes the UI thread if it is blocked inside Tcl_DoOneEvent, so the queued job does
  // not wait for an unrelated event.
  Tcl_ThreadAlert(thread_);
  std::unique_lock lock(job.mutex);
  job.cv.wait(lock, [&] { return job.done; });
  if (job.failure) std::rethrow_exception(job.failure);
}

void UiThread::every(std::chrono::milliseconds period, std::function<void()> fn) {
  auto* t = new Timer{period, std::move(fn), true};
  run([t] { Tcl_CreateTimerHandler(static_cast<int>(t->period.count()), fire, t); });
}

void UiThread::after(std::chrono::milliseconds delay, std::function<void()> fn) {
  auto* t = new Timer{delay, std::move(fn), false};
  run([t] { Tcl_CreateTimerHandler(static_cast<int>(t->period.count()), fire, t); });
}

void UiThread::loop() {
  while (Tk_GetNumMainWindows() > 0) Tcl_DoOneEvent(TCL_ALL_EVENTS);
}

bool UiThread::pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // A short timer makes sure DoOneEvent wakes up to look at the condition again.
  bool tick = false;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    tick = false;
    // Without this timer, Tcl_DoOneEvent could block indefinitely with no events, and neither
    // `done` nor the deadline would be checked; deleting the handler afterwards keeps timers from
    // piling up across passes.
    Tcl_TimerToken token = Tcl_CreateTimerHandler(10, [](ClientData d) { *static_cast<bool*>(d) = true; }, &tick);
    Tcl_DoOneEvent(TCL_ALL_EVENTS);
    Tcl_DeleteTimerHandler(token);
  }
  return true;
}

void UiThread::pump_ready() {
  // Stops as soon as Tcl_DoOneEvent reports that nothing was ready.
  while (Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT)) {
  }
}

}  // namespace tk
