// The event log: lines appended, rotation by size, a torn last line, a writer killed while
// it writes, a log that cannot be written, and where the log lives by default.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "client/event_log.h"
#include "sim_process.h"

using network::Event;
using network::EventLog;
using network::Json;
using orvo_test::TempDir;

namespace {

// Events differ only in the device name and in "is", which holds n as a number. With n from 10 to
// 39 every serialized line has the same length, which the rotation sizes rely on.
Event numbered_event(int n) {
  Event e;
  e.time = "2026-12-17T16:05:03.123Z";
  e.kind = "device-state";
  e.device = {"Box " + std::to_string(n), "127.0.0.2"};
  e.was = "online";
  e.is = n;
  return e;
}

std::string read_all(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The numbers the events carry, in the order read.
std::vector<int> numbers(const std::vector<Event>& events) {
  std::vector<int> out;
  // "is" is read back as an int, so each event's number shows its order.
  for (const Event& e : events) out.push_back(e.is.get<int>());
  return out;
}

TEST(EventLog, AppendsAndRotatesBySize) {
  TempDir dir;
  const auto path = dir.path() / "state" / "orvo" / "events.jsonl";  // the folders are made
  // line is one serialized event plus its newline; a limit of 3 * line + 1 fits exactly three
  // lines, and a fourth would pass it and rotate.
  const std::size_t line = numbered_event(10).json().dump().size() + 1;
  {
    // Room for three lines a file; three old files kept.
    EventLog log(path, 3 * line + 1, 3);
    // The writer keeps the current file plus three older ones; its destructor at the end of the
    // block closes the file before the checks.
    for (int n = 10; n < 40; ++n) log.append(numbered_event(n));
  }
  // event_log_files lists the oldest first: ".3" at the front and the current path last, with no
  // ".4" kept.
  const auto files = network::event_log_files(path);
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0], path.string() + ".3");
  EXPECT_EQ(files[3], path);
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".4"));
  for (const auto& f : files) {
    EXPECT_LE(std::filesystem::file_size(f), 3 * line + 1) << f;
    const auto events = network::parse_event_lines(read_all(f));
    EXPECT_EQ(events.size(), 3u) << f;
  }
  std::size_t skipped = 0;
  // read_event_log joins the files oldest to newest, and skipped counts lines it could not take.
  const auto events = network::read_event_log(path, &skipped);
  EXPECT_EQ(skipped, 0u);
  std::vector<int> expected;
  // Thirty events at three per file fill ten files, but only four survive, holding 4 × 3 = 12
  // events: 28 through 39.
  for (int n = 28; n < 40; ++n) expected.push_back(n);
  EXPECT_EQ(numbers(events), expected) << "the newest twelve, oldest first";
  EXPECT_EQ(events.back().json(), numbered_event(39).json());

  // A new writer continues the current file.
  {
    // A new writer on the same path appends to the current file, so event 40 becomes the last one
    // read.
    EventLog log(path, 3 * line + 1, 3);
    log.append(numbered_event(40));
  }
  EXPECT_EQ(numbers(network::read_event_log(path)).back(), 40);
}

