/*
 * Changes and removes stream records on a device. A fixed table maps case-insensitive parameter
 * names to a record member and a body kind; stream_update turns a name and value into that member
 * and its body, and orvo_update posts it, first reading the current transport-address pair when
 * only one side changes. orvo_remove reads the stream's label, deletes the record, then deletes
 * each port of the matching port table whose label equals it. remove_all_sessions applies
 * orvo_remove to every stream listed for a direction.
 */
#include "api/stream_changes.h"

#include <cctype>

#include "api/orvo_module.h"
#include "base/diag_log.h"

namespace orvo_module {

const char* const null_ports_message =
    "Received \"None\" type from ports. If you are performing this function on a core,             try ensuring "
    "the core has sender / receiver streams present";

namespace {

// json_string sends the value as a JSON string, the pair kinds send a two-element array, and typed
// sends the value text unchanged.
enum class BodyKind { json_string, primary_pair, secondary_pair, both_pair, typed };

struct Param {
  const char* name;
  const char* member;
  BodyKind body;
};

// Names are stored in lower case because find_param lowercases its input before comparing. Three
// names share the member "transportips" and differ only in which side of the pair they set.
constexpr Param params[] = {
    {"label", "username", BodyKind::json_string},
    {"primary transport ip", "transportips", BodyKind::primary_pair},
    {"secondary transport ip", "transportips", BodyKind::secondary_pair},
    {"transport ips", "transportips", BodyKind::both_pair},
    {"primary udp port", "udpports/0", BodyKind::typed},
    {"secondary udp port", "udpports/1", BodyKind::typed},
    {"codec", "codec", BodyKind::json_string},
    {"packet time", "ptime", BodyKind::typed},
    {"dscp", "dscp", BodyKind::typed},
    {"ttl", "ttl", BodyKind::typed},
    {"link offset", "linkoffset", BodyKind::typed},
};

// Lowercasing is byte by byte ("Packet Time" matches "packet time"); blanks are not trimmed, so "
// ttl" is unknown.
const Param& find_param(std::string_view name) {
  std::string lower;
  for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const Param& p : params) {
    if (lower == p.name) return p;
  }
  throw ArgumentError("unknown stream parameter \"" + describe_for_error(Value(std::string(name))) + "\"");
}

// The comparison is case-sensitive: "Senders" is rejected.
void check_direction(std::string_view direction) {
  if (direction != "senders" && direction != "receivers") {
    throw ArgumentError("direction is neither senders nor receivers: \"" +
                        describe_for_error(Value(std::string(direction))) + "\"");
  }
}

std::string record_path(std::string_view direction, std::string_view stream_uuid) {
  return "/morvek/" + std::string(direction) + "/" + path_segment(stream_uuid);
}

// Statuses below 400, redirects included, pass through unchanged.
HttpResponse checked(HttpResponse response, HttpMethod method, const std::string& path) {
  if (response.status >= 400) {
    throw HttpStatusError(std::string(method_name(method)) + " " + path + " answered with status " +
                              std::to_string(response.status),
                          response.status);
  }
  return response;
}

}  // namespace

// "transport ips" writes the same value to both sides, so it needs no read.
bool update_needs_current_pair(std::string_view param) {
  BodyKind kind = find_param(param).body;
  return kind == BodyKind::primary_pair || kind == BodyKind::secondary_pair;
}

StreamUpdate stream_update(std::string_view param, const std::string& param_value,
                           const std::optional<Value>& current_pair) {
  const Param& p = find_param(param);
  // The pair is checked only when a one-side kind calls this, so the other kinds never look at
  // `current_pair`. It must be an array of exactly two elements.
  auto pair_side = [&](std::size_t index) -> Value {
    if (!current_pair || !current_pair->is_array() || current_pair->size() != 2) {
      throw ReplyShapeError("the stream's transport addresses are not a pair: " +
                            (current_pair ? describe_for_error(*current_pair) : std::string("none")));
    }
    return (*current_pair)[index];
  };
  switch (p.body) {
    case BodyKind::json_string:
      return {p.member, json_body(Value(param_value))};
    case BodyKind::primary_pair:
      // The new value replaces index 0 and index 1 is kept: current ["a","b"] with value "c" gives
      // ["c","b"]. The secondary case below mirrors this.
      return {p.member, json_body(Value::array({Value(param_value), pair_side(1)}))};
    case BodyKind::secondary_pair:
      return {p.member, json_body(Value::array({pair_side(0), Value(param_value)}))};
    case BodyKind::both_pair:
      return {p.member, json_body(Value::array({Value(param_value), Value(param_value)}))};
    case BodyKind::typed:
      break;
  }
  // Typed values are sent as given, with no quoting, so "64" for "ttl" goes as the bare text 64.
  return {p.member, param_value};
}

void orvo_update(std::string_view ip, HttpSession& session, std::string_view stream_uuid, std::string_view direction,
                 std::string_view param, const std::string& param_value, int http_port) {
  // Both names are validated before any request reaches the device.
  check_direction(direction);
  const Param& p = find_param(param);
  std::string path = record_path(direction, stream_uuid) + "/" + p.member;
  std::optional<Value> current;
  // The GET reads the very member path that is then posted, so the pair and the write refer to the
  // same member.
  if (update_needs_current_pair(param)) current = get_json(ip, session, path, http_port);
  StreamUpdate update = stream_update(param, param_value, current);
  checked(session.post(base_url(ip, http_port) + path, update.body), HttpMethod::post, path);
}

void orvo_remove(std::string_view ip, HttpSession& session, std::string_view stream_uuid, std::string_view direction,
                 int http_port) {
  check_direction(direction);
  const std::string record = record_path(direction, stream_uuid);
  // Senders' ports live in "input" and receivers' in "output".
  const std::string table = direction == "senders" ? "input" : "output";

  // The label is read before the DELETE because the record is gone afterwards.
  Value label = get_json(ip, session, record + "/username", http_port);
  checked(session.del(base_url(ip, http_port) + record, timed_request), HttpMethod::del, record);

  Value ports = get_json(ip, session, "/morvek/" + table, http_port);
  if (!ports.is_object()) {
    diag::error(null_ports_message);
    return;
  }
  for (auto it = ports.begin(); it != ports.end(); ++it) {
    std::string port_path = "/morvek/" + table + "/" + path_segment(it.key());
    // One GET per port; the whole JSON value is compared with the stream's label, so every port
    // with that label is deleted, not just the first.
    Value port_label = get_json(ip, session, port_path + "/ioport/username", http_port);
    if (port_label == label) {
      // A refused DELETE throws and leaves the remaining ports as they are.
      checked(session.del(base_url(ip, http_port) + port_path, timed_request), HttpMethod::del, port_path);
    }
  }
}

void remove_all_sessions(std::string_view ip, HttpSession& session, std::string_view direction, int http_port) {
  check_direction(direction);
  std::optional<LabelMap> map = direction == "senders" ? get_sender_uuids(ip, session, http_port)
                                                       : get_receiver_uuids(ip, session, http_port);
  // An absent map throws, while an empty map removes nothing and returns normally.
  if (!map) throw ApiError("the device lists no " + std::string(direction));
  // Each stream goes through the full orvo_remove; the first exception stops the rest.
  for (const auto& [label, uuid] : *map) orvo_remove(ip, session, uuid, direction, http_port);
}

}  // namespace orvo_module
