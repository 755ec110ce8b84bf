/*
 * Implements the plumbing every command shares: choosing and reading the device list, turning a
 * typed name or IPv4 address into a Device, writing text, JSON or raw bytes with a check that
 * stdout took them, and asking for confirmation on a terminal. settle_device_list has to run after
 * parsing, so that read_devices and resolve_device see the final file and whether it was named.
 * Every print function ends in check_output, which throws Failure on a write error. print_json
 * records in a file-level flag that a document went out. ask_yes_no installs its own SIGINT
 * handler only for the length of the question.
 */
#include "cli/common.h"

#include <CLI/CLI.hpp>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

namespace orvo_cli {

void settle_device_list(Globals& g) {
  // An explicit --devices wins; the variable counts only when the option was not given, and an
  // empty variable leaves the default devices.json unnamed, so its absence stays harmless.
  if (g.devices_named) return;
  const char* variable = std::getenv("ORVO_DEVICES");
  if (variable && *variable) {
    g.devices_file = variable;
    g.devices_named = true;
  }
}

DeviceList read_devices(const Globals& g) {
  std::error_code ec;
  // The error code is discarded: when the check itself fails, exists returns false, so a named
  // file that cannot be checked is reported as missing.
  if (g.devices_named && !std::filesystem::exists(g.devices_file, ec)) {
    throw UsageError("the device list " + g.devices_file + " does not exist");
  }
  std::ifstream in(g.devices_file, std::ios::binary);
  if (!in) {
    if (g.devices_named) throw UsageError("the device list " + g.devices_file + " cannot be read");
    // An unopenable default file is simply no list, not an error.
    return {};
  }
  std::stringstream text;
  text << in.rdbuf();
  // A file holding only blanks and line ends is an empty list rather than a parse error.
  if (text.str().find_first_not_of(" \t\r\n") == std::string::npos) return {};
  try {
    return parse_device_list(text.str());
  } catch (const DeviceListError& e) {
    throw UsageError("the device list " + g.devices_file + " cannot be read: " + e.what());
  }
}

namespace {

std::string candidates_text(const std::vector<DeviceEntry>& entries) {
  std::string out;
  for (const DeviceEntry& e : entries) out += "\n  " + e.name + "  " + e.address;
  return out;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

Device resolve_device(const Globals& g, const std::string& text) {
  const bool is_address = is_valid_ipv4(text);
  DeviceList list;
  std::error_code ec;
  // This runs outside the try below, so a missing named file fails even when the text is an
  // address; only an unreadable or malformed list is bypassed for addresses.
  if (g.devices_named && !std::filesystem::exists(g.devices_file, ec)) {
    throw UsageError("the device list " + g.devices_file + " does not exist");
  }
  try {
    list = read_devices(g);
  } catch (const UsageError&) {
    if (is_address) return {"", text};  // an address needs no list
    throw;
  }
  std::vector<DeviceEntry> named;
  for (const DeviceEntry& e : list) {
    if (e.name == text) named.push_back(e);
  }
  // Two entries both named "stage" make "stage" an error that lists both, with their addresses.
  if (named.size() > 1) {
    throw UsageError("the name '" + text + "' is ambiguous: several devices in " + g.devices_file +
                     " carry it; name one by its address:" + candidates_text(named));
  }
  if (named.size() == 1) {
    if (is_address && named[0].address != text) {
      std::vector<DeviceEntry> both = named;
      for (const DeviceEntry& e : list) {
        if (e.address == text && e.name != text) both.push_back(e);
      }
      throw UsageError("'" + text + "' is ambiguous: it is the name of a device at another address" +
                       candidates_text(both));
    }
    return {named[0].name, named[0].address};
  }
  // An address no entry is named after takes the name of the entry at that address, or no name at
  // all.
  if (is_address) {
    for (const DeviceEntry& e : list) {
      if (e.address == text) return {e.name, e.address};
    }
    return {"", text};
  }
  // Unknown: offer the names that resemble the text, or every name when none does.
  std::vector<DeviceEntry> like;
  for (const DeviceEntry& e : list) {
    // Case-insensitive containment in either direction: typed "stage-left" offers an entry named
    // "Stage", and typed "st" offers it too.
    if (lower(e.name).find(lower(text)) != std::string::npos || lower(text).find(lower(e.name)) != std::string::npos) {
      like.push_back(e);
    }
  }
  // Nothing resembling the text falls back to offering the whole list.
  if (like.empty()) like = list;
  if (like.empty()) {
    throw UsageError("unknown device '" + text + "': it is not an IPv4 address and " + g.devices_file +
                     " lists no devices");
  }
  throw UsageError("unknown device '" + text + "'; devices in " + g.devices_file + ":" + candidates_text(like));
}

CLI::App* add_command(CLI::App& app, const std::string& name, const std::string& text) {
  // The summary runs through the first ". ", period included: "Shows X. Needs Y." gives "Shows X."
  // in the overview and the whole text in the footer.
  std::size_t end = text.find(". ");
  CLI::App* sub = app.add_subcommand(name, end == std::string::npos ? text : text.substr(0, end + 1));
  if (end != std::string::npos) sub->footer("\n" + text);
  return sub;
}

std::string json_output(const Value& v, int indent) {
  // The replace handler puts U+FFFD in place of invalid UTF-8 instead of throwing; ensure_ascii is
  // off, so other text is written as UTF-8.
  return v.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string output_failure() {
  // std::cout writes through stdout's buffer, so its flush and a look at stdout's error
  // flag cover both. The reason is known only when this flush is the write that failed.
  errno = 0;
  std::cout.flush();
  // errno is captured right after the stream flush, before fflush can overwrite it.
  int error = errno;
  const bool flushed = std::fflush(stdout) == 0;
  // When the stream flush left errno unset, the reason from fflush is used instead.
  if (error == 0) error = errno;
  // Success needs all three: fflush returned 0, stdout's error flag is clear and the stream is
  // good.
  if (flushed && !std::ferror(stdout) && std::cout.good()) return {};
  return "cannot write the output" + (error != 0 ? ": " + std::string(std::strerror(error)) : std::string());
}

namespace {

void check_output() {
  std::string failure = output_failure();
  if (!failure.empty()) throw Failure(failure);
}

}  // namespace

void print_text(const std::string& text) {
  std::cout << text;
  // Empty text writes nothing at all, not even a line end.
  if (!text.empty() && text.back() != '\n') std::cout << '\n';
  check_output();
}

void print_raw(const std::string& bytes) {
  std::cout.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  check_output();
}

namespace {
bool json_written = false;
}  // namespace

void print_json(const Value& document) {
  // Set before writing, so even a failed write counts and main's failure path does not add a
  // second document.
  json_written = true;
  std::cout << json_output(document, 2) << '\n';
  check_output();
}

bool json_document_written() { return json_written; }

void print_error(const std::string& message) {
  std::cerr << "orvo: " << message;
  // An empty message still ends its line, giving "orvo: " alone.
  if (message.empty() || message.back() != '\n') std::cerr << '\n';
  std::cerr.flush();
}

bool stdin_is_terminal() { return isatty(STDIN_FILENO) == 1; }

namespace {

// The terminal's settings while a question is asked, for the Ctrl-C handler.
struct termios question_terminal;
// Set to 1 only when tcgetattr succeeded, so the handler never restores settings that were never
// read; sig_atomic_t makes the read in the handler well defined.
volatile sig_atomic_t question_terminal_saved = 0;

// Ctrl-C at a question: the terminal as it was, the cursor on a new line, status 130.
// Only async-signal-safe calls.
extern "C" void interrupted_at_question(int) {
  if (question_terminal_saved) tcsetattr(STDIN_FILENO, TCSANOW, &question_terminal);
  const char newline = '\n';
  ssize_t ignored = write(STDERR_FILENO, &newline, 1);
  (void)ignored;
  // _exit skips atexit handlers and stream flushing, which are not async-signal-safe.
  _exit(130);
}

}  // namespace

bool ask_yes_no(const std::string& question) {
  question_terminal_saved = tcgetattr(STDIN_FILENO, &question_terminal) == 0 ? 1 : 0;
  struct sigaction on_interrupt{}, before{};
  on_interrupt.sa_handler = interrupted_at_question;
  // sa_flags stays zero, so SA_RESTART is off and an interrupted read returns EINTR instead of
  // resuming.
  sigemptyset(&on_interrupt.sa_mask);
  sigaction(SIGINT, &on_interrupt, &before);
  std::cerr << question << " [y/N] ";
  std::cerr.flush();
  std::string answer;
  errno = 0;
  const bool read = static_cast<bool>(std::getline(std::cin, answer));
  // A read cut short by the signal is Ctrl-C too, where the handler has not run yet
  // (a runtime that delivers signals late, at its own safe points).
  if (!read && errno == EINTR) interrupted_at_question(SIGINT);
  // The earlier handler is restored on every path that returns.
  sigaction(SIGINT, &before, nullptr);
  // End of input (Ctrl-D) or a read error counts as no.
  if (!read) return false;
  answer = lower(answer);
  // "Y" and "YES" are accepted; "yes " with a trailing blank is not.
  return answer == "y" || answer == "yes";
}

void confirm_or_refuse(bool yes, const std::string& question, const std::string& what) {
  // --yes skips even the terminal check.
  if (yes) return;
  if (!stdin_is_terminal()) {
    throw UsageError(what + " asks for confirmation; not on a terminal, give --yes to proceed");
  }
  if (!ask_yes_no(question)) throw Cancelled("cancelled; nothing was sent");
}

std::string read_input(const std::string& path) {
  if (path == "-") {
    // Standard input is read to its end; a failed read yields whatever arrived and no error.
    return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw UsageError("cannot read " + path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

StreamRef find_stream(const Device& d, om::HttpSession& s, const std::string& text,
                      const std::optional<std::string>& direction, int port) {
  std::vector<std::string> directions;
  if (direction) {
    directions = {*direction};
  } else {
    directions = {"senders", "receivers"};
  }
  std::vector<StreamRef> by_uuid, by_label;
  for (const std::string& dir : directions) {
    // A stream is checked against both its UUID and its label, so it can land in both lists.
    for (const auto& [label, uuid] : list_streams(d, s, dir, port)) {
      if (uuid == text) by_uuid.push_back({dir, uuid, label});
      if (label == text) by_label.push_back({dir, uuid, label});
    }
  }
  // One UUID match wins over any number of label matches.
  if (by_uuid.size() == 1) return by_uuid[0];
  // Labels count only without a UUID match; several UUID matches (the same UUID among senders and
  // receivers) are reported as ambiguous.
  std::vector<StreamRef>& found = by_uuid.empty() ? by_label : by_uuid;
  if (found.size() == 1) return found[0];
  if (found.empty()) {
    if (direction) {
      throw UsageError(capital_singular(*direction) + " not found: " + d.shown() + " has no " + singular(*direction) +
                       " with the label or UUID '" + text + "'");
    }
    throw UsageError("Stream not found: " + d.shown() + " has no sender or receiver with the label or UUID '" + text +
                     "'");
  }
  std::string list;
  for (const StreamRef& r : found) list += "\n  " + singular(r.direction) + " " + r.uuid + "  " + r.label;
  throw UsageError("'" + text + "' names several streams of " + d.shown() + "; name one by its UUID:" + list);
}


std::string table(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths;
  for (const auto& r : rows) {
    // Rows may have different lengths; the widths vector grows to the longest row.
    widths.resize(std::max(widths.size(), r.size()));
    for (std::size_t i = 0; i < r.size(); ++i) widths[i] = std::max(widths[i], r[i].size());
  }
  std::string out;
  for (const auto& r : rows) {
    std::string line;
    for (std::size_t i = 0; i < r.size(); ++i) {
      line += r[i];
      // The last cell of a row is never padded; column width 3 pads "a" with 4 blanks.
      if (i + 1 < r.size()) line += std::string(widths[i] + 2 - r[i].size(), ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

}  // namespace orvo_cli
