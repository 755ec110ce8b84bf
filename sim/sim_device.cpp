/*
 * Holds one simulated device's state as a single JSON tree and answers control-service requests
 * against it. handle checks the path, takes the mutex and dispatches by method to get, post, put
 * or del, which walk the tree with find_node. The port helpers run under the lock their caller
 * took: put reaches missing_port and assign_ports, and post reaches rename_ports. Stream records
 * and the input and output port tables are kept in step: creating a stream labels its ports,
 * renaming it relabels them, and swap or delete clears them. Collections emptied this way are
 * stored as null.
 */
#include "sim_device.h"

#include <algorithm>

#include "sdp_writer.h"

namespace morvek_sim {
namespace {

// Only an object whose sole member is "morvek" is unwrapped. An object like {"morvek": {...}, "x":
// 1} is kept whole as the tree.
Json unwrap(Json state) {
  if (state.is_object() && state.size() == 1 && state.contains("morvek")) return std::move(state["morvek"]);
  return state;
}

// Counts UTF-8 code points by counting every byte that is not a continuation byte (10xxxxxx). For
// example, "é", the two bytes C3 A9, counts as 1.
std::size_t code_points(const std::string& s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool parse_index(const std::string& seg, std::size_t& index) {
  // At most nine digits keeps stoul within range, and non-digits are rejected before it runs. So
  // "01" is index 1, but "-1" or "+1" fails.
  if (seg.empty() || seg.size() > 9) return false;
  for (char c : seg) {
    if (c < '0' || c > '9') return false;
  }
  index = static_cast<std::size_t>(std::stoul(seg));
  return true;
}

// The node at `segs` below `root`, or nullptr.
Json* find_node(Json& root, const std::vector<std::string>& segs, std::size_t count) {
  Json* node = &root;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& seg = segs[i];
    // Objects are entered by member name and arrays by decimal index. A missing member, an
    // out-of-range index, or a scalar reached with segments left gives nullptr. With count 0 the
    // root itself is returned.
    if (node->is_object()) {
      auto it = node->find(seg);
      if (it == node->end()) return nullptr;
      node = &*it;
    } else if (node->is_array()) {
      std::size_t index;
      if (!parse_index(seg, index) || index >= node->size()) return nullptr;
      node = &(*node)[index];
    } else {
      return nullptr;
    }
  }
  return node;
}

const char* kind_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "a number";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    default: return "an unknown value";
  }
}

// a is the stored value and b the incoming one. Integers and floats stand in for each other, and
// every other kind must match exactly, so a string member accepts only a string.
bool same_kind(const Json& a, const Json& b) {
  if (a.is_null()) return true;  // an unset value takes anything
  if (a.is_number() && b.is_number()) return true;
  return a.type() == b.type();
}

bool is_stream_collection(const std::string& seg) { return seg == "senders" || seg == "receivers"; }
bool is_port_table(const std::string& seg) { return seg == "input" || seg == "output"; }

SimReply json_reply(const Json& v, int status = 200) {
  SimReply r;
  r.status = status;
  // The replace handler writes invalid UTF-8 in stored strings as replacement characters instead
  // of throwing during dump.
  r.body = v.dump(-1, ' ', false, Json::error_handler_t::replace);
  return r;
}

// Returns an empty string when the record is acceptable; otherwise the first failing rule decides
// the message. The length limit counts code points, so a 31-character label of two-byte letters
// (62 bytes) still passes.
std::string label_problem(const Json& record) {
  if (!record.is_object()) return "bad record, not an object";
  auto it = record.find("username");
  if (it == record.end()) return "bad label, missing";
  if (!it->is_string()) return "bad label, not a string";
  std::size_t n = code_points(it->get<std::string>());
  if (n == 0) return "bad label, empty";
  if (n > SimDevice::max_label_length) return "bad label, too long";
  return {};
}

}  // namespace

SimReply error_reply(int status, const std::string& text) {
  Json doc = Json::object();
  doc["code"] = status;
  doc["error"] = text;
  return json_reply(doc, status);
}

