#pragma once
// The diagnostic log: time-stamped info and error lines in a file, never shown in the
// window. Nothing secret (passwords) is ever written here. Safe to call from any thread.
#include <filesystem>
#include <string_view>

namespace diag {

// Where the lines go; until set, lines are kept nowhere. Opening appends to the file.
void open(const std::filesystem::path& file);
void info(std::string_view line);
void error(std::string_view line);
// Writes out what is buffered; called before the process ends.
void flush();

}  // namespace diag
