#pragma once
// Change and removal of existing streams: one member of a record, one stream with
// the port records bearing its label, every stream of one direction.
#include <optional>
#include <string>
#include <string_view>

#include "api/http_session.h"
#include "api/value_text.h"

namespace orvo_module {

// The member path (below the stream record) and body of an update, for a parameter
// name matched without regard to letter case. `current_pair` is the record's current
// "transportips" pair, needed only by the two one-side transport-address names.
// ArgumentError for a name outside the table.
struct StreamUpdate {
  std::string member;  // "username", "transportips", "udpports/0", ...
  std::string body;
};
// Whether the parameter reads the current address pair first.
bool update_needs_current_pair(std::string_view param);
StreamUpdate stream_update(std::string_view param, const std::string& param_value,
                           const std::optional<Value>& current_pair = std::nullopt);

// Writes one member of a stream record. Throws HttpStatusError when the POST is
// answered with 400 or above, ArgumentError for an unknown parameter or direction.
void orvo_update(std::string_view ip, HttpSession& session, std::string_view stream_uuid, std::string_view direction,
                 std::string_view param, const std::string& param_value, int http_port = 50002);

// Deletes a stream record and then every port record of the direction's port table
// ("input" for senders, "output" for receivers) that bears the stream's label. A port
// table that is not an object is logged and ends the removal as a success.
void orvo_remove(std::string_view ip, HttpSession& session, std::string_view stream_uuid, std::string_view direction,
                 int http_port = 50002);

// Removes the streams of the direction's label map in its order; the first failure
// ends it. An absent map is an error before any removal.
void remove_all_sessions(std::string_view ip, HttpSession& session, std::string_view direction,
                         int http_port = 50002);

// The diagnostic line written when a port table is null.
extern const char* const null_ports_message;

}  // namespace orvo_module