TEST(EventLog, ATornLineIsSkippedAndEndedByTheNextWriter) {
  TempDir dir;
  const auto path = dir.path() / "events.jsonl";
  {
    EventLog log(path);
    for (int n = 0; n < 3; ++n) log.append(numbered_event(n));
  }
  // whole is the three complete lines. Half of a fourth event is then appended without a line end,
  // as a write cut off midway would leave it.
  const std::string whole = read_all(path);
  const std::string next = numbered_event(3).json().dump();
  {
    std::ofstream torn(path, std::ios::binary | std::ios::app);
    torn << next.substr(0, next.size() / 2);
  }
  std::size_t skipped = 0;
  // The torn half is skipped and counted once; the three whole events before it read normally.
  EXPECT_EQ(numbers(network::read_event_log(path, &skipped)), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(skipped, 1u);
  // The whole of an event without its line end is not taken either: it may be being written.
  EXPECT_EQ(network::parse_event_lines(whole + next).size(), 3u);
  {
    // The next writer first ends the torn line, so event 4 lands on a line of its own; the torn
    // part stays one skipped line, and the bytes before it are unchanged.
    EventLog log(path);
    log.append(numbered_event(4));
  }
  skipped = 0;
  EXPECT_EQ(numbers(network::read_event_log(path, &skipped)), (std::vector<int>{0, 1, 2, 4}));
  EXPECT_EQ(skipped, 1u) << "the torn line stays a line of its own";
  EXPECT_EQ(read_all(path).substr(0, whole.size()), whole) << "earlier lines are untouched";
  // Lines that are not events, and blank lines, are passed over.
  skipped = 0;
  // Blank lines are passed over without being counted; "[1]", "not json" and an object lacking the
  // other event fields are each skipped and counted, three in all.
  EXPECT_EQ(network::parse_event_lines("\n[1]\nnot json\n{\"time\":\"x\"}\n\n", &skipped).size(), 0u);
  EXPECT_EQ(skipped, 3u);
}

// A writer killed at a random moment: every line before the last is whole.
TEST(EventLog, AKilledWriterLosesAtMostItsLastLine) {
  TempDir dir;
  const auto path = dir.path() / "events.jsonl";
  // The child appends events forever, with lines from 0 to 4999 padding characters long. The
  // parent waits until the file reaches 4 MiB or 20 seconds pass, then kills the child.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      EventLog log(path);
      for (int n = 0;; ++n) {
        Event e = numbered_event(n);
        e.was = std::string(static_cast<std::size_t>(n % 5000), 'x');  // lines of many lengths
        log.append(e);
      }
    } catch (...) {
    }
    // _exit keeps the child from returning into the test runner; it is reached only if an append
    // throws.
    _exit(1);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::error_code ec;
  while (std::chrono::steady_clock::now() < deadline &&
         (!std::filesystem::exists(path, ec) || std::filesystem::file_size(path, ec) < (std::uintmax_t{4} << 20))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  // WIFSIGNALED shows the child died from the kill rather than having stopped on its own first.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer was still writing when killed";
  std::size_t skipped = 0;
  const auto events = network::read_event_log(path, &skipped);
  EXPECT_LE(skipped, 1u);
  ASSERT_GT(events.size(), 100u);
  // Each event's number must equal its index: nothing lost or reordered, and at most the one torn
  // last line skipped.
  for (std::size_t i = 0; i < events.size(); ++i) ASSERT_EQ(events[i].is, static_cast<int>(i)) << "in order, none lost";
}

TEST(EventLog, ALogThatCannotBeWrittenIsRefused) {
  TempDir dir;
  const std::string file = dir.write("plain", "x");
  // Neither path can be opened as a file: one lies under a regular file, the other is a directory.
  // The constructor must throw std::runtime_error naming the path.
  const std::filesystem::path cases[] = {
      std::filesystem::path(file) / "events.jsonl",  // its folder is a file
      dir.path(),                                    // a folder
  };
  for (const auto& path : cases) {
    try {
      EventLog log(path);
      ADD_FAILURE() << path << " was taken";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
    }
  }
}

TEST(EventLog, DefaultPath) {
  // Both variables are saved first and restored after the cases, because setenv changes the
  // process environment for every later test.
  const char* keep_state = std::getenv("XDG_STATE_HOME");
  const char* keep_home = std::getenv("HOME");
  const std::optional<std::string> state = keep_state ? std::optional<std::string>(keep_state) : std::nullopt;
  const std::optional<std::string> home = keep_home ? std::optional<std::string>(keep_home) : std::nullopt;
  const struct {
    const char* state;
    const char* home;
    const char* expected;
  } cases[] = {
      {"/var/state", "/home/eng", "/var/state/orvo/events.jsonl"},
      {nullptr, "/home/eng", "/home/eng/.local/state/orvo/events.jsonl"},
      {"relative", "/home/eng", "/home/eng/.local/state/orvo/events.jsonl"},  // not absolute: ignored
      {"", "/home/eng", "/home/eng/.local/state/orvo/events.jsonl"},
      {nullptr, nullptr, "events.jsonl"},
  };
  // XDG_STATE_HOME is used only when it is a non-empty absolute path; otherwise HOME/.local/state
  // is used, and with neither set the result is a bare relative file name.
  for (const auto& c : cases) {
    if (c.state) setenv("XDG_STATE_HOME", c.state, 1); else unsetenv("XDG_STATE_HOME");
    if (c.home) setenv("HOME", c.home, 1); else unsetenv("HOME");
    EXPECT_EQ(network::default_event_log_path(), c.expected);
  }
  if (state) setenv("XDG_STATE_HOME", state->c_str(), 1); else unsetenv("XDG_STATE_HOME");
  if (home) setenv("HOME", home->c_str(), 1); else unsetenv("HOME");
}

}  // namespace