// A trailing slash is dropped once, and an empty segment anywhere fails. "/morvek/senders/" gives
// {"senders"}, "/morvek/senders//x" gives false, and "/morvek" gives no segments, meaning the
// whole tree.
bool split_morvek_path(std::string_view path, std::vector<std::string>& segs) {
  segs.clear();
  if (path == "/morvek" || path == "/morvek/") return true;
  if (path.substr(0, 8) != "/morvek/") return false;
  std::string_view rest = path.substr(8);
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::size_t start = 0;
  while (true) {
    std::size_t slash = rest.find('/', start);
    std::string_view seg = rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg.empty()) return false;
    segs.emplace_back(seg);
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

SimDevice::SimDevice(Json state, int default_port_type)
    : root_(unwrap(std::move(state))), default_port_type_(default_port_type) {
  // Every later lookup assumes an object root, so a non-object state becomes an empty tree.
  if (!root_.is_object()) root_ = Json::object();
}

Json SimDevice::state() const {
  std::lock_guard lock(mutex_);
  Json out = Json::object();
  out["morvek"] = root_;
  return out;
}

std::vector<std::pair<std::string, std::string>> SimDevice::sender_sdps() const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, std::string>> out;
  auto senders = root_.find("senders");
  if (senders == root_.end() || !senders->is_object()) return out;
  static const Json no_value;
  auto hw = root_.find("hardware");
  auto sync = root_.find("sync");
  // Without sync.ptp the SDP gets the default grandmaster id and domain 0. Without a hardware
  // record every source address becomes 0.0.0.0.
  const Json* ptp = sync != root_.end() && sync->is_object() && sync->contains("ptp") ? &(*sync)["ptp"] : &no_value;
  for (const auto& [uuid, sender] : senders->items()) {
    if (!sender.is_object()) continue;
    out.emplace_back(uuid, build_sdp(sender, hw != root_.end() ? *hw : no_value, *ptp));
  }
  return out;
}

void SimDevice::set_state(Json state) {
  // The unwrap runs before the lock, so only the final assignment holds the mutex.
  Json tree = unwrap(std::move(state));
  std::lock_guard lock(mutex_);
  root_ = tree.is_object() ? std::move(tree) : Json::object();
}

std::pair<std::size_t, std::size_t> SimDevice::swap() {
  std::lock_guard lock(mutex_);
  // Counts members only when the collection is an object, then sets it to null whatever it held.
  auto forget = [this](const char* collection) -> std::size_t {
    auto it = root_.find(collection);
    std::size_t count = it != root_.end() && it->is_object() ? it->size() : 0;
    root_[collection] = nullptr;
    return count;
  };
  const std::size_t senders = forget("senders");
  const std::size_t receivers = forget("receivers");
  for (const char* table_name : {"input", "output"}) {
    auto it = root_.find(table_name);
    if (it == root_.end() || !it->is_object()) continue;
    Json fresh = Json::object();
    // Builds a fresh table from copies, so records can be dropped without erasing from the table
    // being iterated.
    for (auto port = it->begin(); port != it->end(); ++port) {
      Json rec = port.value();
      if (!(rec.is_object() && rec.contains("ioport") && rec["ioport"].is_object() && rec["ioport"].contains("name"))) {
        continue;  // made for a stream: gone with it
      }
      rec["ioport"]["username"] = "";
      fresh[port.key()] = std::move(rec);
    }
    *it = fresh.empty() ? Json(nullptr) : std::move(fresh);
  }
  return {senders, receivers};
}

SimReply SimDevice::handle(std::string_view method, std::string_view path, std::string_view body) {
  std::vector<std::string> segs;
  // The path is split before locking, so a request outside /morvek is refused without waiting on
  // other requests.
  if (!split_morvek_path(path, segs)) return error_reply(404, "Not found: " + std::string(path));
  std::lock_guard lock(mutex_);
  // HEAD gets the same reply as GET here, body included.
  if (method == "GET" || method == "HEAD") return get(path, segs);
  if (method == "POST") return post(path, segs, body);
  if (method == "PUT") return put(path, segs, body);
  if (method == "DELETE") return del(path, segs);
  return error_reply(405, "Method not allowed: " + std::string(method));
}

SimReply SimDevice::get(std::string_view path, const std::vector<std::string>& segs) {
  // A sender's SDP resource: [SDP, ""], built from the sender as it is now.
  if (segs.size() >= 3 && segs[0] == "senders" && segs[2] == "sdps") {
    Json* sender = find_node(root_, segs, 2);
    if (!sender || !sender->is_object()) return error_reply(404, "Stream not found: " + std::string(path));
    static const Json no_value;
    Json* hw = find_node(root_, std::vector<std::string>{"hardware"}, 1);
    Json* ptp = find_node(root_, std::vector<std::string>{"sync", "ptp"}, 2);
    Json sdps = Json::array({build_sdp(*sender, hw ? *hw : no_value, ptp ? *ptp : no_value), ""});
    // The segments after sdps index the two-element array. .../sdps gives the whole array,
    // .../sdps/0 the SDP text, .../sdps/1 the empty string, and .../sdps/2 a 404.
    Json* node = find_node(sdps, std::vector<std::string>(segs.begin() + 3, segs.end()), segs.size() - 3);
    if (!node) return error_reply(404, "Not found: " + std::string(path));
    return json_reply(*node);
  }
  Json* node = find_node(root_, segs, segs.size());
  if (!node) {
    // A missing path under senders or receivers that names at least a stream id reports a missing
    // stream; any other path gets a plain not-found.
    bool stream = segs.size() >= 2 && is_stream_collection(segs[0]);
    return error_reply(404, std::string(stream ? "Stream not found: " : "Not found: ") + std::string(path));
  }
  return json_reply(*node);
}

