/*
 * Runs the orvo binary, or another program named in the options, as a child process for the CLI
 * tests and collects its exit status and output. run_orvo sends stdin, stdout and stderr through
 * scratch files in the temp folder, polls the child until the options' limit, kills it when it
 * runs over, then reads the files back and deletes them. run_orvo_on_terminal runs the child on a
 * pseudo-terminal instead and answers its prompts in order. OrvoProcess leaves a child running in
 * the background until wait_exit reaps it or the destructor kills it. Every launch builds its argv
 * and envp with ExecLine.
 */
#include "orvo_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

// The process environment, copied into each child's envp by ExecLine.
extern char** environ;

namespace orvo_cli_test {
namespace {

std::filesystem::path scratch_file(const char* name) {
  // The pid plus a shared counter keeps names apart across threads and across test processes
  // running at once, e.g. "orvo-cli-4321-3-out".
  static std::atomic<int> counter{0};  // tests may run orvo from several threads
  return std::filesystem::temp_directory_path() /
         ("orvo-cli-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + "-" + name);
}

// The program's argument and environment vectors for execve: this process's
// environment without ORVO_SSH_PASSWORD, with the run's own variables; built in place
// (neither copied nor moved) because the pointers point into its strings.
class ExecLine {
 public:
  ExecLine(const std::vector<std::string>& args, const RunOptions& options) {
    // The run's own variables win: an inherited variable with the same name is dropped below, so
    // it is replaced rather than listed twice.
    std::map<std::string, std::string> own = options.env;
    // orvo's per-user files go below the run's folder unless the test names a place:
    // never into the home folder of whoever runs the tests.
    if (own.count("XDG_CONFIG_HOME") == 0 && !options.cwd.empty())
      own["XDG_CONFIG_HOME"] = (options.cwd / ".config").string();
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      // An entry without '=' makes find return npos, so the whole entry is taken as the name.
      std::string name = entry.substr(0, entry.find('='));
      if (own.count(name) == 0 && name != "ORVO_SSH_PASSWORD") env_text_.push_back(entry);
    }
    for (const auto& [name, value] : own) env_text_.push_back(name + "=" + value);
    // Pointers are taken only once env_text_ is complete, because a push_back that reallocates can
    // move the strings and leave earlier pointers dangling.
    for (std::string& s : env_text_) envp_.push_back(s.data());
    envp_.push_back(nullptr);
    // argv[0] is both the path execve runs and the name the program sees.
    argv_text_.push_back(options.program.empty() ? std::string(ORVO_PATH) : options.program.string());
    argv_text_.insert(argv_text_.end(), args.begin(), args.end());
    for (std::string& s : argv_text_) argv_.push_back(s.data());
    argv_.push_back(nullptr);
  }
  // A copy would hold pointers into the source's strings, so copying is forbidden.
  ExecLine(const ExecLine&) = delete;
  ExecLine& operator=(const ExecLine&) = delete;

  char* const* argv() const { return argv_.data(); }
  char* const* envp() const { return envp_.data(); }

 private:
  std::vector<std::string> env_text_, argv_text_;
  std::vector<char*> envp_, argv_;
};

pid_t spawn(const std::vector<std::string>& args, const RunOptions& options, const std::filesystem::path& in,
            const std::filesystem::path& out, const std::filesystem::path& err) {
  // Built before fork, so the child only opens files, redirects them, changes folder and execs.
  const ExecLine line(args, options);

  pid_t pid = fork();
  if (pid == 0) {
    int i = open(in.c_str(), O_RDONLY);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Exit status 127 marks a failed launch, and the parent reads it like any other exit status.
    if (i < 0 || o < 0 || e < 0) _exit(127);
    dup2(i, 0);
    dup2(o, 1);
    dup2(e, 2);
    setsid();  // no controlling terminal: the tool must not find one to prompt on
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
    execve(line.argv()[0], line.argv(), line.envp());
    _exit(127);
  }
  return pid;
}

}  // namespace

nlohmann::ordered_json RunResult::json() const {
  try {
    return nlohmann::ordered_json::parse(out);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "stdout is not one JSON document: " << e.what() << "\n" << out << "\nstderr: " << err;
    return nullptr;
  }
}

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

RunResult run_orvo(const std::vector<std::string>& args, const RunOptions& options) {
  const auto in = scratch_file("in"), out = scratch_file("out"), err = scratch_file("err");
  {
    std::ofstream f(in, std::ios::binary);
    f << options.input;
  }
  RunResult r;
  // With stdout_file set, the child writes there and r.out stays empty.
  const bool own_stdout = !options.stdout_file.empty();
  pid_t pid = spawn(args, options, in, own_stdout ? options.stdout_file : out, err);
  int raw = 0;
  auto deadline = std::chrono::steady_clock::now() + options.limit;
  bool exited = false;
  // Polling with WNOHANG, not a blocking waitpid, is what lets the limit take effect.
  while (std::chrono::steady_clock::now() < deadline) {
    pid_t done = waitpid(pid, &raw, WNOHANG);
    if (done == pid) {
      exited = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // After a timeout, or a death by signal, r.status is not set from the child.
  if (!exited) {
    kill(pid, SIGKILL);
    waitpid(pid, &raw, 0);
    ADD_FAILURE() << "orvo did not end within the limit";
  } else if (WIFEXITED(raw)) {
    r.status = WEXITSTATUS(raw);
  }
  if (!own_stdout) r.out = read_file(out);
  r.err = read_file(err);
  std::error_code ignored;
  // The error_code overload keeps a scratch file that was never created (out, when stdout went
  // elsewhere) from throwing.
  for (const auto& f : {in, out, err}) std::filesystem::remove(f, ignored);
  return r;
}

// Each dialogue pair is (text to wait for, answer to type). The pairs are answered once each, in
// order, and each search starts after the previous match, so a repeated prompt must appear again.
RunResult run_orvo_on_terminal(const std::vector<std::string>& args, const RunOptions& options,
                               const std::vector<std::pair<std::string, std::string>>& dialogue) {
  const ExecLine line(args, options);

  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
    execve(line.argv()[0], line.argv(), line.envp());
    _exit(127);
  }
  RunResult r;
  std::size_t next = 0, seen = 0;
  auto deadline = std::chrono::steady_clock::now() + options.limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    // The 50 ms poll timeout makes the loop check the dialogue and the deadline even when the
    // child prints nothing.
    if (poll(&p, 1, 50) > 0) {
      char buf[4096];
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;  // the child closed the terminal
      r.out.append(buf, static_cast<std::size_t>(n));
    }
    if (next < dialogue.size()) {
      std::size_t at = r.out.find(dialogue[next].first, seen);
      if (at != std::string::npos) {
        seen = at + dialogue[next].first.size();
        const std::string& answer = dialogue[next].second;
        ssize_t ignored = write(master, answer.data(), answer.size());
        (void)ignored;
        ++next;
      }
    }
  }
  int raw = 0;
  // The loop ends at the deadline or when the terminal closes. The child then gets 5 more seconds
  // to exit before SIGKILL.
  if (waitpid(pid, &raw, WNOHANG) != pid) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (waitpid(pid, &raw, WNOHANG) != pid) {
      if (std::chrono::steady_clock::now() > end) {
        kill(pid, SIGKILL);
        waitpid(pid, &raw, 0);
        ADD_FAILURE() << "orvo did not end on the terminal";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  close(master);
  // The child's stdout and stderr both went to the terminal, so all of its output is in r.out and
  // r.err stays empty.
  if (WIFEXITED(raw)) r.status = WEXITSTATUS(raw);
  return r;
}

OrvoProcess::OrvoProcess(const std::vector<std::string>& args, const RunOptions& options) {
  // Stdin is /dev/null and output is discarded unless a file is named. options.limit is not used
  // here.
  pid_ = spawn(args, options, "/dev/null", options.stdout_file.empty() ? "/dev/null" : options.stdout_file,
               options.stderr_file.empty() ? "/dev/null" : options.stderr_file);
}

int OrvoProcess::wait_exit(std::chrono::milliseconds limit) {
  // The result is -1 for a child already reaped, a timeout, or an exit by signal. After a timeout
  // pid_ is kept, so the destructor still kills the child.
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int raw = 0;
  for (;;) {
    if (waitpid(pid_, &raw, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

OrvoProcess::~OrvoProcess() {
  if (pid_ > 0) {
    // The child is killed and reaped, so no zombie outlives the object.
    kill(pid_, SIGKILL);
    int raw = 0;
    waitpid(pid_, &raw, 0);
  }
}

std::vector<std::pair<std::filesystem::path, std::string>> files_below(const std::filesystem::path& dir) {
  std::vector<std::pair<std::filesystem::path, std::string>> out;
  // Reads every regular file below dir, at any depth, in the order the directory iterator yields
  // them.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) out.emplace_back(entry.path(), read_file(entry.path()));
  }
  return out;
}

}  // namespace orvo_cli_test
