#pragma once
// The diagnostic log: time-stamped info and error lines in a file, never shown in the
// window. Nothing secret (passwords) is ever written here. Safe to call from any thread.
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace diag {

// A log larger than this is moved aside when it is opened, so it cannot grow without bound.
inline constexpr std::uintmax_t kRotateBytes = std::uintmax_t{1} << 20;  // 1 MB

// The file a log is moved to: its name followed by ".1".
std::filesystem::path rotated_file(const std::filesystem::path& file);

// Where the lines go; until set, lines are kept nowhere. Opening appends to the file;
// a file over `rotate_bytes` is first moved to rotated_file(), replacing the older one.
void open(const std::filesystem::path& file, std::uintmax_t rotate_bytes = kRotateBytes);
void info(std::string_view line);
void error(std::string_view line);
// Writes out what is buffered; called before the process ends.
void flush();

}  // namespace diag
