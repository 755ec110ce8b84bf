/*
 * Support for GUI tests. Each test enters a fresh working folder named after the test and, unless
 * auto start is off, builds the GUI and waits until its device list is loaded. Tests then drive
 * the GUI by pumping its event loop and calling Tcl commands. A listener appended during static
 * initialization ends the program with _Exit after the last test, with status 0 only if every test
 * passed. leave_device_during chains these helpers: it presses a button, switches the current
 * device while the request is out, then waits for the log line about the answer that was not
 * shown.
 */
#include "gui_fixture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

namespace testsupport {

namespace {

// A GUI test process ends the way the tool does: at once, without running the
// destructors of static objects, which detached workers (finished or not) may still
// have touched. The result of the tests is the exit status, as usual.
class EndAtOnce : public ::testing::EmptyTestEventListener {
  void OnTestProgramEnd(const ::testing::UnitTest& unit) override {
    // Flushed by hand because _Exit skips the stream flushing that a normal exit does.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(unit.Passed() ? 0 : 1);
  }
};

// A namespace-scope initializer, so the listener is appended before main runs the tests; the
// listener list takes ownership of the new object.
const bool end_at_once_installed = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new EndAtOnce);
  return true;
}();

}  // namespace

std::filesystem::path enter_fresh_directory(const std::string& tag) {
  std::random_device rd;
  // The process id plus a random number keep apart the folders of parallel processes and of
  // repeated runs.
  auto dir = std::filesystem::temp_directory_path() /
             ("orvo-test-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
  std::filesystem::create_directories(dir);
  // Changes the working folder of the whole process, so relative files such as the diagnostic log
  // land inside the test's folder.
  std::filesystem::current_path(dir);
  return dir;
}

Waits fast_waits() {
  // Short waits so the GUI's markings and watchers react within tens of milliseconds during tests.
  Waits w;
  w.device_marking = std::chrono::milliseconds(20);
  w.tab_marking = std::chrono::milliseconds(20);
  w.field_watcher = std::chrono::milliseconds(50);
  w.protocol_watcher = std::chrono::milliseconds(50);
  return w;
}

void GuiTest::SetUp() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  dir_ = enter_fresh_directory(std::string(info->test_suite_name()) + "." + info->name());
  if (auto_start_) start_gui();
}

void GuiTest::start_gui() {
  gui_ = new OrvoGui(OrvoGui::Start::build_only, fast_waits());
  wait_for_device_list();
}

void GuiTest::wait_for_device_list() {
  // Not the "+" button's placement: the first <Configure> of the bar may place it before
  // the list has been read.
  ASSERT_TRUE(pump_until([&] { return gui_->device_list_loaded.load(); }));
}

bool GuiTest::pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  return gui_->ui().pump_until(done, timeout);
}

void GuiTest::pump_for(std::chrono::milliseconds span) {
  auto end = std::chrono::steady_clock::now() + span;
  // The condition turns true only once span has passed; the extra second of timeout keeps
  // pump_until from ending first. The result is ignored.
  gui_->ui().pump_until([&] { return std::chrono::steady_clock::now() >= end; }, span + std::chrono::seconds(1));
}

std::string GuiTest::tcl(std::initializer_list<std::string_view> words) { return gui_->tcl().call(words); }

void GuiTest::make_current(const std::string& address, const std::optional<std::string>& type) {
  // Sets the address, type, a fresh HTTP session and the online flag as if a connection to address
  // had been made, without any network traffic.
  gui_->ip.set(address);
  gui_->type.set(type);
  gui_->session.set(std::make_shared<orvo_module::HttpSession>());
  gui_->online = true;
}

void GuiTest::press(const std::string& path) { gui_->tcl().call({path, "invoke"}); }

std::string GuiTest::leave_device_during(const std::string& button, const std::function<std::size_t()>& requests_seen,
                                         const std::string& first, const std::string& next, const std::string& type,
                                         const std::string& action, const std::string& result) {
  const std::string connected = "Successfully connected to " + next;
  // Counted before the press, so the later wait sees a request sent by this press rather than an
  // earlier one.
  const std::size_t asked = requests_seen();
  EXPECT_TRUE(pump_until([&] { return tcl({button, "cget", "-state"}) == "normal"; })) << button;
  press(button);
  EXPECT_TRUE(pump_until([&] { return requests_seen() > asked; })) << "no request for " << action;
  // The device changes while the request is still out, so its answer arrives after another
  // connection was made.
  make_current(next, type);
  gui_->update_terminal(connected);
  // The log line must name the first device, the action and the result that was held back.
  const std::string logged = action + " on " + first + " answered after another connection was made; not shown: " + result;
  EXPECT_TRUE(pump_until([&] { return diagnostic_log().find(logged) != std::string::npos; }))
      << gui_->terminal_text() << "\n" << diagnostic_log();
  return connected;
}

std::string GuiTest::diagnostic_log() const {
  // Reads orvo-manager.log in the test's folder whole; a file not yet written gives an empty
  // string.
  std::ifstream in(dir_ / "orvo-manager.log", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace testsupport
