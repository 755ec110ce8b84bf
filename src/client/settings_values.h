#pragma once
// Conversions between device values and the texts the forms show (Settings, Interfaces,
// Sessions, Add Senders): pure functions, without widgets.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/settings_text.h"
#include "api/stream_layout.h"
#include "api/value_text.h"

// Running levels, the default link offset, the PTP interval maps and typed whole numbers
// are shared with the command-line tool (api/settings_text.h); the forms use them by
// their short names.
using orvo_module::default_link_offset;
using orvo_module::level_label;
using orvo_module::level_tenths;

// Where the k-th interface of a device's address list goes: pairs of (list position,
// NIC number), for the address; the netmask and gateway follow at +1 and +2.
// Empty for a type without an Interfaces page.
std::vector<std::pair<int, int>> interface_fill(const std::optional<std::string>& type);

using orvo_module::announce_values;
using orvo_module::interval_key;
using orvo_module::interval_label;
using orvo_module::IntervalMap;
using orvo_module::parse_whole_number;
using orvo_module::sync_values;

// Whether a text reads as an IP address: IPv4 in dotted-decimal form, or IPv6.
bool is_ip_address_text(const std::string& text);
// The lines of an SDP text, split at CRLF and at every remaining LF; a text ending in a
// line break ends with an empty line.
std::vector<std::string> sdp_lines(const std::string& sdp);

using orvo_module::nic_choice_numbers;
