#pragma once
// Conversions between device values and the texts the Settings forms show.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/settings_text.h"
#include "api/value_text.h"

// Running levels and the default link offset (shared with the command-line tool).
using orvo_module::default_link_offset;
using orvo_module::level_label;
using orvo_module::level_tenths;

// Where the k-th interface of a device's address list goes: pairs of (list position,
// NIC number), for the address; the netmask and gateway follow at +1 and +2.
// Empty for a type without an Interfaces page.
std::vector<std::pair<int, int>> interface_fill(const std::optional<std::string>& type);
