/*
 * Asks whether an IPv4 address answers one echo request by starting the system ping directly,
 * without a shell, and reading only its exit status. The address is checked before anything runs,
 * the child's three standard streams are opened on the null device, and the child is always waited
 * for before its status becomes a result.
 */
#include "client/probe.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "client/device_list.h"

extern char** environ;

ProbeResult probe(const std::string& address) {
  if (!is_valid_ipv4(address)) return ProbeResult::unreachable;
  std::vector<std::string> args{"ping", "-c", "1", "-W", "1", "-n", address};
  std::vector<char*> argv;
  // `a.data()` points into `args`, so `args` must outlive the spawn; the trailing null pointer
  // ends the vector as exec-style calls require.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "ping", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error(std::string("cannot run ping: ") + std::strerror(rc));
  int status = 0;
  // A wait cut short by a signal is retried, so the child is still reaped instead of the call
  // throwing.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error(std::string("cannot wait for ping: ") + std::strerror(errno));
  }
  // posix_spawnp reports a missing program as exit status 127 from the child.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) throw std::runtime_error("cannot run ping: not found");
  if (WIFEXITED(status) && WEXITSTATUS(status) == 1) return ProbeResult::unreachable;
  return ProbeResult::reachable;
}
