#pragma once
// What every command of `orvo` shares: the global options, the exit codes and the two
// kinds of failure, device naming through the device list, output in text or JSON, and
// the questions asked on a terminal.
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/orvo_module.h"
#include "client/device_list.h"
#include "client/device_requests.h"

namespace CLI {
class App;
}

namespace orvo_cli {

namespace om = orvo_module;
using om::Value;

// The device requests, their failures and the naming of a device are the client
// library's (client/device_requests.h); the commands use them as their own. A
// UsageError ends a command with exit status 2, a Failure with 1.
using device_ops::accepted;
using device_ops::capital_singular;
using device_ops::Device;
using device_ops::device_failure_text;
using device_ops::DeviceSession;
using device_ops::Failure;
using device_ops::get_document;
using device_ops::list_streams;
using device_ops::read_type;
using device_ops::singular;
using device_ops::StatusFailure;
using device_ops::UsageError;

enum ExitCode { exit_ok = 0, exit_failed = 1, exit_usage = 2 };

// The user answered "no" to a confirmation: nothing was sent, and that is no failure.
class Cancelled : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Globals {
  // --devices, else $ORVO_DEVICES, else devices.json in the current folder. A file named
  // by the option or the variable must exist; the default one may be missing (no list).
  std::string devices_file = "devices.json";
  bool devices_named = false;
  int port = om::default_http_port;
  bool json = false;
  int ssh_port = 0;  // 0: the port of the SSH login settings
};

// Settles g.devices_file after the command line was read: the option, else $ORVO_DEVICES.
void settle_device_list(Globals& g);
// The device list of --devices (or $ORVO_DEVICES, or ./devices.json), read without
// changing the file. A missing default file is an empty list; a missing named file, or
// a file that is not a device list, is a usage error.
DeviceList read_devices(const Globals& g);
// A device named by its exact name in the list or by its IPv4 address. An unknown name,
// or one that several entries share (or that is another entry's address), is a usage
// error that lists the candidates.
Device resolve_device(const Globals& g, const std::string& text);

// The command to run once the command line has been read.
using Command = std::function<int()>;
// Each theme adds its subcommands; a parsed subcommand sets `run`.
void add_status_commands(CLI::App& app, Globals& g, Command& run);
void add_stream_commands(CLI::App& app, Globals& g, Command& run);
void add_settings_commands(CLI::App& app, Globals& g, Command& run);
void add_ssh_commands(CLI::App& app, Globals& g, Command& run);
void add_preset_commands(CLI::App& app, Globals& g, Command& run);
// The hidden `complete` command of the shell completion; added after all the others.
void add_completion_command(CLI::App& app, Globals& g, Command& run);

// A subcommand whose first sentence is its summary in `orvo --help`; the whole text is
// shown by `orvo COMMAND --help`.
CLI::App* add_command(CLI::App& app, const std::string& name, const std::string& text);

// Output. Text goes to stdout as given (a line end added when missing); JSON as one
// indented document; raw bytes as they are. Each flushes stdout and throws Failure when
// the output could not be written (a full disk, a closed file). Messages go to stderr
// prefixed with "orvo: ".
void print_text(const std::string& text);
void print_raw(const std::string& bytes);
// Rows of cells as text columns, each column as wide as its widest cell plus two
// blanks; no trailing blanks.
std::string table(const std::vector<std::vector<std::string>>& rows);
void print_json(const Value& document);
// Whether a JSON document was written to standard output by this run.
bool json_document_written();
void print_error(const std::string& message);
// Flushes stdout; empty when everything written to it so far arrived, else the message
// that says it did not.
std::string output_failure();
// JSON text of a value for output: invalid UTF-8 from a device is replaced, not fatal.
std::string json_output(const Value& v, int indent);

bool stdin_is_terminal();
// Asks a yes/no question on the terminal (stderr, answer from stdin); true for y/yes.
bool ask_yes_no(const std::string& question);
// Confirmation of an action that cannot be undone: --yes, or a "yes" on a terminal; not
// on a terminal and without --yes it is refused as wrong usage. Any other answer throws
// Cancelled. Ctrl-C at the question ends the program with status 130, on a new line.
void confirm_or_refuse(bool yes, const std::string& question, const std::string& what);

// The whole text of a file, or of stdin for "-". UsageError when it cannot be read.
std::string read_input(const std::string& path);

// A stream named by its UUID or by its label.
struct StreamRef {
  std::string direction;  // "senders" or "receivers"
  std::string uuid;
  std::string label;
};
// Looks `text` up as a UUID, then as a label, in the given direction or (unset) both.
// UsageError when nothing matches (naming the text and the device) or when a label
// names several streams.
StreamRef find_stream(const Device& d, om::HttpSession& s, const std::string& text,
                      const std::optional<std::string>& direction, int port);

}  // namespace orvo_cli
