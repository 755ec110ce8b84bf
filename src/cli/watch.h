#pragma once
// `orvo watch` (the network read round after round, every change an event in the event
// log) and `orvo events` (the log read back).
#include "cli/common.h"

namespace orvo_cli {

void add_watch_commands(CLI::App& app, Globals& g, Command& run);

}  // namespace orvo_cli
