#pragma once
// `orvo record`: writes a sender's stream to a broadcast WAV file.
#include "cli/common.h"

namespace orvo_cli {
void add_record_commands(CLI::App& app, Globals& g, Command& run);
}
