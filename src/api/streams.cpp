/*
 * Reads the device's sender and receiver records over its JSON API and turns them into display
 * lines, label-to-UUID maps or SDP text. Each public reader fetches with get_json and hands the
 * reply to a formatter. Missing or ill-typed members raise ReplyShapeError through member,
 * require_object and entry_count. A null stream collection means the device has no streams of that
 * kind: it is logged and gives nothing rather than an empty map.
 */
#include <array>

#include "api/orvo_module.h"
#include "base/diag_log.h"

namespace orvo_module {
namespace {

std::string line(std::string_view name, const Value& v) { return std::string(name) + ": " + value_text(v); }

// Arrays and objects both count, so a stream's width is the number of entries in its "ports"; any
// other value throws with a description of what was found.
std::size_t entry_count(const Value& v, std::string_view what) {
  if (v.is_array() || v.is_object()) return v.size();
  throw ReplyShapeError(std::string(what) + " is not a list but " + describe_for_error(v));
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The text must be exactly 36 characters, with hyphens at 8, 13, 18 and 23 and hex digits of
// either case everywhere else; the version digit is not checked.
bool is_uuid_text(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

std::optional<LabelMap> read_label_map(std::string_view ip, HttpSession& session, std::string_view direction,
                                       const char* none_message, int http_port) {
  Value collection = get_json(ip, session, "/morvek/" + std::string(direction), http_port);
  if (collection.is_null()) {
    std::string message = none_message;
    message.replace(message.find("%s"), 2, ip);
    diag::info(message);
    return std::nullopt;
  }
  return label_map_from_collection(collection);
}

}  // namespace

// Keys are the value text of each record's "username", and values are the record's key in the
// collection. A null collection gives nothing, and any other non-object throws.
std::optional<LabelMap> label_map_from_collection(const Value& collection) {
  if (collection.is_null()) return std::nullopt;
  require_object(collection, "stream collection");
  LabelMap map;
  for (auto it = collection.begin(); it != collection.end(); ++it) {
    const Value& label = member(it.value(), "username", "stream record \"" + it.key() + "\"");
    map[value_text(label)] = it.key();  // a later record with the same label wins
  }
  return map;
}

std::vector<std::string> sender_stream_lines(std::string_view stream_uuid, const Value& r) {
  const char* what = "sender record";
  std::vector<std::string> lines;
  lines.push_back("uuid: " + std::string(stream_uuid));
  lines.push_back(line("label", member(r, "username", what)));
  // "ports" is listed twice, once counted here as the width and once in full below.
  lines.push_back("width: " + std::to_string(entry_count(member(r, "ports", what), "sender member \"ports\"")));
  for (const char* name : {"bandwidth", "codec", "dscp", "locked", "mediaclockoffset", "nics", "ports", "ptime",
                           "samplerate", "sessionid", "transportips", "ttl", "udpports"}) {
    lines.push_back(line(name, member(r, name, what)));
  }
  return lines;
}

std::optional<std::string> sender_uuid_of(const Value& sender) {
  if (!sender.is_object()) return std::nullopt;
  auto url = sender.find("url");
  if (url == sender.end()) return std::nullopt;
  std::string text = value_text(*url);
  // A sender URL such as "/morvek/senders/<uuid>" yields its last 36 characters; a shorter URL is
  // checked whole and fails.
  std::string tail = text.size() > 36 ? text.substr(text.size() - 36) : text;
  if (!is_uuid_text(tail)) return std::nullopt;
  return tail;
}

std::vector<std::string> receiver_stream_lines(std::string_view stream_uuid, const Value& r) {
  const char* what = "receiver record";
  const Value& sender = member(r, "sender", what);
  // This is checked first because sender_uuid_of gives nothing for any non-object, which would
  // otherwise send, say, a string into the description branch.
  if (!sender.is_null() && !sender.is_object()) {
    throw ReplyShapeError("receiver member \"sender\" is neither null nor an object but " +
                          describe_for_error(sender));
  }
  std::optional<std::string> sender_uuid = sender_uuid_of(sender);

  std::vector<std::string> lines;
  lines.push_back("uuid: " + std::string(stream_uuid));
  lines.push_back(line("label", member(r, "username", what)));
  lines.push_back("width: " + std::to_string(entry_count(member(r, "ports", what), "receiver member \"ports\"")));
  for (const char* name : {"linkoffset", "locked", "nics", "ports"}) lines.push_back(line(name, member(r, name, what)));

  // A sender whose "url" ends in a UUID is a reference, a null sender is none, and any other
  // object is read as a sender description.
  if (sender_uuid) {
    lines.push_back("sender uuid: " + *sender_uuid);
    lines.push_back(line("sender hostname", member(sender, "hostname", "receiver's sender")));
    lines.push_back(line("sender protocol", member(sender, "protocol", "receiver's sender")));
  } else if (sender.is_null()) {
    lines.push_back("sender: null");
  } else {
    for (const char* name : {"codec", "mediaclockoffset", "numchannels", "ptime", "samplerate", "transportips",
                             "udpports"}) {
      lines.push_back(line(std::string("sender ") + name, member(sender, name, "receiver's sender description")));
    }
  }
  return lines;
}

std::string sdp_from_reply(const Value& reply) {
  // A reply of exactly two strings yields the first one; any other reply is shown as its value
  // text.
  if (reply.is_array() && reply.size() == 2 && reply[0].is_string() && reply[1].is_string()) {
    return reply[0].get<std::string>();
  }
  return value_text(reply);
}

std::optional<LabelMap> get_sender_uuids(std::string_view ip, HttpSession& session, int http_port) {
  return read_label_map(ip, session, "senders", "%s has no sender streams created", http_port);
}

std::optional<LabelMap> get_receiver_uuids(std::string_view ip, HttpSession& session, int http_port) {
  return read_label_map(ip, session, "receivers", "%s has no receivers created", http_port);
}

std::vector<std::string> get_single_stream_info(std::string_view ip, HttpSession& session,
                                                std::string_view stream_uuid, std::string_view direction,
                                                int http_port) {
  // The direction is checked before any request, and it also picks which formatter reads the
  // record.
  if (direction != "senders" && direction != "receivers") {
    throw ArgumentError("direction must be \"senders\" or \"receivers\", not \"" + std::string(direction) + "\"");
  }
  Value record = get_json(ip, session, "/morvek/" + std::string(direction) + "/" + path_segment(stream_uuid),
                          http_port);
  return direction == "senders" ? sender_stream_lines(stream_uuid, record)
                                : receiver_stream_lines(stream_uuid, record);
}

std::string get_sdp(std::string_view ip, HttpSession& session, std::string_view stream_uuid, int http_port) {
  return sdp_from_reply(
      get_json(ip, session, "/morvek/senders/" + path_segment(stream_uuid) + "/sdps", http_port));
}

}  // namespace orvo_module
