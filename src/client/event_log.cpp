/*
 * Writes events as JSON lines appended to a file, and reads them back from that file and its
 * numbered rotated copies. The constructor makes the folder and calls open, which records the
 * file's current size in size_ and ends a torn last line. append compares size_ plus the new line
 * with rotate_bytes_ and rotates first if it would pass it; write_all then adds what it wrote to
 * size_. Reading lists the files oldest first and parses each one's text, adding skipped lines to
 * one shared count.
 */
#include "client/event_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace network {

std::filesystem::path default_event_log_path() {
  const char* state = std::getenv("XDG_STATE_HOME");
  // XDG_STATE_HOME is used only when it starts with '/', so an empty or relative value falls
  // through to HOME.
  if (state && *state == '/') return std::filesystem::path(state) / "orvo" / "events.jsonl";
  const char* home = std::getenv("HOME");
  if (home && *home) return std::filesystem::path(home) / ".local" / "state" / "orvo" / "events.jsonl";
  // Without either variable this is a relative path, resolved against the current working
  // directory.
  return "events.jsonl";
}

namespace {

// The message names the file, what failed, and then the system's text for the saved error number.
std::runtime_error failure(const std::filesystem::path& path, const std::string& what, int error) {
  return std::runtime_error("the event log " + path.string() + " " + what + ": " + std::strerror(error));
}

// Appends ".n" to the whole path text, so events.jsonl with 2 gives events.jsonl.2 rather than a
// changed extension.
std::filesystem::path numbered(const std::filesystem::path& path, int n) {
  return std::filesystem::path(path.string() + "." + std::to_string(n));
}

}  // namespace

EventLog::EventLog(std::filesystem::path path, std::uint64_t rotate_bytes, int keep)
    : path_(std::move(path)), rotate_bytes_(rotate_bytes), keep_(keep) {
  // A bare file name has no parent, so nothing is made and the file lands in the current folder.
  if (path_.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path_.parent_path(), ec);
    if (ec) throw failure(path_, "cannot be written (its folder cannot be made)", ec.value());
  }
  open();
}

EventLog::~EventLog() { close(); }

void EventLog::open() {
  // O_APPEND makes each write land at the file's current end; the mode 0644 applies only when the
  // file is created.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0) throw failure(path_, "cannot be written", errno);
  struct stat st{};
  if (fstat(fd_, &st) != 0) {
    // errno is saved before close(), which may change it.
    const int error = errno;
    close();
    throw failure(path_, "cannot be written", error);
  }
  if (!S_ISREG(st.st_mode)) {
    // The descriptor is closed before throwing: when the constructor throws, the destructor does
    // not run.
    close();
    throw std::runtime_error("the event log " + path_.string() + " cannot be written: it is not a regular file");
  }
  // size_ starts at the file's existing size, so bytes from earlier runs count toward rotation.
  size_ = static_cast<std::uint64_t>(st.st_size);
  if (size_ == 0) return;
  // A line left unfinished by a writer that was killed is ended here.
  char last = '\n';
  // A second, read-only descriptor is needed because fd_ is write-only; if it cannot be opened or
  // read, `last` stays '\n' and nothing is added.
  const int reader = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (reader >= 0) {
    if (pread(reader, &last, 1, static_cast<off_t>(size_ - 1)) != 1) last = '\n';
    ::close(reader);
  }
  // The added newline goes through write_all, so it is counted in size_.
  if (last != '\n') write_all("\n");
}

void EventLog::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Setting fd_ to -1 makes a second call (the destructor after an explicit close) do nothing.
    fd_ = -1;
  }
}

void EventLog::write_all(const std::string& bytes) {
  // Reached after close(), or after a rotation whose reopen threw.
  if (fd_ < 0) throw std::runtime_error("the event log " + path_.string() + " is closed");
  // One write for the whole line; a short write (a full disk) is finished by more writes,
  // and a reader skips what a failure leaves unfinished.
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Bytes already written stay in the file but are not added to size_.
      throw failure(path_, "cannot be written", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  size_ += done;
}

// With keep_ 3: path.3 is removed, path.2 becomes path.3, path.1 becomes path.2, the full file
// becomes path.1, and open creates an empty file with size_ 0. Errors of the removes and renames
// are ignored through `ec`.
void EventLog::rotate() {
  close();
  std::error_code ec;
  std::filesystem::remove(numbered(path_, keep_), ec);
  for (int n = keep_ - 1; n >= 1; --n) {
    if (std::filesystem::exists(numbered(path_, n), ec)) std::filesystem::rename(numbered(path_, n), numbered(path_, n + 1), ec);
  }
  if (keep_ >= 1) {
    std::filesystem::rename(path_, numbered(path_, 1), ec);
  } else {
    // With keep_ 0 or less there are no numbered copies and the full file is deleted.
    std::filesystem::remove(path_, ec);
  }
  open();
}

void EventLog::append(const Event& event) {
  // dump(-1) gives compact output with string newlines escaped, so the event is one line; invalid
  // UTF-8 is replaced rather than thrown.
  const std::string line =
      event.json().dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  // size_ > 0 keeps an empty file from being rotated: a line larger than rotate_bytes_ goes into
  // it whole. With rotate_bytes_ 100, size_ 90 and a 20-byte line, 110 > 100, so the line starts a
  // new file.
  if (size_ > 0 && size_ + line.size() > rotate_bytes_) rotate();
  write_all(line);
}

std::vector<std::filesystem::path> event_log_files(const std::filesystem::path& path, int keep) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  // Counting down from keep to 1 and then the live file gives oldest first; a file that is missing
  // or cannot be checked is left out.
  for (int n = keep; n >= 1; --n) {
    if (std::filesystem::is_regular_file(numbered(path, n), ec)) out.push_back(numbered(path, n));
  }
  if (std::filesystem::is_regular_file(path, ec)) out.push_back(path);
  return out;
}

std::vector<Event> parse_event_lines(const std::string& text, std::size_t* skipped) {
  std::vector<Event> out;
  std::size_t bad = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool whole = end != std::string::npos;
    if (!whole) end = text.size();
    const std::string line = text.substr(start, end - start);
    // Without a final newline end is text.size(), so start passes the end and the loop stops.
    start = end + 1;
    // Blank or whitespace-only lines are neither events nor counted as skipped.
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    std::optional<Event> e;
    // A last line without its line end may be one being written: it is not taken.
    if (whole) {
      try {
        e = Event::from_json(Json::parse(line));
      } catch (const Json::exception&) {
      }
    }
    if (e) {
      out.push_back(std::move(*e));
    } else {
      // Counts both whole lines that do not parse into an Event and an unterminated last line.
      ++bad;
    }
  }
  // Adds to the caller's count without resetting it, so read_event_log totals over every file.
  if (skipped) *skipped += bad;
  return out;
}

std::vector<Event> read_event_log(const std::filesystem::path& path, std::size_t* skipped, int keep) {
  std::vector<Event> out;
  for (const std::filesystem::path& file : event_log_files(path, keep)) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::vector<Event> some = parse_event_lines(text.str(), skipped);
    out.insert(out.end(), std::make_move_iterator(some.begin()), std::make_move_iterator(some.end()));
  }
  return out;
}

}  // namespace network
