#pragma once
// Carrying widget work to the UI thread, and the UI thread's timers and loop.
//
// `run` is the one way a worker touches widgets: the work is queued to the UI thread and
// the worker waits until it has been carried out, so one worker's changes happen in the
// order it asks for them and its reads see current values. A failure inside the work is
// rethrown in the worker. Work asked for before the loop runs waits until it runs.
#include <tcl.h>

#include <chrono>
#include <functional>

namespace tk {

class UiThread {
 public:
  // The calling thread becomes the UI thread.
  UiThread();

  bool is_current() const;

  // Runs `fn` on the UI thread and waits for it (directly when called from the UI thread).
  void run(const std::function<void()>& fn);

  template <class T>
  T get(const std::function<T()>& fn) {
    T value{};
    run([&] { value = fn(); });
    return value;
  }

  // Calls `fn` on the UI thread every `period`, the first time one period from now,
  // until the process ends. A cycle that throws is skipped; the timer goes on.
  void every(std::chrono::milliseconds period, std::function<void()> fn);
  // Calls `fn` once on the UI thread after `delay`.
  void after(std::chrono::milliseconds delay, std::function<void()> fn);

  // The window loop: handles events while any Tk main window exists.
  void loop();
  // Handles events until `done()` holds or `timeout` passes; true when done() held.
  // For tests and benchmarks that drive the loop themselves.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  // Handles all events that are ready now, without waiting.
  void pump_ready();

 private:
  Tcl_ThreadId thread_;
};

}  // namespace tk
