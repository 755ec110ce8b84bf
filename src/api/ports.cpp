/*
 * Turns the API root's "input" or "output" port table into JSON text that maps each port number to
 * its type name from port_types. get_internal_ports fetches the whole root. port_map_text then
 * checks the direction, the root and each port record before port_type_name resolves each code.
 */
#include "api/ports.h"

#include "api/orvo_module.h"
#include "base/diag_log.h"

namespace orvo_module {

const std::string no_ports_message =
    "Received \"None\" type from ports. If you are performing this function on a core,"
    "             try ensuring the core has sender / receiver streams present";

std::string port_type_name(const Value& code) {
  // Unsigned and signed integer codes are checked separately, so a negative code never indexes the
  // table: code 9 gives "SDI", 17 or -1 throws, and a real or a string falls through to the throw.
  if (code.is_number_unsigned()) {
    auto n = code.get<std::uint64_t>();
    if (n < port_types.size()) return std::string(port_types[n]);
  } else if (code.is_number_integer()) {
    auto n = code.get<std::int64_t>();
    if (n >= 0 && static_cast<std::uint64_t>(n) < port_types.size()) return std::string(port_types[n]);
  }
  throw ReplyShapeError("unknown port type " + value_text(code));
}

std::string port_map_text(const Value& root, std::string_view direction) {
  if (direction != "input" && direction != "output") {
    throw ArgumentError("port direction must be \"input\" or \"output\", not \"" + std::string(direction) + "\"");
  }
  const std::string key(direction);
  if (!root.is_object() || !root.contains(key)) {
    throw ReplyShapeError("the device's API root has no member \"" + key + "\"");
  }
  const Value& ports = root[key];
  Value map = Value::object();
  // A null table is not an error: it is logged and yields the empty map.
  if (ports.is_null()) {
    diag::error(no_ports_message);
  } else if (ports.is_object()) {
    for (const auto& [number, record] : ports.items()) {
      if (!record.is_object() || !record.contains("ioport") || !record["ioport"].is_object() ||
          !record["ioport"].contains("type")) {
        throw ReplyShapeError("port " + key + "/" + number + " has no \"ioport\" type");
      }
      map[number] = port_type_name(record["ioport"]["type"]);
    }
  } else {
    throw ReplyShapeError("the device's \"" + key + "\" member is not a port table");
  }
  return json_text(map, 2);
}

std::string get_internal_ports(std::string_view ip, HttpSession& session, std::string_view direction,
                               int http_port) {
  return port_map_text(get_json(ip, session, "/morvek", http_port), direction);
}

}  // namespace orvo_module
