// Carrying widget work from workers to the UI thread.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "gui_fixture.h"

namespace {

using testsupport::GuiTest;
using namespace std::chrono_literals;

class UiDispatch : public GuiTest {};

TEST_F(UiDispatch, ManyWorkersEachInOrderEachWaiting) {
  constexpr int workers = 16, steps = 50;
  std::atomic<int> finished{0};
  std::atomic<bool> out_of_order{false};
  for (int w = 0; w < workers; ++w) {
    std::thread([this, w, &finished, &out_of_order] {
      std::string var = "::worker" + std::to_string(w);
      for (int i = 0; i < steps; ++i) {
        gui_->ui().run([&] {
          // The previous step of this worker has been carried out before this one.
          std::string before = i == 0 ? "" : gui_->tcl().get_var(var);
          if (i > 0 && before != std::to_string(i - 1)) out_of_order = true;
          gui_->tcl().set_var(var, std::to_string(i));
        });
        // The worker only goes on once its work is done: it reads what it wrote.
        std::string seen = gui_->ui().get<std::string>([&] { return gui_->tcl().get_var(var); });
        if (seen != std::to_string(i)) out_of_order = true;
      }
      ++finished;
    }).detach();
  }
  ASSERT_TRUE(pump_until([&] { return finished == workers; }, 20s));
  EXPECT_FALSE(out_of_order);
}

TEST_F(UiDispatch, FailureInWorkReachesTheWorker) {
  std::atomic<int> outcome{0};
  std::thread([this, &outcome] {
    try {
      gui_->ui().run([&] { gui_->tcl().call({"no_such_command"}); });
      outcome = 1;
    } catch (const tk::TclError&) {
      outcome = 2;
    }
  }).detach();
  ASSERT_TRUE(pump_until([&] { return outcome != 0; }));
  EXPECT_EQ(outcome, 2);
}

TEST_F(UiDispatch, TclIsRefusedOffTheUiThread) {
  std::atomic<int> outcome{0};
  std::thread([this, &outcome] {
    try {
      gui_->tcl().call({"set", "x", "1"});
      outcome = 1;
    } catch (const std::logic_error&) {
      outcome = 2;
    }
  }).detach();
  ASSERT_TRUE(pump_until([&] { return outcome != 0; }));
  EXPECT_EQ(outcome, 2);
}

}  // namespace
