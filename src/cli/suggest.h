#pragma once
// "did you mean ...?" for a mistyped command or option, from the command line parser's
// own lists of subcommands and options, so every command added later is offered too.
#include <string>

namespace CLI {
class App;
}

namespace orvo_cli {

// The hint for the first word of the command line that names no command or option of
// the command it belongs to, such as "; 'stauts' is no command: did you mean status?";
// empty when there is no such word or nothing near enough to it.
std::string did_you_mean(CLI::App& app, int argc, char** argv);

}  // namespace orvo_cli
