/*
 * Checks command-line values and throws UsageError naming the value and the rule it breaks. Checks
 * that depend on the device use DeviceFacts that `read_facts` takes from the device's hardware
 * record and, when asked, from its port tables. Where the device gave nothing for a fact, a fixed
 * default range or list is used instead.
 */
#include "cli/checks.h"

#include <algorithm>

#include "api/settings_text.h"
#include "api/stream_creation.h"
#include "api/stream_layout.h"

namespace orvo_cli {
namespace {

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// Builds "what: 'value' rule"; for example, a DSCP of 70 gives "...: '70' is out of range: it must
// be from 0 to 63".
[[noreturn]] void broken(const std::string& what, const std::string& value, const std::string& rule) {
  throw UsageError(what + ": " + quoted(value) + " " + rule);
}

// For example, {125, 250, 1000} gives "125, 250, 1000".
std::string join_numbers(const std::vector<long long>& values) {
  std::string out;
  for (long long v : values) out += (out.empty() ? "" : ", ") + std::to_string(v);
  return out;
}

std::string join_texts(const std::vector<std::string>& values) {
  std::string out;
  for (const std::string& v : values) out += (out.empty() ? "" : ", ") + v;
  return out;
}

// Gives nothing for floats, strings and integers that `om::is_big_integer` flags, so a fact of any
// other kind stays unset.
std::optional<long long> whole_of(const Value& v) {
  if (v.is_number_integer() && !om::is_big_integer(v)) return v.get<long long>();
  return std::nullopt;
}

// Nothing when the member is missing or not an object, which `check_ports` treats as an unknown
// table. Keys that do not parse as whole numbers are dropped, and the sort lets `check_ports` use
// binary_search.
std::optional<std::vector<long long>> port_numbers(const Value& root, const char* key) {
  if (!root.is_object() || !root.contains(key) || !root[key].is_object()) return std::nullopt;
  std::vector<long long> out;
  for (auto it = root[key].begin(); it != root[key].end(); ++it) {
    try {
      out.push_back(om::parse_whole_number(it.key()));
    } catch (const std::exception&) {
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

DeviceFacts read_facts(const Device& d, om::HttpSession& s, int port, bool ports) {
  DeviceFacts f;
  const Value hardware = get_document(d, s, "/morvek/hardware", port);
  f.type = om::device_type_for_model_value(om::member(hardware, "model", "hardware record"));
  if (hardware.is_object() && hardware.contains("limits") && hardware["limits"].is_object()) {
    const Value& limits = hardware["limits"];
    if (limits.contains("linkoffsetrange")) {
      const Value& r = limits["linkoffsetrange"];
      // The range is kept only when it holds exactly two whole numbers; otherwise
      // `check_link_offset` falls back to 0 to 1000000.
      if (r.is_array() && r.size() == 2 && whole_of(r[0]) && whole_of(r[1])) {
        f.link_offset_range = std::pair{*whole_of(r[0]), *whole_of(r[1])};
      }
    }
    if (limits.contains("maxchannelsperstream")) f.max_channels_per_stream = whole_of(limits["maxchannelsperstream"]);
    if (limits.contains("supportedcodecs") && limits["supportedcodecs"].is_array()) {
      for (const Value& c : limits["supportedcodecs"]) {
        if (c.is_string()) f.codecs.push_back(c.get<std::string>());
      }
    }
    if (limits.contains("supportedpackettimes") && limits["supportedpackettimes"].is_array()) {
      for (const Value& p : limits["supportedpackettimes"]) {
        if (auto n = whole_of(p)) f.packet_times.push_back(*n);
      }
    }
  }
  // The root document is fetched only when port checks are wanted, so without `ports` both tables
  // stay unset.
  if (ports) {
    const Value root = get_document(d, s, "/morvek", port);
    f.inputs = port_numbers(root, "input");
    f.outputs = port_numbers(root, "output");
  }
  return f;
}

long long whole_in_range(const std::string& text, long long low, long long high, const std::string& what) {
  long long value = 0;
  try {
    value = om::parse_whole_number(text);
  } catch (const std::exception&) {
    // `broken` always throws, so a value that failed to parse never reaches the range check.
    broken(what, text, "is not a whole number");
  }
  check_range(value, low, high, what);
  return value;
}

void check_range(long long value, long long low, long long high, const std::string& what) {
  if (value < low || value > high) {
    broken(what, std::to_string(value), "is out of range: it must be from " + std::to_string(low) + " to " +
                                            std::to_string(high));
  }
}

void check_address(const std::string& text, const std::string& what) {
  if (!is_valid_ipv4(text)) broken(what, text, "is not an IPv4 address (four numbers from 0 to 255)");
}

void check_udp_port(long long value, const std::string& what) { check_range(value, 1, 65535, what); }
void check_dscp(long long value, const std::string& what) { check_range(value, 0, 63, what); }
void check_ttl(long long value, const std::string& what) { check_range(value, 1, 255, what); }
void check_payload_type(long long value, const std::string& what) { check_range(value, 0, 127, what); }

void check_codec(const std::string& codec, const DeviceFacts& f, const std::string& what) {
  // The device listed no codecs, so these two are allowed instead.
  const std::vector<std::string> allowed = f.codecs.empty() ? std::vector<std::string>{"L24", "Morvek32"} : f.codecs;
  if (std::find(allowed.begin(), allowed.end(), codec) == allowed.end()) {
    broken(what, codec, "is not a codec of this device; one of " + join_texts(allowed));
  }
}

void check_packet_time(long long value, const DeviceFacts& f, const std::string& what) {
  const std::vector<long long> allowed = f.packet_times.empty() ? std::vector<long long>{125, 250, 1000} : f.packet_times;
  if (std::find(allowed.begin(), allowed.end(), value) == allowed.end()) {
    broken(what, std::to_string(value), "is not a packet time of this device; one of " + join_numbers(allowed) +
                                            " (microseconds)");
  }
}

void check_link_offset(long long value, const DeviceFacts& f, const std::string& what) {
  if (f.link_offset_range) {
    const auto [low, high] = *f.link_offset_range;
    if (value < low || value > high) {
      broken(what, std::to_string(value), "is outside the device's link offset range, " + std::to_string(low) +
                                              " to " + std::to_string(high));
    }
  } else {
    check_range(value, 0, 1000000, what);
  }
}

void check_width(long long width, const DeviceFacts& f, const std::string& what) {
  // Without a device limit, widths from 1 to 1024 are accepted.
  const long long high = f.max_channels_per_stream.value_or(1024);
  if (width < 1 || width > high) {
    broken(what, std::to_string(width),
           "is out of range: a stream of this device has 1 to " + std::to_string(high) + " channels");
  }
}

void check_label_text(const std::string& label, const std::string& what) {
  if (label.empty()) throw UsageError(what + ": the label is empty");
  if (label.find_first_of(om::illegal_chars) != std::string::npos) {
    throw UsageError(what + ": " + quoted(label) +
                     " contains an illegal character. The following characters are not allowed: " +
                     std::string(om::illegal_chars));
  }
}

void check_ports(const std::vector<long long>& ports, const std::string& direction, const DeviceFacts& f,
                 const std::string& what) {
  // "senders" checks against input ports; any other direction checks against output ports.
  const auto& table = direction == "senders" ? f.inputs : f.outputs;
  const char* kind = direction == "senders" ? "input" : "output";
  for (long long p : ports) {
    if (p == -1) continue;
    if (p < 1) broken(what, std::to_string(p), std::string("is not a port number: ") + kind + " ports count from 1");
    if (!table) continue;
    // For example, with inputs 1 to 8, port 9 is refused with "it has 8 input ports, 1 to 8"; only
    // the first and last listed ports are named.
    if (!std::binary_search(table->begin(), table->end(), p)) {
      const std::string has = table->empty() ? std::string("no ") + kind + " ports"
                                             : std::to_string(table->size()) + " " + kind + " ports, " +
                                                   std::to_string(table->front()) + " to " +
                                                   std::to_string(table->back());
      broken(what, std::to_string(p), "is beyond the device's " + std::string(kind) + " ports: it has " + has);
    }
  }
}

void check_ptp_domain(long long value, const std::string& what) { check_range(value, 0, 127, what); }
void check_ptp_priority(long long value, const std::string& what) { check_range(value, 0, 255, what); }
void check_announce_timeout(long long value, const std::string& what) { check_range(value, 2, 255, what); }

// `tenths` counts tenths of a dBu, so 180 passes as 18, while 185 fails the modulo test before the
// list is searched.
void check_operating_level(long long tenths, const std::string& what) {
  static const std::vector<long long> allowed = {15, 18, 20, 22, 24, 28};
  if (tenths % 10 != 0 || std::find(allowed.begin(), allowed.end(), tenths / 10) == allowed.end()) {
    broken(what, om::level_label(Value(tenths), " dBu"), "is not an operating level; one of " +
                                                                      join_numbers(allowed) + " dBu");
  }
}

// As with operating levels: 240 passes as 24 dB, and 250 fails because 25 is not listed.
void check_mic_headroom(long long tenths, const std::string& what) {
  static const std::vector<long long> allowed = {20, 22, 24, 26, 28, 30, 32, 34, 36};
  if (tenths % 10 != 0 || std::find(allowed.begin(), allowed.end(), tenths / 10) == allowed.end()) {
    broken(what, om::level_label(Value(tenths), " dB"), "is not a mic input headroom; one of " +
                                                                     join_numbers(allowed) + " dB");
  }
}

}  // namespace orvo_cli
