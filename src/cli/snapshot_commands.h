#pragma once
// `orvo snapshot save`, `diff` and `apply`: the streams and routes of every listed device.
#include "cli/common.h"

namespace orvo_cli {

void add_snapshot_commands(CLI::App& app, Globals& g, Command& run);

}  // namespace orvo_cli
