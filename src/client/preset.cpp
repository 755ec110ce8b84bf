/*
 * Writes a device's settings, network interfaces, senders and receivers into a JSON preset
 * document, and reads such documents back into the types used to create streams. Export reads the
 * device's documents over an HTTP session. Reading back uses need_* helpers that throw EntryError
 * naming the place in the document. entry_or turns that into a UsageError with the caller's
 * prefix, and the device's own limits are left to import. sender_for_type and receiver_for_type
 * then turn recorded port and NIC lists into a starting port, width and NIC choice for a target
 * device type.
 */
#include "client/preset.h"

#include <algorithm>

#include "api/settings_text.h"
#include "api/stream_layout.h"
#include "client/device_checks.h"
#include "client/snapshot.h"

namespace device_ops {
namespace {

// --- export ---------------------------------------------------------------------------

Value int_value(const std::string& text) {
  try {
    // A text that parses as a whole number is written as a number. Anything else stays text, so
    // the export goes through, but reading it back refuses that value as not a whole number.
    return om::parse_whole_number(text);
  } catch (const std::exception&) {
    return text;
  }
}

Value stream_entries(const Device& d, om::HttpSession& s, const std::string& direction, int port) {
  Value list = Value::array();
  Value collection = get_document(d, s, "/morvek/" + direction, port);
  // A null collection gives an empty list. Otherwise it must be an object, and each member becomes
  // one entry.
  if (collection.is_null()) return list;
  om::require_object(collection, direction);
  for (auto it = collection.begin(); it != collection.end(); ++it) {
    // Any direction other than "senders" is read as receivers.
    list.push_back(direction == "senders" ? snapshot::sender_entry(it.value()) : snapshot::receiver_entry(it.value()));
  }
  return list;
}

// --- reading back -----------------------------------------------------------------------

// What is wrong with an entry, without saying of which document: parse_preset and the
// snapshot's reading each name their own.
class EntryError : public UsageError {
 public:
  using UsageError::UsageError;
};
// Marked noreturn, so callers need no return after it. The where text goes into the message, and
// entry_or adds the document's prefix.
[[noreturn]] void invalid(const std::string& why) { throw EntryError(why); }

const Value& need(const Value& o, const char* key, const std::string& where) {
  // A value that is not an object is reported the same way as one lacking the key.
  if (!o.is_object() || !o.contains(key)) invalid(where + " lacks \"" + key + "\"");
  return o[key];
}

long long need_int(const Value& o, const char* key, const std::string& where) {
  const Value& v = need(o, key, where);
  // Refuses floats, texts and integers that om::is_big_integer flags, before get<long long>
  // converts.
  if (!v.is_number_integer() || om::is_big_integer(v)) invalid(where + ": \"" + key + "\" is not a whole number");
  return v.get<long long>();
}

std::string need_text(const Value& o, const char* key, const std::string& where) {
  const Value& v = need(o, key, where);
  if (!v.is_string()) invalid(where + ": \"" + key + "\" is not a text");
  return v.get<std::string>();
}

std::vector<long long> int_list(const Value& v, const std::string& where) {
  // An empty list is accepted. One non-integer element refuses the whole list.
  if (!v.is_array()) invalid(where + " is not a list");
  std::vector<long long> out;
  for (const Value& e : v) {
    if (!e.is_number_integer() || om::is_big_integer(e)) invalid(where + " holds something other than whole numbers");
    out.push_back(e.get<long long>());
  }
  return out;
}

std::vector<std::string> pair_texts(const Value& v, const std::string& where) {
  // Exactly two strings are required; anything else is refused.
  if (!v.is_array() || v.size() != 2 || !v[0].is_string() || !v[1].is_string()) invalid(where + " is not a pair of texts");
  return {v[0].get<std::string>(), v[1].get<std::string>()};
}

std::vector<long long> int_pair(const Value& v, const std::string& where) {
  // The element check runs first, so a list that holds a non-number reports that rather than its
  // length.
  std::vector<long long> out = int_list(v, where);
  if (out.size() != 2) invalid(where + " is not a pair");
  return out;
}

std::string int_text(const Value& o, const char* key, const std::string& where) {
  // Goes through long long, so the text is the canonical decimal form of the JSON integer.
  return std::to_string(need_int(o, key, where));
}

void check_label(const std::string& label, const std::string& where) {
  if (label.empty()) invalid(where + " has an empty label");
}

// Checks the shape first, then the ranges. The ranges are checked on the texts just built, through
// the same check_* functions the settings form uses.
GlobalSettings settings_of(const Value& settings) {
  GlobalSettings out;
  const long long ptime = need_int(settings, "packet_time", "\"settings\"");
  out.packet_time = std::to_string(ptime);
  const Value& levels = need(settings, "running_levels", "\"settings\"");
  out.levels[0] = int_text(levels, "operating_level", "\"running_levels\"");
  out.levels[1] = int_text(levels, "mic_headroom", "\"running_levels\"");
  out.levels[2] = int_text(levels, "mic_impedance_switch", "\"running_levels\"");
  const Value& ptp = need(settings, "ptp", "\"settings\"");
  out.domain = int_text(ptp, "domain", "\"ptp\"");
  out.pri1 = int_text(ptp, "priority1", "\"ptp\"");
  out.pri2 = int_text(ptp, "priority2", "\"ptp\"");
  const Value& slave = need(ptp, "slave_only", "\"ptp\"");
  if (!slave.is_boolean()) invalid("\"ptp\": \"slave_only\" is not true or false");
  out.slave_only = slave.get<bool>();
  // Reads a two-integer list into two texts. With a map, each value must be one of its intervals.
  // nullptr skips that check, and announce_timeout is range-checked further down instead.
  auto pair_into = [&](const char* key, std::string (&target)[2], const om::IntervalMap* map) {
    std::vector<long long> v = int_pair(need(ptp, key, "\"ptp\""), std::string("\"ptp\": \"") + key + "\"");
    for (int i = 0; i < 2; ++i) {
      target[i] = std::to_string(v[static_cast<std::size_t>(i)]);
      if (map && !om::interval_label(*map, target[i])) {
        invalid(std::string("\"ptp\": \"") + key + "\" holds " + target[i] + ", which is no interval of this tool");
      }
    }
  };
  pair_into("sync_interval", out.sync_interval, &om::sync_values);
  pair_into("announce_interval", out.announce_interval, &om::announce_values);
  pair_into("announce_timeout", out.announce_timeout, nullptr);
  try {
    check_ptp_domain(om::parse_whole_number(out.domain), "\"ptp\": \"domain\"");
    check_ptp_priority(om::parse_whole_number(out.pri1), "\"ptp\": \"priority1\"");
    check_ptp_priority(om::parse_whole_number(out.pri2), "\"ptp\": \"priority2\"");
    for (const std::string& t : out.announce_timeout) {
      check_announce_timeout(om::parse_whole_number(t), "\"ptp\": \"announce_timeout\"");
    }
  } catch (const UsageError& e) {
    // Rethrown as EntryError so that entry_or adds the document's prefix to the reason.
    invalid(e.what());
  }

  return out;
}

NewSender sender_of(const Value& e) {
  NewSender s;
  // The label is read before `where` exists, so a missing label is reported as "a sender".
  s.label = need_text(e, "label", "a sender");
  const std::string where = "sender '" + s.label + "'";
  check_label(s.label, where);
  if (auto refusal = om::sender_label_refusal(s.label, false)) invalid(where + ": " + *refusal);
  s.ports = int_list(need(e, "ports", where), where + ": \"ports\"");
  // The width is the number of recorded ports: [1,2,3,4] gives 4.
  s.width = static_cast<long long>(s.ports->size());
  s.nics = int_list(need(e, "nics", where), where + ": \"nics\"");
  std::vector<std::string> ips = pair_texts(need(e, "transport_ips", where), where + ": \"transport_ips\"");
  s.transport_ip = ips[0];
  s.sec_transport_ip = ips[1];
  std::vector<long long> udp = int_pair(need(e, "udp_ports", where), where + ": \"udp_ports\"");
  s.udp_port = udp[0];
  s.sec_udp_port = udp[1];
  s.codec = need_text(e, "codec", where);
  s.packet_time = need_int(e, "ptime", where);
  s.dscp = need_int(e, "dscp", where);
  s.ttl = need_int(e, "ttl", where);
  s.payload_type = need_int(e, "payload_type", where);
  // An absent or null "channels" leaves the channel names unset.
  if (e.contains("channels") && !e["channels"].is_null()) {
    if (!e["channels"].is_array()) invalid(where + ": \"channels\" is not a list");
    std::vector<std::string> names;
    for (const Value& c : e["channels"]) {
      if (!c.is_string()) invalid(where + ": \"channels\" holds something other than texts");
      names.push_back(c.get<std::string>());
    }
    s.channels = names;
  }
  // The rules that hold on any device; the device's own limits are checked on import.
  try {
    // DeviceFacts{} applies only the rules that hold on any device.
    check_new_sender(s, DeviceFacts{}, where);
  } catch (const UsageError& e) {
    invalid(e.what());
  }
  return s;
}

NewReceiver receiver_of(const Value& e) {
  NewReceiver r;
  r.label = need_text(e, "label", "a receiver");
  const std::string where = "receiver '" + r.label + "'";
  check_label(r.label, where);
  const Value& ports = need(e, "ports", where);
  if (!ports.is_array()) invalid(where + ": \"ports\" is not a list");
  std::vector<std::vector<long long>> port_lists;
  // Each element must itself be a list of integers, and it may be empty.
  for (const Value& entry : ports) port_lists.push_back(int_list(entry, where + ": a port entry"));
  r.ports = port_lists;
  // The width is the count of port entries, empty ones included.
  r.width = static_cast<long long>(port_lists.size());
  r.nics = int_list(need(e, "nics", where), where + ": \"nics\"");
  r.link_offset = need_int(e, "link_offset", where);
  r.samplerate = need_int(e, "samplerate", where);
  // "ssm" is optional, but when present it must be a boolean.
  if (e.contains("ssm")) {
    if (!e["ssm"].is_boolean()) invalid(where + ": \"ssm\" is not true or false");
    r.ssm = e["ssm"].get<bool>();
  }
  const Value& sender = need(e, "sender", where);
  // A null sender means the receiver takes no source.
  if (sender.is_null()) {
    r.source = ReceiverSource::none;
  } else if (sender.is_object() && sender.contains("reference")) {
    const Value& ref = sender["reference"];
    const std::string rw = where + ": the sender reference";
    // "protocol" and "hostname" must be present but may be null. "url" must be a text.
    const Value& protocol = need(ref, "protocol", rw);
    const Value& hostname = need(ref, "hostname", rw);
    if (!protocol.is_null() && !protocol.is_string()) invalid(rw + ": \"protocol\" is not a text or null");
    if (!hostname.is_null() && !hostname.is_string()) invalid(rw + ": \"hostname\" is not a text or null");
    const std::string url = need_text(ref, "url", rw);
    r.source = ReceiverSource::reference;
    r.recorded_reference = true;
    if (protocol.is_string()) r.protocol = protocol.get<std::string>();
    if (hostname.is_string()) r.recorded_hostname = hostname.get<std::string>();
    const std::string prefix = "/morvek/senders/";
    // For that protocol, a URL that starts with the prefix keeps only its tail as the UID;
    // otherwise the whole URL is the UID. For example, prefix + "abc" gives "abc".
    r.sender_uid = (r.protocol == "morvek_hca" && url.rfind(prefix, 0) == 0) ? url.substr(prefix.size()) : url;
    // Rebuilding the URL from protocol and UID must give the recorded URL back exactly, so a
    // reference is only accepted when it can be recreated.
    if (om::sender_url(r.protocol, r.sender_uid) != url) invalid(rw + ": its \"url\" cannot be made again");
  } else if (sender.is_object() && sender.contains("description")) {
    const Value& desc = sender["description"];
    const std::string dw = where + ": the sender description";
    std::vector<std::string> ips = pair_texts(need(desc, "transportips", dw), dw + ": \"transportips\"");
    std::vector<long long> udp = int_pair(need(desc, "udpports", dw), dw + ": \"udpports\"");
    // A manual description keeps its values as texts, as the form fields hold them.
    r.source = ReceiverSource::manual;
    r.manual.addr1 = ips[0];
    r.manual.addr2 = ips[1];
    r.manual.udp1 = std::to_string(udp[0]);
    r.manual.udp2 = std::to_string(udp[1]);
    r.manual.ptime = int_text(desc, "ptime", dw);
    r.manual.codec = need_text(desc, "codec", dw);
    r.manual.width = int_text(desc, "numchannels", dw);
    r.manual.samplerate = int_text(desc, "samplerate", dw);
  } else {
    invalid(where + ": \"sender\" is neither null, a reference nor a description");
  }
  try {
    check_new_receiver(r, DeviceFacts{}, where);
  } catch (const UsageError& e) {
    invalid(e.what());
  }
  return r;
}

// The entries read back with the reason of a refusal prefixed, as each document names itself.
template <class F>
auto entry_or(const char* prefix, F&& read) {
  // Only EntryError gets the prefix. A UsageError thrown directly passes through unchanged. The
  // return type is whatever `read` returns.
  try {
    return read();
  } catch (const EntryError& e) {
    throw UsageError(std::string(prefix) + e.what());
  }
}

}  // namespace

// Writes the same keys settings_of reads, so an exported preset reads back.
Value settings_entry(const GlobalSettings& g) {
  Value ptp = Value::object();
  ptp["domain"] = int_value(g.domain);
  ptp["priority1"] = int_value(g.pri1);
  ptp["priority2"] = int_value(g.pri2);
  ptp["slave_only"] = g.slave_only;
  ptp["sync_interval"] = Value::array({int_value(g.sync_interval[0]), int_value(g.sync_interval[1])});
  ptp["announce_interval"] = Value::array({int_value(g.announce_interval[0]), int_value(g.announce_interval[1])});
  ptp["announce_timeout"] = Value::array({int_value(g.announce_timeout[0]), int_value(g.announce_timeout[1])});
  Value settings = Value::object();
  settings["packet_time"] = int_value(g.packet_time);
  settings["running_levels"] = Value{{"operating_level", int_value(g.levels[0])},
                                     {"mic_headroom", int_value(g.levels[1])},
                                     {"mic_impedance_switch", int_value(g.levels[2])}};
  settings["ptp"] = ptp;
  return settings;
}

GlobalSettings settings_from_entry(const Value& settings, const char* prefix) {
  return entry_or(prefix, [&] { return settings_of(settings); });
}
NewSender sender_from_entry(const Value& e, const char* prefix) {
  return entry_or(prefix, [&] { return sender_of(e); });
}
NewReceiver receiver_from_entry(const Value& e, const char* prefix) {
  return entry_or(prefix, [&] { return receiver_of(e); });
}

// The type may be unknown and is written as null. The model comes from the hardware record through
// om::member.
Value export_preset(const Device& d, om::HttpSession& s, int port) {
  const std::optional<std::string> type = read_type(d, s, port);
  Value hardware = get_document(d, s, "/morvek/hardware", port);
  GlobalSettings g = read_global_settings(d, s, port);

  Value doc = Value::object();
  doc["format"] = kPresetFormat;
  doc["version"] = kPresetVersion;
  doc["device"] = Value{{"model", om::member(hardware, "model", "hardware record")},
                        {"type", type ? Value(*type) : Value(nullptr)}};
  doc["settings"] = settings_entry(g);
  Value interfaces = Value::array();
  for (const auto& [nic, a] : read_interfaces(d, s, type, port)) {
    interfaces.push_back(Value{{"nic", nic}, {"address", a.address}, {"netmask", a.netmask}, {"gateway", a.gateway}});
  }
  doc["interfaces"] = interfaces;
  doc["senders"] = stream_entries(d, s, "senders", port);
  doc["receivers"] = stream_entries(d, s, "receivers", port);
  return doc;
}

Preset parse_preset(const std::string& text) {
  // Checks run in order: JSON, object, format, version, device, settings, interfaces, senders,
  // receivers. The first failure throws and ends the parse.
  return entry_or("not a valid preset: ", [&] {
    Value doc;
    try {
      doc = om::decode_json(text);
    } catch (const std::exception& e) {
      invalid(std::string("the file is not JSON (") + e.what() + ")");
    }
    if (!doc.is_object()) invalid("the document is not a JSON object");
    if (!doc.contains("format") || doc["format"] != kPresetFormat) invalid("\"format\" is not \"orvo-preset\"");
    const long long version = need_int(doc, "version", "the document");
    // The version must match exactly, so both older and newer versions are refused.
    if (version != kPresetVersion) {
      invalid("version " + std::to_string(version) + " is not known to this orvo (it reads version " +
              std::to_string(kPresetVersion) + ")");
    }
    Preset p;
    const Value& device = need(doc, "device", "the document");
    p.model = om::value_text(need(device, "model", "\"device\""));
    const Value& type = need(device, "type", "\"device\"");
    if (!type.is_null() && !type.is_string()) invalid("\"device\": \"type\" is not a text or null");
    if (type.is_string()) p.type = type.get<std::string>();

    p.settings = settings_of(need(doc, "settings", "the document"));

    const Value& interfaces = need(doc, "interfaces", "the document");
    if (!interfaces.is_array()) invalid("\"interfaces\" is not a list");
    for (const Value& i : interfaces) {
      const long long nic = need_int(i, "nic", "an interface");
      const std::string where = "interface " + std::to_string(nic);
      InterfaceAddresses a{need_text(i, "address", where), need_text(i, "netmask", where), need_text(i, "gateway", where)};
      // All three addresses must be IP addresses.
      for (const std::string* v : {&a.address, &a.netmask, &a.gateway}) {
        if (!om::is_ip_address(*v)) invalid(where + ": '" + *v + "' is not an IP address");
      }
      // Interfaces keep document order, and a NIC number that appears twice is not refused.
      p.interfaces.emplace_back(static_cast<int>(nic), a);
    }

    const Value& senders = need(doc, "senders", "the document");
    if (!senders.is_array()) invalid("\"senders\" is not a list");
    for (const Value& e : senders) {
      // Each entry gets only the checks that hold on any device; the target device's limits come
      // on import.
      NewSender s = sender_of(e);
      p.senders.push_back(std::move(s));
    }

    const Value& receivers = need(doc, "receivers", "the document");
    if (!receivers.is_array()) invalid("\"receivers\" is not a list");
    for (const Value& e : receivers) {
      NewReceiver r = receiver_of(e);
      p.receivers.push_back(std::move(r));
    }
    return p;
  });
}

namespace {

// The first non-negative port, skipping negative entries. For example, [-1, 5, 6] gives 5, and a
// list with none gives 1.
long long first_port(const std::vector<long long>& ports) {
  for (long long p : ports) {
    if (p >= 0) return p;
  }
  return 1;
}

// A target that takes no NIC choice gives nullopt. Two NICs [2,3] give "2/3" if the target offers
// it. Any other count, or an offer the target lacks, gives the default choice.
std::optional<std::string> recorded_choice(const std::vector<long long>& nics, const std::optional<std::string>& target) {
  if (!om::takes_nic_choice(target)) return std::nullopt;
  if (nics.size() == 2) {
    const std::string choice = std::to_string(nics[0]) + "/" + std::to_string(nics[1]);
    for (const std::string& offered : om::nic_choices(target)) {
      if (offered == choice) return choice;
    }
  }
  return std::string(new_stream::nic_choice);
}

}  // namespace

// The recorded port and NIC lists become a starting port, a width and a NIC choice. They are then
// reset so that only those describe the new sender.
NewSender sender_for_type(const NewSender& recorded, const std::optional<std::string>& target) {
  NewSender s = recorded;
  s.start_port = first_port(recorded.ports.value_or(std::vector<long long>{}));
  s.width = static_cast<long long>(recorded.ports.value_or(std::vector<long long>{}).size());
  s.nic_choice = recorded_choice(recorded.nics.value_or(std::vector<long long>{}), target);
  s.ports.reset();
  s.nics.reset();
  const long long pt = recorded.packet_time.value_or(new_stream::packet_time);
  const bool offered = std::find(new_stream::packet_times.begin(), new_stream::packet_times.end(), pt) !=
                       new_stream::packet_times.end();
  // A packet time is kept only for targets that take a NIC choice. A time outside packet_times
  // falls back to the default: 500 gives 125, while 250 stays 250.
  s.packet_time = om::takes_nic_choice(target) ? std::optional<long long>(offered ? pt : new_stream::packet_time)
                                               : std::nullopt;
  return s;
}

NewReceiver receiver_for_type(const NewReceiver& recorded, const std::optional<std::string>& target) {
  NewReceiver r = recorded;
  long long start = 1;
  // Takes the starting port from the first non-empty entry. For example, [[], [-1], [7]] gives
  // first_port([-1]), which is 1.
  for (const auto& entry : recorded.ports.value_or(std::vector<std::vector<long long>>{})) {
    if (!entry.empty()) {
      start = first_port(entry);
      break;
    }
  }
  r.start_port = start;
  // Counts every entry, empty ones included, so the width matches receiver_of.
  r.width = static_cast<long long>(recorded.ports.value_or(std::vector<std::vector<long long>>{}).size());
  r.nic_choice = recorded_choice(recorded.nics.value_or(std::vector<long long>{}), target);
  r.ports.reset();
  r.nics.reset();
  return r;
}

}  // namespace device_ops
