// orvo: the command-line tool for Morvek devices, over the same client as the window.
#include <CLI/CLI.hpp>

#include <cstdlib>
#include <exception>
#include <iostream>

#include "cli/common.h"
#include "cli/network_commands.h"
#include "cli/snapshot_commands.h"
#include "cli/monitor.h"
#include "cli/ssh_commands.h"
#include "cli/suggest.h"
#include "cli/watch.h"
#include "client/ssh_access.h"

namespace {

// A command that failed before it wrote its own document: the message on standard error
// and, with --json, a document that says so, so that a script reading the output always
// finds one.
int failed(const orvo_cli::Globals& g, const std::string& message) {
  using namespace orvo_cli;
  print_error(message);
  if (g.json && !json_document_written()) {
    Value doc = Value::object();
    doc["ok"] = false;
    doc["error"] = message;
    print_json(doc);
  }
  return exit_failed;
}

int run_command_line(int argc, char** argv) {
  using namespace orvo_cli;
  // The SSH password for scripts is taken out of the environment at once, so that
  // nothing this process starts inherits it.
  take_password_from_environment();

  Globals g;
  Command run;
  CLI::App app{"orvo: set up and inspect Morvek audio-over-IP devices from the command line.\n"
               "A DEVICE is an IPv4 address or the exact name of a device in the device list\n"
               "(--devices FILE, else the file $ORVO_DEVICES names, else devices.json in the current folder).\n"
               "Exit status: 0 all succeeded, 1 a device refused or failed something, 2 wrong usage.",
               "orvo"};
  app.set_version_flag("--version", std::string("orvo ") + ORVO_VERSION);
  app.add_option("--devices", g.devices_file,
                 "The device list file (default: $ORVO_DEVICES, else devices.json in the current folder)")
      ->type_name("FILE");
  app.add_option("--port", g.port, "TCP port of the devices' control service")
      ->check(CLI::Range(1, 65535))
      ->capture_default_str();
  app.add_option("--ssh-port", g.ssh_port, "TCP port of the devices' SSH shell (default: from ssh_settings.json, 22)")
      ->check(CLI::Range(1, 65535));
  app.add_flag("--json", g.json, "Write one JSON document to stdout instead of text");
  app.require_subcommand(1);
  app.fallthrough();

  add_status_commands(app, g, run);
  add_stream_commands(app, g, run);
  add_settings_commands(app, g, run);
  add_ssh_commands(app, g, run);
  add_preset_commands(app, g, run);
  add_network_commands(app, g, run);
  add_snapshot_commands(app, g, run);
  add_monitor_commands(app, g, run);
  add_watch_commands(app, g, run);
  add_completion_command(app, g, run);

  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    return app.exit(e);  // --help, --version
  } catch (const CLI::ParseError& e) {
    // The parser's own words, in the form of every other message, with the nearest
    // command or option when a word was mistyped.
    std::string message = e.what();
    if (message.empty()) message = e.get_name();
    print_error(message + did_you_mean(app, argc, argv) + "\nRun orvo --help (or orvo COMMAND --help) for usage.");
    return exit_usage;
  }
  g.devices_named = app.count("--devices") > 0;
  settle_device_list(g);

  try {
    return run ? run() : exit_usage;
  } catch (const Cancelled& e) {
    print_error(e.what());
    return exit_ok;
  } catch (const UsageError& e) {
    print_error(e.what());
    return exit_usage;
  } catch (const Failure& e) {
    return failed(g, e.what());
  } catch (const orvo_module::ArgumentError& e) {
    print_error(e.what());
    return exit_usage;
  } catch (const orvo_module::ApiError& e) {
    return failed(g, device_failure_text(e));
  } catch (const ssh_access::SshError& e) {
    return failed(g, e.what());
  } catch (const std::exception& e) {
    return failed(g, e.what());
  }
}

}  // namespace

int main(int argc, char** argv) {
  int code = run_command_line(argc, argv);
  // Output that could not be written and that no command noticed on its way (the help
  // text, say) still fails the run: a script must not take cut output for the whole.
  const std::string failure = orvo_cli::output_failure();
  if (!failure.empty() && code == orvo_cli::exit_ok) {
    orvo_cli::print_error(failure);
    code = orvo_cli::exit_failed;
  }
  return code;
}
