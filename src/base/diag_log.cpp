/*
 * Writes time-stamped lines to one file that every thread shares behind a single mutex; until
 * `open` has produced a file, each line is dropped. `open` closes any earlier file, moves an
 * oversized log aside, then appends. `write` builds the stamp before taking the lock and flushes
 * after each line.
 */
#include "base/diag_log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace diag {
namespace {

// Leaked on purpose: detached workers may still log while the process ends.
struct Log {
  std::mutex mutex;
  std::FILE* file = nullptr;
};

Log& log() {
  static Log* instance = new Log;
  return *instance;
}

void write(const char* level, std::string_view line) {
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  // The milliseconds part comes from the epoch count modulo 1000; for example, a time ending in
  // 1234567 ms gives 567, printed as ".567".
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  Log& l = log();
  std::lock_guard lock(l.mutex);
  if (!l.file) return;
  std::fprintf(l.file, "%s.%03d %s %.*s\n", stamp, static_cast<int>(millis), level,
               static_cast<int>(line.size()), line.data());
  std::fflush(l.file);
}

}  // namespace

std::filesystem::path rotated_file(const std::filesystem::path& file) {
  std::filesystem::path older = file;
  older += ".1";
  return older;
}

void open(const std::filesystem::path& file, std::uintmax_t rotate_bytes) {
  Log& l = log();
  std::lock_guard lock(l.mutex);
  if (l.file) std::fclose(l.file);
  // A failed size check or move leaves the log where it is: logging goes on regardless.
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(file, ec);
  std::string not_moved;
  // A missing file sets `ec` and skips the move; a size equal to `rotate_bytes` is not moved.
  if (!ec && size > rotate_bytes) {
    std::filesystem::rename(file, rotated_file(file), ec);
    if (ec) not_moved = ec.message();
  }
  l.file = std::fopen(file.c_str(), "a");
  // A failed move is recorded as the first line appended to the log that stayed in place.
  if (l.file && !not_moved.empty()) {
    std::fprintf(l.file, "ERROR the log could not be moved to %s: %s\n", rotated_file(file).c_str(),
                 not_moved.c_str());
    std::fflush(l.file);
  }
}

void info(std::string_view line) { write("INFO", line); }
void error(std::string_view line) { write("ERROR", line); }

void flush() {
  Log& l = log();
  std::lock_guard lock(l.mutex);
  if (l.file) std::fflush(l.file);
}

}  // namespace diag
