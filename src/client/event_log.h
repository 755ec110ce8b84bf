#pragma once
// The event log: one JSON line per event, appended. Each line is one write(2) to a file
// opened with O_APPEND, so a process killed at any moment loses at most the line it was
// writing and never harms the lines before it. The log is rotated by size: the full file
// becomes events.jsonl.1, the older ones move up to .2 and .3, the oldest is dropped.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "client/network_events.h"

namespace network {

// $XDG_STATE_HOME/orvo/events.jsonl, else ~/.local/state/orvo/events.jsonl (HOME), else
// events.jsonl in the current folder.
std::filesystem::path default_event_log_path();

class EventLog {
 public:
  static constexpr std::uint64_t default_rotate_bytes = std::uint64_t{10} << 20;
  static constexpr int default_keep = 3;

  // Opens the log for appending, making its folder where missing. Throws
  // std::runtime_error naming the file and the reason when it cannot be written. A last
  // line left unfinished by an earlier writer is ended first, so that it stays a line of
  // its own (which readers skip) and the next event starts on a line of its own.
  explicit EventLog(std::filesystem::path path, std::uint64_t rotate_bytes = default_rotate_bytes,
                    int keep = default_keep);
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // Appends one event as one line (one write). Before a line that would take the file past
  // the rotation size, the file is rotated. Throws std::runtime_error when it cannot write.
  void append(const Event& event);
  // Closes the file (the destructor does too); the lines were written as they came.
  void close();
  const std::filesystem::path& path() const { return path_; }

 private:
  void open();
  void rotate();
  void write_all(const std::string& bytes);

  std::filesystem::path path_;
  std::uint64_t rotate_bytes_;
  int keep_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// The files of a log, oldest first: path.3, path.2, path.1, path (those that exist).
std::vector<std::filesystem::path> event_log_files(const std::filesystem::path& path, int keep = EventLog::default_keep);

// The events of a log's text: one per line that holds a whole event. A line that is not
// one (the torn last line of a writer that was killed, or a line cut by a full disk) is
// skipped and counted in `skipped`.
std::vector<Event> parse_event_lines(const std::string& text, std::size_t* skipped = nullptr);

// Every event of the log and its rotated files, oldest first.
std::vector<Event> read_event_log(const std::filesystem::path& path, std::size_t* skipped = nullptr,
                                  int keep = EventLog::default_keep);

}  // namespace network
