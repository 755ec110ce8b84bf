// The background runner of the windows beyond the main one: its threads are joined, a
// failure goes to the log, and its end neither leaves a thread behind nor deadlocks with
// a worker that is waiting for the UI thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>

#include "app/background_runner.h"
#include "gui_fixture.h"

namespace {

using namespace std::chrono_literals;

class BackgroundRunnerTest : public testsupport::GuiTest {};

TEST_F(BackgroundRunnerTest, EndingAsksEveryWorkerToStopAndJoinsOneThatWaitsForTheUiThread) {
  auto runner = std::make_unique<BackgroundRunner>(gui_->ui());
  std::atomic<bool> started{false}, ended{false};
  runner->run("waits for stop", [&](std::stop_token stop) {
    started = true;
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    // After the stop, the worker still needs the UI thread once, while the UI thread is
    // the one ending the runner.
    gui_->ui().run([&] { gui_->tcl().set_var("::runner_seen_stop", stop.stop_requested() ? "1" : "0"); });
    ended = true;
  });
  ASSERT_TRUE(pump_until([&] { return started.load(); }));
  EXPECT_EQ(runner->threads(), 1u);
  const auto before = std::chrono::steady_clock::now();
  runner.reset();  // on the UI thread
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  EXPECT_TRUE(ended);
  EXPECT_EQ(gui_->tcl().get_var("::runner_seen_stop"), "1");
}

TEST_F(BackgroundRunnerTest, AFailureThatEscapesGoesToTheLogAndFinishedThreadsAreJoined) {
  BackgroundRunner runner(gui_->ui());
  std::atomic<bool> thrown{false};
  runner.run("route maker", [&](std::stop_token) {
    thrown = true;
    throw std::runtime_error("the device went away");
  });
  ASSERT_TRUE(pump_until([&] { return thrown.load(); }));
  EXPECT_TRUE(pump_until([&] {
    return diagnostic_log().find("task route maker ended: ") != std::string::npos &&
           diagnostic_log().find("the device went away") != std::string::npos;
  })) << diagnostic_log();
  // Each start joins the threads that have finished: with short work the count settles at
  // the one just started instead of growing with every start.
  EXPECT_TRUE(pump_until([&] {
    runner.run("short", [](std::stop_token) {});
    return runner.threads() == 1u;
  }));
}

}  // namespace
