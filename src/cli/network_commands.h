#pragma once
// `orvo routes`, `orvo route` and `orvo scan`.
#include "cli/common.h"

namespace orvo_cli {

void add_network_commands(CLI::App& app, Globals& g, Command& run);

}  // namespace orvo_cli