SimReply SimDevice::post(std::string_view path, const std::vector<std::string>& segs, std::string_view body) {
  // POST only replaces existing members and never creates one, so a path that does not exist yet
  // is a 404.
  Json* node = find_node(root_, segs, segs.size());
  if (!node) return error_reply(404, "Not found: " + std::string(path));
  Json value;
  try {
    value = Json::parse(body.begin(), body.end());
  } catch (const Json::parse_error& e) {
    return error_reply(400, std::string(path) + ": body is not JSON");
  }
  if (!same_kind(*node, value)) {
    return error_reply(400, std::string(path) + ": expected " + kind_name(*node) + ", got " + kind_name(value));
  }
  // A stream's label: the device's label rules, and its ports follow the new label.
  if (segs.size() == 3 && is_stream_collection(segs[0]) && segs[2] == "username") {
    // The new value is checked with the same rule as a created record by wrapping it as
    // {"username": value}.
    Json probe = Json::object();
    probe["username"] = value;
    std::string problem = label_problem(probe);
    if (!problem.empty()) return error_reply(400, std::string(path) + ": " + problem);
    // Ports are relabelled before the member is overwritten, because rename_ports matches on the
    // old label. When the old value is not a string, nothing is renamed.
    if (node->is_string()) {
      rename_ports(segs[0] == "senders" ? "input" : "output", node->get<std::string>(), value.get<std::string>());
    }
  }
  *node = std::move(value);
  return json_reply(*node);
}

SimReply SimDevice::put(std::string_view path, const std::vector<std::string>& segs, std::string_view body) {
  // Only /morvek/senders/ID or /morvek/receivers/ID is accepted. The record path is rebuilt from
  // the segments, so messages name it without a trailing slash.
  if (segs.size() != 2 || !is_stream_collection(segs[0])) {
    return error_reply(405, std::string(path) + ": only stream records can be created");
  }
  std::string record_path = "/morvek/" + segs[0] + "/" + segs[1];
  Json record;
  try {
    record = Json::parse(body.begin(), body.end());
  } catch (const Json::parse_error&) {
    return error_reply(400, record_path + ": bad record, not JSON");
  }
  std::string problem = label_problem(record);
  if (!problem.empty()) return error_reply(400, record_path + ": " + problem);

  bool sender = segs[0] == "senders";
  // A device's numbered ports are hardware: a stream on a port it does not list is refused,
  // never given new port records.
  if (record.contains("ports")) {
    // Senders take their ports from the input table and receivers from the output table. Receivers
    // may give nested arrays of port numbers.
    problem = missing_port(sender ? "input" : "output", record["ports"], !sender);
    if (!problem.empty()) return error_reply(400, record_path + ": " + problem);
  }
  if (sender) {
    // The device's own figures of a sender.
    std::size_t channels = record.contains("ports") && record["ports"].is_array() ? record["ports"].size() : 0;
    long long rate = record.contains("samplerate") && record["samplerate"].is_number_integer()
                         ? record["samplerate"].get<long long>()
                         : 48000;
    int bits = record.value("codec", std::string("L24")) == "L24" ? 24 : 32;
    // Example: eight ports, L24 and 48000 Hz give 8 * 24 * 48000 / 1000 = 9216. Any codec other
    // than L24 counts 32 bits per sample.
    record["bandwidth"] = static_cast<long long>(channels) * bits * rate / 1000;
    // Each created sender gets the next session id, overwriting any it sent. A PUT that replaces
    // an existing sender also gets a new one.
    record["sessionid"] = next_session_id_++;
  }
  Json& collection = root_[segs[0]];
  // A missing or non-object collection, including the null of an empty one, is replaced by an
  // object before the record goes in. A PUT to an existing ID replaces the whole record.
  if (!collection.is_object()) collection = Json::object();
  collection[segs[1]] = record;
  if (record.contains("ports")) {
    // The stored record and the reply keep the ports as sent; negative numbers are resolved only
    // in the port table.
    assign_ports(sender ? "input" : "output", record["ports"], !sender, record["username"].get<std::string>());
  }
  return json_reply(record);
}

