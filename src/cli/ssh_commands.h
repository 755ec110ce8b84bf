#pragma once
// The SSH password of `orvo`: from ORVO_SSH_PASSWORD (taken out of the environment at
// start) or from a prompt on the terminal; never from an argument or a file.
namespace orvo_cli {

// Moves ORVO_SSH_PASSWORD into memory and wipes it from the environment.
void take_password_from_environment();

}  // namespace orvo_cli
