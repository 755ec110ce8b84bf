/*
 * Reads a device's limits and port tables out of its records into DeviceFacts, then checks single
 * values against those facts or against fixed ranges. Each check returns an empty Check when the
 * value passes and a Refusal naming the value and its rule when it does not; callers can stop at
 * the first refusal, as new_stream does. Where a fact is missing from the records, the checks fall
 * back to fixed defaults: the L24 and Morvek32 codecs, packet times 125, 250 and 1000, a link
 * offset from 0 to 1000000, and up to 1024 channels.
 */
#include "client/value_checks.h"

#include <algorithm>

#include "api/model_values.h"
#include "api/reply.h"
#include "api/settings_text.h"
#include "api/stream_layout.h"
#include "api/value_text.h"
#include "client/device_list.h"

namespace value_checks {

namespace om = orvo_module;
using om::Value;
namespace {

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// The quoted value comes first, then the rule: a value "70" with rule "is out of range…" reads
// "'70' is out of range…".
Refusal broken(const std::string& what, const std::string& value, const std::string& rule) {
  return Refusal{what, quoted(value) + " " + rule};
}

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

// Only JSON integers that om::is_big_integer does not flag count; floats, strings and every other
// kind give nullopt.
std::optional<long long> whole_of(const Value& v) {
  if (v.is_number_integer() && !om::is_big_integer(v)) return v.get<long long>();
  return std::nullopt;
}

// Returns the keys of root[key] that read as whole numbers, ascending, and skips keys that do not
// parse. Nullopt when the member is missing or not an object; ports treats that as no table at
// all, unlike an empty list, which refuses every port.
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

// Each limit is taken only when it has the expected shape; a missing or malformed one leaves its
// fact unset or empty, so the checks use their defaults. Without root, the input and output tables
// stay unset.
DeviceFacts facts_from_records(const Json& hardware, const Json* root) {
  DeviceFacts f;
  f.type = om::device_type_for_model_value(om::member(hardware, "model", "hardware record"));
  if (hardware.is_object() && hardware.contains("limits") && hardware["limits"].is_object()) {
    const Value& limits = hardware["limits"];
    if (limits.contains("linkoffsetrange")) {
      const Value& r = limits["linkoffsetrange"];
      // Counts only as exactly two whole numbers, such as [0, 4000]; any other shape leaves the
      // range unset.
      if (r.is_array() && r.size() == 2 && whole_of(r[0]) && whole_of(r[1])) {
        f.link_offset_range = std::pair{*whole_of(r[0]), *whole_of(r[1])};
      }
    }
    if (limits.contains("maxchannelsperstream")) f.max_channels_per_stream = whole_of(limits["maxchannelsperstream"]);
    if (limits.contains("supportedcodecs") && limits["supportedcodecs"].is_array()) {
      for (const Value& c : limits["supportedcodecs"]) {
        // Non-string entries are dropped, and so are non-whole packet times below.
        if (c.is_string()) f.codecs.push_back(c.get<std::string>());
      }
    }
    if (limits.contains("supportedpackettimes") && limits["supportedpackettimes"].is_array()) {
      for (const Value& p : limits["supportedpackettimes"]) {
        if (auto n = whole_of(p)) f.packet_times.push_back(*n);
      }
    }
  }
  if (root) {
    f.inputs = port_numbers(*root, "input");
    f.outputs = port_numbers(*root, "output");
  }
  return f;
}

Check whole_in_range(const std::string& text, long long low, long long high, const std::string& what,
                     long long* value) {
  long long v = 0;
  try {
    v = om::parse_whole_number(text);
  } catch (const std::exception&) {
    return broken(what, text, "is not a whole number");
  }
  // The value is written whenever the text parses, even if the number then fails the range check.
  // Text "abc" gives "'abc' is not a whole number" and leaves *value as it was.
  if (value) *value = v;
  return in_range(v, low, high, what);
}

Check in_range(long long value, long long low, long long high, const std::string& what) {
  if (value < low || value > high) {
    return broken(what, std::to_string(value), "is out of range: it must be from " + std::to_string(low) + " to " +
                                                   std::to_string(high));
  }
  return std::nullopt;
}

Check address(const std::string& text, const std::string& what) {
  if (!is_valid_ipv4(text)) return broken(what, text, "is not an IPv4 address (four numbers from 0 to 255)");
  return std::nullopt;
}

Check udp_port(long long value, const std::string& what) { return in_range(value, 1, 65535, what); }
Check dscp(long long value, const std::string& what) { return in_range(value, 0, 63, what); }
Check ttl(long long value, const std::string& what) { return in_range(value, 1, 255, what); }
Check payload_type(long long value, const std::string& what) { return in_range(value, 0, 127, what); }

Check codec(const std::string& codec, const DeviceFacts& f, const std::string& what) {
  // An empty codec list from the records falls back to L24 and Morvek32; packet_time below does
  // the same with 125, 250 and 1000.
  const std::vector<std::string> allowed = f.codecs.empty() ? std::vector<std::string>{"L24", "Morvek32"} : f.codecs;
  if (std::find(allowed.begin(), allowed.end(), codec) == allowed.end()) {
    return broken(what, codec, "is not a codec of this device; one of " + join_texts(allowed));
  }
  return std::nullopt;
}

Check packet_time(long long value, const DeviceFacts& f, const std::string& what) {
  const std::vector<long long> allowed = f.packet_times.empty() ? std::vector<long long>{125, 250, 1000} : f.packet_times;
  if (std::find(allowed.begin(), allowed.end(), value) == allowed.end()) {
    return broken(what, std::to_string(value),
                  "is not a packet time of this device; one of " + join_numbers(allowed) + " (microseconds)");
  }
  return std::nullopt;
}

Check link_offset(long long value, const DeviceFacts& f, const std::string& what) {
  // Without the device's own range, 0 to 1000000 applies, with the generic out-of-range text.
  if (!f.link_offset_range) return in_range(value, 0, 1000000, what);
  const auto [low, high] = *f.link_offset_range;
  if (value < low || value > high) {
    return broken(what, std::to_string(value), "is outside the device's link offset range, " + std::to_string(low) +
                                                   " to " + std::to_string(high));
  }
  return std::nullopt;
}

Check width(long long width, const DeviceFacts& f, const std::string& what) {
  // With no channel limit in the records, 1024 is the ceiling.
  const long long high = f.max_channels_per_stream.value_or(1024);
  if (width < 1 || width > high) {
    return broken(what, std::to_string(width),
                  "is out of range: a stream of this device has 1 to " + std::to_string(high) + " channels");
  }
  return std::nullopt;
}

Check label(const std::string& label, const std::string& what) {
  if (label.empty()) return Refusal{what, "the label is empty"};
  if (label.find_first_of(om::illegal_chars) != std::string::npos) {
    return Refusal{what, quoted(label) + " contains an illegal character. The following characters are not allowed: " +
                             std::string(om::illegal_chars)};
  }
  return std::nullopt;
}

Check ports(const std::vector<long long>& ports, const std::string& direction, const DeviceFacts& f,
            const std::string& what) {
  // Senders are checked against the input table; any other direction is checked against the output
  // table.
  const auto& table = direction == "senders" ? f.inputs : f.outputs;
  const char* kind = direction == "senders" ? "input" : "output";
  for (long long p : ports) {
    // A port of -1 passes unchecked.
    if (p == -1) continue;
    if (p < 1) return broken(what, std::to_string(p), std::string("is not a port number: ") + kind + " ports count from 1");
    // With no table read, only the lower bound of 1 applies.
    if (!table) continue;
    // A device's ports are hardware: within the listed range a port is there, whether a
    // stream holds it or not.
    if (table->empty() || p < table->front() || p > table->back()) {
      // With inputs 1 to 8, port 9 gives "'9' is beyond the device's input ports: it has 8 input
      // ports, 1 to 8". Only the two ends of the sorted table are compared.
      const std::string has = table->empty() ? std::string("no ") + kind + " ports"
                                             : std::to_string(table->size()) + " " + kind + " ports, " +
                                                   std::to_string(table->front()) + " to " +
                                                   std::to_string(table->back());
      return broken(what, std::to_string(p), "is beyond the device's " + std::string(kind) + " ports: it has " + has);
    }
  }
  return std::nullopt;
}

Check ptp_domain(long long value, const std::string& what) { return in_range(value, 0, 127, what); }
Check ptp_priority(long long value, const std::string& what) { return in_range(value, 0, 255, what); }
Check announce_timeout(long long value, const std::string& what) { return in_range(value, 2, 255, what); }

Check operating_level(long long tenths, const std::string& what) {
  static const std::vector<long long> allowed = {15, 18, 20, 22, 24, 28};
  // Levels come in tenths and must be whole decibels: 240 is 24 and passes, 245 fails the % 10
  // test, and 250 is 25, which is not in the list.
  if (tenths % 10 != 0 || std::find(allowed.begin(), allowed.end(), tenths / 10) == allowed.end()) {
    return broken(what, om::level_label(Value(tenths), " dBu"),
                  "is not an operating level; one of " + join_numbers(allowed) + " dBu");
  }
  return std::nullopt;
}

Check mic_headroom(long long tenths, const std::string& what) {
  static const std::vector<long long> allowed = {20, 22, 24, 26, 28, 30, 32, 34, 36};
  // Same tenths rule as operating_level: 360 is 36 and passes, 365 fails.
  if (tenths % 10 != 0 || std::find(allowed.begin(), allowed.end(), tenths / 10) == allowed.end()) {
    return broken(what, om::level_label(Value(tenths), " dB"),
                  "is not a mic input headroom; one of " + join_numbers(allowed) + " dB");
  }
  return std::nullopt;
}

// Checks run in this order and the first refusal is returned: the label, the stated width, the
// number of port entries as a width, each entry's ports, then the link offset when one is given.
Check new_stream(const NewStream& stream, const DeviceFacts& f, const std::string& what) {
  if (Check c = label(stream.label, what + " label")) return c;
  if (stream.width) {
    if (Check c = width(*stream.width, f, what + " channel width")) return c;
  }
  // The count of port entries must also fit the device's channel limit, whether or not a width was
  // stated.
  if (Check c = width(static_cast<long long>(stream.ports.size()), f, what + " channel width")) return c;
  for (const std::vector<long long>& entry : stream.ports) {
    if (Check c = ports(entry, stream.direction, f, what + " port")) return c;
  }
  if (stream.link_offset) {
    if (Check c = link_offset(*stream.link_offset, f, what + " link offset")) return c;
  }
  return std::nullopt;
}

}  // namespace value_checks