SimReply SimDevice::del(std::string_view path, const std::vector<std::string>& segs) {
  // Only a single stream record or a single port record can be deleted. Deeper paths and whole
  // collections are refused with 405.
  if (segs.size() != 2 || !(is_stream_collection(segs[0]) || is_port_table(segs[0]))) {
    return error_reply(405, std::string(path) + ": cannot be deleted");
  }
  Json* collection = find_node(root_, segs, 1);
  if (!collection || !collection->is_object() || !collection->contains(segs[1])) {
    return error_reply(404, "Not found: " + std::string(path));
  }
  if (is_port_table(segs[0])) {
    // A port the device has (one with a name) stays listed with its type: its assignment
    // is cleared. A record the device made for a stream whose channels it chose goes.
    Json& rec = (*collection)[segs[1]];
    if (rec.is_object() && rec.contains("ioport") && rec["ioport"].is_object() && rec["ioport"].contains("name")) {
      rec["ioport"]["username"] = "";
    } else {
      collection->erase(segs[1]);
    }
  } else {
    collection->erase(segs[1]);
  }
  // A collection emptied by this delete is stored as null.
  if (collection->empty()) *collection = nullptr;
  Json done = Json::object();
  done["code"] = 200;
  done["deleted"] = std::string(path);
  return json_reply(done);
}

std::string SimDevice::missing_port(const std::string& table_name, const Json& ports, bool receiver) const {
  // Anything other than an array of ports passes here, as does a table that is missing or holds no
  // named port.
  if (!ports.is_array()) return "";
  // A device without physical ports (a core) makes records for its streams' ports; only a
  // device that lists physical ports (records with a name) refuses others.
  const auto table = root_.find(table_name);
  if (table == root_.end() || !table->is_object()) return "";
  const bool physical = std::any_of(table->begin(), table->end(), [](const Json& rec) {
    return rec.is_object() && rec.contains("ioport") && rec["ioport"].is_object() && rec["ioport"].contains("name");
  });
  if (!physical) return "";
  for (const Json& entry : ports) {
    std::vector<Json> numbers;
    // A receiver's entry may be an array of port numbers; any other entry is treated as a single
    // number.
    if (receiver && entry.is_array()) {
      numbers.assign(entry.begin(), entry.end());
    } else {
      numbers.push_back(entry);
    }
    for (const Json& n : numbers) {
      if (!n.is_number_integer() || n.get<long long>() < 0) continue;  // the device chooses
      const std::string key = std::to_string(n.get<long long>());
      if (!table->contains(key)) {
        return "port " + key + " is not one of the device's " + table_name + " ports";
      }
    }
  }
  return "";
}

void SimDevice::assign_ports(const std::string& table_name, const Json& ports, bool receiver,
                             const std::string& label) {
  if (!ports.is_array()) return;
  Json& table = root_[table_name];
  if (!table.is_object()) table = Json::object();
  auto set_port = [&](const std::string& key) {
    Json& rec = table[key];
    if (!rec.is_object()) rec = Json::object();
    Json& io = rec["ioport"];
    if (!io.is_object()) io = Json::object();
    // An existing type is kept; only records made here get the default type.
    if (!io.contains("type")) io["type"] = default_port_type_;
    io["username"] = label;
  };
  // Picks the smallest positive number not yet used as a key, rechecked for every port. With keys
  // 1, 2 and 4, the next two ports get 3 and 5.
  auto next_free = [&] {
    for (long long n = 1;; ++n) {
      if (!table.contains(std::to_string(n))) return std::to_string(n);
    }
  };
  for (const Json& entry : ports) {
    std::vector<Json> numbers;
    if (receiver && entry.is_array()) {
      numbers.assign(entry.begin(), entry.end());
      // An empty receiver group still gets one port that the device chooses.
      if (numbers.empty()) numbers.push_back(-1);
    } else {
      numbers.push_back(entry);
    }
    for (const Json& n : numbers) {
      if (!n.is_number_integer()) continue;
      long long p = n.get<long long>();
      set_port(p < 0 ? next_free() : std::to_string(p));
    }
  }
  // If every entry was skipped and the table had nothing, the table goes back to null rather than
  // staying an empty object.
  if (table.empty()) table = nullptr;
}

void SimDevice::rename_ports(const std::string& table_name, const std::string& from, const std::string& to) {
  Json* table = find_node(root_, std::vector<std::string>{table_name}, 1);
  if (!table || !table->is_object()) return;
  for (auto it = table->begin(); it != table->end(); ++it) {
    Json& rec = it.value();
    if (rec.is_object() && rec.contains("ioport") && rec["ioport"].is_object()) {
      Json& io = rec["ioport"];
      // Only ports carrying exactly the old label change; other streams' ports stay as they are.
      if (io.contains("username") && io["username"] == from) io["username"] = to;
    }
  }
}

}  // namespace morvek_sim
