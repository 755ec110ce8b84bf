// Every window test process gets an X server of its own.
//
// CTest runs test cases side by side, and an X display is shared state: the keyboard
// focus, the CLIPBOARD and PRIMARY selections and grabs belong to the whole display. Two
// windows on one display take the focus from each other ("focus -force"), and a Return
// generated for one of them then goes nowhere; a clipboard written by one test is read by
// another. So before the first test runs, this process starts its own Xvfb (the server
// picks a free display number itself, -displayfd) and points DISPLAY at it. The server
// ends with the process, however the process ends (the parent-death signal), because
// window test processes leave with _Exit like the tool.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

std::string start_own_x_server() {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    close(fds[0]);
    const std::string fd = std::to_string(fds[1]);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
           "-noreset", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  // The server writes its display number and a newline once it accepts clients.
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (number.empty() || number.back() != '\n') {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      throw std::runtime_error("Xvfb did not start within 30 s");
    }
    char c;
    if (read(fds[0], &c, 1) != 1) throw std::runtime_error("Xvfb ended before it gave its display");
    number += c;
  }
  close(fds[0]);
  number.pop_back();
  return ":" + number;
}

class OwnDisplay : public ::testing::Environment {
 public:
  void SetUp() override {
    // ORVO_TEST_SHARED_DISPLAY=1 keeps the caller's display (to watch a test run).
    const char* shared = std::getenv("ORVO_TEST_SHARED_DISPLAY");
    if (shared != nullptr && std::string(shared) == "1") return;
    setenv("DISPLAY", start_own_x_server().c_str(), 1);
  }
};

const auto* const registered = ::testing::AddGlobalTestEnvironment(new OwnDisplay);

}  // namespace
