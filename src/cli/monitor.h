#pragma once
// `orvo monitor`: receives a sender's RTP for a while and reports its figures.
#include "cli/common.h"

namespace orvo_cli {
void add_monitor_commands(CLI::App& app, Globals& g, Command& run);
}
