#pragma once
// A real main window under the test's X display, in a fresh working directory of its own.
// Each test case runs in its own process, so the window (and its detached workers) simply
// end with the process.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "app/orvo_gui.h"

namespace testsupport {

// A fresh empty folder under the system's temporary folder, made the working directory.
std::filesystem::path enter_fresh_directory(const std::string& tag);

// Short pauses for the perpetual loops, so tests need not wait for the product's cycles.
Waits fast_waits();

class GuiTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // Builds the window; tests that prepare files first call this themselves.
  void start_gui();
  // Waits until the start-up task has read the device list and built the bar from it. That
  // build clears the connected flag, so a test that makes a device current waits first.
  void wait_for_device_list();

  // Runs the UI loop until `done` holds; false when `timeout` passed first.
  bool pump_until(const std::function<bool()>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Runs the UI loop for a while (for checking that something does NOT happen).
  void pump_for(std::chrono::milliseconds span);
  // Runs one Tcl command on the UI thread (this thread), words passed separately.
  std::string tcl(std::initializer_list<std::string_view> words);
  // Makes a device the current, connected one directly, without the connection sequence:
  // its address, type and a fresh HTTP session.
  void make_current(const std::string& address, const std::optional<std::string>& type);
  // Presses a button: invokes its -command like a click.
  void press(const std::string& path);
  // Leaves a slow device behind in the middle of an action: presses `button` once it is
  // enabled, and as soon as the first device has the request (`requests_seen` counts that
  // device's requests) makes `next` of `type` the current device, with its connection
  // message in the pane. Then waits until the diagnostic log holds `action`'s late result
  // for `first`, which starts with `result` as the log writes it. Returns the pane's text.
  std::string leave_device_during(const std::string& button, const std::function<std::size_t()>& requests_seen,
                                  const std::string& first, const std::string& next, const std::string& type,
                                  const std::string& action, const std::string& result);
  // What the window has written to its diagnostic log (orvo-manager.log in the test's folder).
  std::string diagnostic_log() const;

  std::filesystem::path dir_;
  OrvoGui* gui_ = nullptr;  // never deleted: workers may outlive the test body
  bool auto_start_ = true;
};

}  // namespace testsupport
