#pragma once
// The reachability probe: one echo request with the system's ping command.
#include <string>

enum class ProbeResult { reachable, unreachable };

// Runs "ping -c 1 -W 1 -n <address>" with an argument vector (never a shell), its standard
// streams on the null device, and waits for it. Exit status 1 is unreachable, any other
// status reachable. An address that is not a valid IPv4 address is never passed to ping
// and counts as unreachable. Throws std::runtime_error when ping cannot be started.
ProbeResult probe(const std::string& address);
