#pragma once
// SimDevice: the state of one simulated Morvek device and its control service's
// answers, independent of any transport. Thread-safe.
//
// The state is one JSON tree, the document at "/morvek". Every record, member and
// array element answers GET at its path; POST replaces a member with the body read
// as JSON (status 400 for a body that is not JSON or a value of another kind); PUT
// under "/morvek/senders/" or "/morvek/receivers/" creates a stream record (refused, 400,
// on a numbered port the device does not list); DELETE removes a stream record, clears the
// assignment of a port the device has (it stays listed, with its type and name, and an
// empty label) and removes a port record the device made for a stream whose channels it
// chose. Empty stream collections and port tables are null, as on the devices.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace morvek_sim {

using Json = nlohmann::ordered_json;

struct SimReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

class SimDevice {
 public:
  // `state` is the tree at "/morvek" (or an object {"morvek": tree}).
  // `default_port_type` is the type code given to port records the device makes
  // for streams whose ports it chooses itself (-1 or an empty port list).
  SimDevice(Json state, int default_port_type = 16);

  SimReply handle(std::string_view method, std::string_view path, std::string_view body);

  Json state() const;  // {"morvek": tree}
  // Each sender's stream UUID and the SDP its "/sdps" resource serves now.
  std::vector<std::pair<std::string, std::string>> sender_sdps() const;
  void set_state(Json state);
  // A replaced or factory-reset box: forgets every sender and receiver and frees every
  // port (a port the device has stays listed with its type and name and an empty label;
  // a port record it made for a stream goes). Its identity (the hardware record, the
  // host name, the interfaces) and its clock settings stay, as a replacement set up with
  // the old box's name and address has them. Returns how many senders and receivers were
  // forgotten. Senders made afterwards get the new UUIDs their creator gives them.
  std::pair<std::size_t, std::size_t> swap();

  // Longest label the device accepts, in characters.
  static constexpr std::size_t max_label_length = 31;

 private:
  SimReply get(std::string_view path, const std::vector<std::string>& segs);
  SimReply post(std::string_view path, const std::vector<std::string>& segs, std::string_view body);
  SimReply put(std::string_view path, const std::vector<std::string>& segs, std::string_view body);
  SimReply del(std::string_view path, const std::vector<std::string>& segs);

  // What is wrong with a new stream's numbered ports: one the device's table does not list.
  std::string missing_port(const std::string& table, const Json& ports, bool receiver) const;
  void assign_ports(const std::string& table, const Json& ports, bool receiver, const std::string& label);
  void rename_ports(const std::string& table, const std::string& from, const std::string& to);

  mutable std::mutex mutex_;
  Json root_;
  int default_port_type_;
  std::uint64_t next_session_id_ = 1804289383;
};

// Reply with status `status` and the document {"code": status, "error": text}.
SimReply error_reply(int status, const std::string& text);

// Splits "/morvek/a/b" into {"a", "b"}; false when the path is not under "/morvek".
bool split_morvek_path(std::string_view path, std::vector<std::string>& segments);

}  // namespace morvek_sim
