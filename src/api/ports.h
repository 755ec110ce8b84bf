#pragma once
// The device's port table: the type of every input and output port, read from the
// root of the device's API ("/morvek", members "input" and "output").
#include <array>
#include <string>
#include <string_view>

#include "api/errors.h"
#include "api/http_session.h"
#include "api/value_text.h"

namespace orvo_module {

// Port type code (the index) and the name shown for it.
inline constexpr std::array<std::string_view, 17> port_types{
    "INVALID",      "Analogue - Mic", "Analogue - Line", "AES",         "MADI",          "Dolby E",
    "Opto - GPI",   "Relay - GPO",    "Desk OP",         "SDI",         "VKT",           "Dante",
    "Waves - SoundGrid", "MADI SRC",  "Selka Module",    "Ember+ GPIO", "AES67"};

// The message logged when the device lists no ports of a direction (member null).
extern const std::string no_ports_message;

// The name of a port type code; ReplyShapeError for a code outside the table or a
// value that is not an integer.
std::string port_type_name(const Value& code);

// The port map of one direction ("input" or "output") of the API root `root`, as JSON
// text indented by 2 spaces: port number -> type name, in the device's order; "{}"
// (and the logged message) when the member is null. ReplyShapeError for a root or
// port record of another shape; ArgumentError for another direction.
std::string port_map_text(const Value& root, std::string_view direction);

// GET "/morvek" and the port map text of `direction`.
std::string get_internal_ports(std::string_view ip, HttpSession& session, std::string_view direction,
                               int http_port = 50002);

}  // namespace orvo_module
