// Network snapshots: writing, reading back and comparing with the network.
#include "client/snapshot.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>

#include "api/orvo_module.h"
#include "api/reply.h"

namespace snapshot {

namespace om = orvo_module;

namespace {

// Strings are taken as they are; any other value, such as a number used as a label, is rendered by
// om::value_text.
std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : om::value_text(v); }

// The label is the record's "username" member; a non-object or a record without one gives an empty
// label, and in compare empty labels pair with each other like any other.
std::string label_of(const Json& record) {
  if (record.is_object()) {
    const auto it = record.find("username");
    if (it != record.end()) return text_of(*it);
  }
  return "";
}

// Linear search by UUID; the pointer returned points into `list` and is valid only while that list
// is left unchanged.
const network::StreamRecord* find_uuid(const std::vector<network::StreamRecord>& list, const std::string& uuid) {
  for (const auto& s : list) {
    if (s.uuid == uuid) return &s;
  }
  return nullptr;
}

// The two groups and UDP ports of a sender record or a sender description.
bool same_destination(const Json& a, const Json& b) {
  // Both sides must hold both keys; a key missing on either side, even on both, counts as a
  // different destination.
  for (const char* key : {"transportips", "udpports"}) {
    if (!a.is_object() || !b.is_object() || !a.contains(key) || !b.contains(key)) return false;
    if (a[key] != b[key]) return false;
  }
  return true;
}

}  // namespace

// --- the preset's form -------------------------------------------------------------------

Json sender_entry(const Json& r) {
  // Copies the members a sender is made with under the preset's names, such as username to label
  // and payloadtype to payload_type; ports and nics must also be arrays. compare catches what
  // these calls throw and treats the record as unreadable.
  const char* what = "sender record";
  Json e = Json::object();
  e["label"] = om::member(r, "username", what);
  e["ports"] = om::require_array(om::member(r, "ports", what), "sender ports");
  e["nics"] = om::require_array(om::member(r, "nics", what), "sender nics");
  e["transport_ips"] = om::member(r, "transportips", what);
  e["udp_ports"] = om::member(r, "udpports", what);
  e["codec"] = om::member(r, "codec", what);
  e["ptime"] = om::member(r, "ptime", what);
  e["dscp"] = om::member(r, "dscp", what);
  e["ttl"] = om::member(r, "ttl", what);
  e["payload_type"] = om::member(r, "payloadtype", what);
  if (r.contains("channels")) e["channels"] = r["channels"];
  return e;
}

// The sender is kept in one of three forms: null stays null; an object with a url becomes a
// reference of protocol, hostname and url, with a missing protocol or hostname written as null;
// anything else is read as a description, of which the six stream members are copied, each one
// required.
Json receiver_entry(const Json& r) {
  const char* what = "receiver record";
  Json e = Json::object();
  e["label"] = om::member(r, "username", what);
  e["ports"] = om::require_array(om::member(r, "ports", what), "receiver ports");
  e["nics"] = om::require_array(om::member(r, "nics", what), "receiver nics");
  e["link_offset"] = om::member(r, "linkoffset", what);
  e["samplerate"] = om::member(r, "samplerate", what);
  if (r.contains("ssm")) e["ssm"] = r["ssm"];
  const Json& sender = om::member(r, "sender", what);
  if (sender.is_null()) {
    e["sender"] = nullptr;
  } else if (sender.is_object() && sender.contains("url")) {
    Json ref = Json::object();
    ref["protocol"] = sender.contains("protocol") ? sender["protocol"] : Json(nullptr);
    ref["hostname"] = sender.contains("hostname") ? sender["hostname"] : Json(nullptr);
    ref["url"] = sender["url"];
    e["sender"] = Json{{"reference", ref}};
  } else {
    const char* sw = "receiver's sender";
    Json desc = Json::object();
    for (const char* key : {"transportips", "udpports", "ptime", "codec", "numchannels", "samplerate"}) {
      desc[key] = om::member(sender, key, sw);
    }
    e["sender"] = Json{{"description", desc}};
  }
  return e;
}

// --- meanings --------------------------------------------------------------------------

std::vector<std::optional<SourceMeaning>> source_meanings(const std::vector<network::DeviceReading>& readings,
                                                           std::size_t device) {
  // at() throws std::out_of_range for a device index past the readings; the result has one slot
  // per receiver, all empty unless the device is online.
  const network::DeviceReading& d = readings.at(device);
  std::vector<std::optional<SourceMeaning>> out(d.receivers.size());
  if (d.state != network::DeviceState::online) return out;
  std::size_t index = 0;
  // The n-th route whose receiving device is this one is paired with the n-th receiver, so this
  // relies on match_routes keeping receiver order with one route per receiver; routes past the
  // receiver count are skipped by the bound check below.
  for (const network::Route& r : network::match_routes(readings)) {
    if (r.receiving_device != device) continue;
    const std::size_t i = index++;
    if (i >= out.size() || !r.sending_device) continue;
    // Only routes in state ok or source_changed get a meaning; any other state, such as a gone
    // sender, leaves the slot empty.
    if (r.state != network::RouteState::ok && r.state != network::RouteState::source_changed) continue;
    const network::DeviceReading& sending = readings[*r.sending_device];
    const network::StreamRecord* sender = find_uuid(sending.senders, r.sender_uuid);
    if (!sender) continue;
    const Json& record = d.receivers[i].record;
    if (!record.is_object() || !record.contains("sender")) continue;
    const Json& source = record["sender"];
    // A description means a sender only when that sender sends to exactly its groups.
    if (!(source.is_object() && source.contains("url")) && !same_destination(source, sender->record)) continue;
    // The meaning is the sending device's list name and the sender's label, not its UUID, so a
    // sender made again under a new UUID with the same label still compares equal.
    out[i] = SourceMeaning{sending.entry.name, label_of(sender->record)};
  }
  return out;
}

// --- writing ---------------------------------------------------------------------------

const SnapshotDevice* Snapshot::device(const std::string& name) const {
  // parse refuses a second device of the same name, so for a parsed snapshot this finds the only
  // one.
  for (const SnapshotDevice& d : devices) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

// Only online devices are kept; others are left out of the snapshot entirely. `settings` is
// indexed like `readings` and may be shorter; a missing or empty entry leaves a device without
// settings even when with_settings is set. sender_entry and receiver_entry are called without a
// catch, so one unreadable record makes take throw.
Snapshot take(const std::vector<network::DeviceReading>& readings, const std::vector<std::optional<Json>>& settings,
              bool with_settings, const std::string& saved) {
  Snapshot s;
  s.saved = saved;
  s.with_settings = with_settings;
  for (std::size_t i = 0; i < readings.size(); ++i) {
    const network::DeviceReading& r = readings[i];
    if (r.state != network::DeviceState::online) continue;
    SnapshotDevice d;
    d.name = r.entry.name;
    d.address = r.entry.address;
    d.model = r.model;
    if (!r.type.empty()) d.type = r.type;
    d.host_name = r.host_name;
    for (const network::StreamRecord& rec : r.senders) {
      d.senders.push_back({label_of(rec.record), rec.uuid, sender_entry(rec.record)});
    }
    // source_meanings gives one slot per receiver of device i, so meanings[k] is always in range
    // here.
    const auto meanings = source_meanings(readings, i);
    for (std::size_t k = 0; k < r.receivers.size(); ++k) {
      const network::StreamRecord& rec = r.receivers[k];
      d.receivers.push_back({label_of(rec.record), rec.uuid, receiver_entry(rec.record), meanings[k]});
    }
    if (with_settings && i < settings.size() && settings[i]) d.settings = *settings[i];
    s.devices.push_back(std::move(d));
  }
  return s;
}

// uuid, and for receivers the source meaning, are added to each entry only here; parse strips them
// again, so an entry in memory holds just the stream members that compare looks at.
Json to_json(const Snapshot& s) {
  Json doc = Json::object();
  doc["format"] = kFormat;
  doc["version"] = kVersion;
  doc["saved"] = s.saved;
  doc["with_settings"] = s.with_settings;
  Json devices = Json::array();
  for (const SnapshotDevice& d : s.devices) {
    Json o = Json::object();
    o["name"] = d.name;
    o["address"] = d.address;
    o["model"] = d.model;
    o["type"] = d.type ? Json(*d.type) : Json(nullptr);
    o["hostname"] = d.host_name;
    if (d.settings) o["settings"] = *d.settings;
    Json senders = Json::array();
    for (const SnapshotSender& x : d.senders) {
      Json e = x.entry;
      e["uuid"] = x.uuid;
      senders.push_back(std::move(e));
    }
    Json receivers = Json::array();
    for (const SnapshotReceiver& x : d.receivers) {
      Json e = x.entry;
      e["uuid"] = x.uuid;
      // The meaning is written as an object of device and sender, or null where source_meanings
      // found none; parse reads back the same shape.
      e["source"] = x.source ? Json{{"device", x.source->device}, {"sender", x.source->sender}} : Json(nullptr);
      receivers.push_back(std::move(e));
    }
    o["senders"] = std::move(senders);
    o["receivers"] = std::move(receivers);
    devices.push_back(std::move(o));
  }
  doc["devices"] = std::move(devices);
  return doc;
}

// --- reading ---------------------------------------------------------------------------

namespace {

// Every structural problem ends parsing at once with this prefix; nothing partial is returned to
// the caller.
[[noreturn]] void invalid(const std::string& why) { throw SnapshotError("not a valid snapshot: " + why); }

// Fails both for a non-object and for a missing key; the reference returned points into `o`.
const Json& need(const Json& o, const char* key, const std::string& where) {
  if (!o.is_object() || !o.contains(key)) invalid(where + " lacks \"" + key + "\"");
  return o[key];
}

std::string need_text(const Json& o, const char* key, const std::string& where) {
  const Json& v = need(o, key, where);
  if (!v.is_string()) invalid(where + ": \"" + key + "\" is not a text");
  return v.get<std::string>();
}

// `is` is a pointer to one of Json's is_* tests, such as &Json::is_array, so this one helper
// checks every kind and names it in the message.
void need_kind(const Json& o, const char* key, const std::string& where, bool (Json::*is)() const noexcept,
               const char* kind) {
  if (!(need(o, key, where).*is)()) invalid(where + ": \"" + key + "\" is not " + kind);
}

void check_sender_entry(const Json& e, const std::string& where) {
  need_kind(e, "ports", where, &Json::is_array, "a list");
  need_kind(e, "nics", where, &Json::is_array, "a list");
  need_kind(e, "transport_ips", where, &Json::is_array, "a list");
  need_kind(e, "udp_ports", where, &Json::is_array, "a list");
  need_kind(e, "codec", where, &Json::is_string, "a text");
  // These four must be integers; a value such as 1.0 is refused because is_number_integer is false
  // for floating-point numbers.
  for (const char* key : {"ptime", "dscp", "ttl", "payload_type"}) need_kind(e, key, where, &Json::is_number_integer, "a whole number");
}

// Only shapes are checked: a reference needs a text url, and a description needs its six keys,
// whose values are not checked further.
void check_receiver_entry(const Json& e, const std::string& where) {
  need_kind(e, "ports", where, &Json::is_array, "a list");
  need_kind(e, "nics", where, &Json::is_array, "a list");
  need_kind(e, "link_offset", where, &Json::is_number_integer, "a whole number");
  need_kind(e, "samplerate", where, &Json::is_number_integer, "a whole number");
  const Json& sender = need(e, "sender", where);
  if (sender.is_null()) return;
  if (sender.is_object() && sender.contains("reference")) {
    need_text(sender["reference"], "url", where + ": the sender reference");
  } else if (sender.is_object() && sender.contains("description")) {
    const Json& d = sender["description"];
    const std::string dw = where + ": the sender description";
    for (const char* key : {"transportips", "udpports", "ptime", "codec", "numchannels", "samplerate"}) need(d, key, dw);
  } else {
    invalid(where + ": \"sender\" is neither null, a reference nor a description");
  }
}

}  // namespace

Snapshot parse(const std::string& text) {
  Json doc;
  try {
    doc = Json::parse(text);
  } catch (const std::exception& e) {
    invalid(std::string("the file is not JSON (") + e.what() + ")");
  }
  if (!doc.is_object()) invalid("the document is not a JSON object");
  // A document of any other format is refused as not a snapshot, with a hint to use orvo import
  // when it is a one-device preset.
  if (!doc.contains("format") || doc["format"] != kFormat) {
    throw SnapshotError(std::string("not a snapshot: \"format\" is not \"") + kFormat + "\"" +
                        (doc.contains("format") && doc["format"] == "orvo-preset"
                             ? " (it is a preset of one device: use orvo import)"
                             : ""));
  }
  const Json& version = need(doc, "version", "the document");
  if (!version.is_number_integer()) invalid("\"version\" is not a whole number");
  // A version above kVersion gets its own message, so a newer file is not called invalid; a
  // version below 1, such as 0, is malformed.
  if (version.get<long long>() > kVersion) {
    throw SnapshotError("the snapshot is of version " + std::to_string(version.get<long long>()) +
                        ", newer than this orvo reads (version " + std::to_string(kVersion) + ")");
  }
  if (version.get<long long>() < 1) invalid("version " + std::to_string(version.get<long long>()) + " does not exist");
  Snapshot s;
  // "saved" is optional and is silently dropped when it is not a text, whereas "with_settings",
  // when present, must be a boolean.
  if (doc.contains("saved") && doc["saved"].is_string()) s.saved = doc["saved"].get<std::string>();
  if (doc.contains("with_settings")) {
    if (!doc["with_settings"].is_boolean()) invalid("\"with_settings\" is not true or false");
    s.with_settings = doc["with_settings"].get<bool>();
  }
  const Json& devices = need(doc, "devices", "the document");
  if (!devices.is_array()) invalid("\"devices\" is not a list");
  for (const Json& o : devices) {
    if (!o.is_object()) invalid("a device is not a JSON object");
    SnapshotDevice d;
    d.name = need_text(o, "name", "a device");
    if (d.name.empty()) invalid("a device has an empty name");
    // Checked against the devices parsed so far, so the second of two same-named devices is the
    // one refused.
    if (s.device(d.name)) invalid("the device '" + d.name + "' is named twice");
    const std::string where = "device '" + d.name + "'";
    d.address = need_text(o, "address", where);
    d.model = need_text(o, "model", where);
    // "type" must be present but may be null, which leaves d.type empty.
    const Json& type = need(o, "type", where);
    if (!type.is_null() && !type.is_string()) invalid(where + ": \"type\" is not a text or null");
    if (type.is_string()) d.type = type.get<std::string>();
    if (o.contains("hostname")) {
      if (!o["hostname"].is_string()) invalid(where + ": \"hostname\" is not a text");
      d.host_name = o["hostname"].get<std::string>();
    }
    if (o.contains("settings")) {
      if (!o["settings"].is_object()) invalid(where + ": \"settings\" is not a JSON object");
      d.settings = o["settings"];
    }
    const Json& senders = need(o, "senders", where);
    if (!senders.is_array()) invalid(where + ": \"senders\" is not a list");
    for (const Json& e : senders) {
      if (!e.is_object()) invalid(where + ": a sender is not a JSON object");
      SnapshotSender x;
      x.label = need_text(e, "label", where + ": a sender");
      const std::string sw = where + ": sender '" + x.label + "'";
      x.uuid = need_text(e, "uuid", sw);
      check_sender_entry(e, sw);
      // The entry keeps every member of the file, unknown ones included; only the uuid is removed,
      // and for receivers the source as well.
      x.entry = e;
      x.entry.erase("uuid");
      d.senders.push_back(std::move(x));
    }
    const Json& receivers = need(o, "receivers", where);
    if (!receivers.is_array()) invalid(where + ": \"receivers\" is not a list");
    for (const Json& e : receivers) {
      if (!e.is_object()) invalid(where + ": a receiver is not a JSON object");
      SnapshotReceiver x;
      x.label = need_text(e, "label", where + ": a receiver");
      const std::string rw = where + ": receiver '" + x.label + "'";
      x.uuid = need_text(e, "uuid", rw);
      check_receiver_entry(e, rw);
      const Json& source = need(e, "source", rw);
      if (!source.is_null()) {
        if (!source.is_object()) invalid(rw + ": \"source\" is neither null nor a device and a sender");
        x.source = SourceMeaning{need_text(source, "device", rw + ": \"source\""),
                                 need_text(source, "sender", rw + ": \"source\"")};
      }
      x.entry = e;
      x.entry.erase("uuid");
      x.entry.erase("source");
      d.receivers.push_back(std::move(x));
    }
    s.devices.push_back(std::move(d));
  }
  // A meaning names a device of the snapshot and one of its senders.
  for (const SnapshotDevice& d : s.devices) {
    for (const SnapshotReceiver& r : d.receivers) {
      if (!r.source) continue;
      const SnapshotDevice* from = s.device(r.source->device);
      const std::string rw = "device '" + d.name + "': receiver '" + r.label + "'";
      if (!from) continue;  // a device left out of the snapshot: the source is kept by value
      bool found = false;
      // The sender is found by label because a meaning holds a label; a receiver whose source
      // names device Stage and sender Mix needs a sender labelled Mix among Stage's senders.
      for (const SnapshotSender& x : from->senders) found = found || x.label == r.source->sender;
      if (!found) invalid(rw + " takes '" + r.source->shown() + "', which is no sender of the snapshot");
    }
  }
  return s;
}

// --- comparison ------------------------------------------------------------------------

const char* kind_text(DifferenceKind kind) {
  switch (kind) {
    case DifferenceKind::missing: return "missing";
    case DifferenceKind::extra: return "extra";
    case DifferenceKind::changed: return "changed";
    case DifferenceKind::route: return "route differs";
    case DifferenceKind::unread: return "not read";
    case DifferenceKind::settings: return "settings differ";
  }
  // Reached only for a value outside the listed kinds, which gets an empty text.
  return "";
}

// A reference shows as its hostname, or "?" when that is not a text, plus the part of the url
// after its last slash: host h with url "p/q" gives "h: q". A description shows its first group
// and first port; a null or missing sender gives "none", and any other shape gives "unreadable".
std::string source_value_text(const Json& entry) {
  if (!entry.is_object() || !entry.contains("sender") || entry["sender"].is_null()) return "none";
  const Json& s = entry["sender"];
  if (s.contains("reference")) {
    const Json& ref = s["reference"];
    const std::string host = ref.contains("hostname") && ref["hostname"].is_string() ? ref["hostname"].get<std::string>() : "?";
    std::string url = ref.contains("url") ? text_of(ref["url"]) : "";
    if (const auto slash = url.rfind('/'); slash != std::string::npos) url = url.substr(slash + 1);
    return host + ": " + url;
  }
  if (s.contains("description")) {
    const Json& d = s["description"];
    if (d.contains("transportips") && d["transportips"].is_array() && !d["transportips"].empty() &&
        d.contains("udpports") && d["udpports"].is_array() && !d["udpports"].empty()) {
      return text_of(d["transportips"][0]) + ":" + text_of(d["udpports"][0]);
    }
  }
  return "unreadable";
}

namespace {

// The members of the snapshot's entry that the entry now lacks or holds otherwise.
std::vector<std::string> differing_members(const Json& was, const Json& now, bool skip_sender) {
  // Only the members of `was` are walked, so for settings as for streams a member present only on
  // the device is never reported.
  std::vector<std::string> out;
  for (auto it = was.begin(); it != was.end(); ++it) {
    if (skip_sender && it.key() == "sender") continue;
    if (!now.contains(it.key()) || now[it.key()] != it.value()) out.push_back(it.key());
  }
  // A member that the snapshot does not hold (the optional "ssm" and "channels") says
  // nothing about the stream: it is not compared.
  return out;
}

// A live sender or receiver during pairing; `paired` marks one already claimed, so two snapshot
// entries of the same label each take a different live one, in list order.
struct Current {
  std::string uuid;
  std::string label;
  Json entry;
  std::optional<SourceMeaning> source;
  bool paired = false;
};

}  // namespace

// Devices are matched by list name, and one DeviceDifferences is produced per snapshot device, in
// snapshot order; devices on the network that the snapshot lacks are not reported.
std::vector<DeviceDifferences> compare(const Snapshot& s, const std::vector<network::DeviceReading>& readings,
                                       const std::vector<std::optional<Json>>& current_settings) {
  std::vector<DeviceDifferences> out;
  for (const SnapshotDevice& d : s.devices) {
    DeviceDifferences dd;
    dd.device = d.name;
    std::optional<std::size_t> at;
    for (std::size_t i = 0; i < readings.size(); ++i) {
      if (readings[i].entry.name == d.name) {
        at = i;
        break;
      }
    }
    if (!at) {
      // A device the snapshot names but the device list lacks is reported once as unread, and its
      // streams are not compared.
      dd.differences.push_back({DifferenceKind::unread, "", "", {}, "not in the device list", "", std::nullopt, ""});
      out.push_back(std::move(dd));
      continue;
    }
    const network::DeviceReading& r = readings[*at];
    dd.address = r.entry.address;
    if (r.state != network::DeviceState::online) {
      dd.differences.push_back({DifferenceKind::unread, "", "", {}, network::state_text(r), "", std::nullopt, ""});
      out.push_back(std::move(dd));
      continue;
    }
    // Settings are compared only when the snapshot holds them and a current reading exists at the
    // same index.
    if (d.settings && *at < current_settings.size() && current_settings[*at]) {
      std::vector<std::string> members = differing_members(*d.settings, *current_settings[*at], false);
      if (!members.empty()) dd.differences.push_back({DifferenceKind::settings, "", "", members, "", "", std::nullopt, ""});
    }

    // Senders, by label.
    std::vector<Current> senders;
    for (const network::StreamRecord& rec : r.senders) {
      Current c{rec.uuid, label_of(rec.record), Json(), std::nullopt, false};
      try {
        c.entry = sender_entry(rec.record);
      } catch (const std::exception&) {
        c.entry = Json(nullptr);  // unreadable: every member differs
      }
      senders.push_back(std::move(c));
    }
    for (std::size_t xi = 0; xi < d.senders.size(); ++xi) {
      const SnapshotSender& x = d.senders[xi];
      Current* match = nullptr;
      for (Current& c : senders) {
        // The first unpaired live sender of the same label wins: with two snapshot senders
        // labelled Mix and one live one, the first is compared and the second is reported missing.
        if (!c.paired && c.label == x.label) {
          match = &c;
          break;
        }
      }
      if (!match) {
        dd.differences.push_back({DifferenceKind::missing, "sender", x.label, {}, "", "", xi, ""});
        continue;
      }
      match->paired = true;
      std::vector<std::string> members =
          match->entry.is_object() ? differing_members(x.entry, match->entry, false) : std::vector<std::string>{"record"};
      if (!members.empty()) {
        dd.differences.push_back({DifferenceKind::changed, "sender", x.label, members, "", "", xi, match->uuid});
      }
    }
    for (const Current& c : senders) {
      if (!c.paired) dd.differences.push_back({DifferenceKind::extra, "sender", c.label, {}, "", "", std::nullopt, c.uuid});
    }

    // Receivers, by label; their sources by meaning where the snapshot gives one.
    const auto meanings = source_meanings(readings, *at);
    std::vector<Current> receivers;
    for (std::size_t k = 0; k < r.receivers.size(); ++k) {
      const Json& rec = r.receivers[k].record;
      Current c{r.receivers[k].uuid, label_of(rec), Json(), meanings[k], false};
      try {
        c.entry = receiver_entry(rec);
      } catch (const std::exception&) {
        c.entry = Json(nullptr);
      }
      receivers.push_back(std::move(c));
    }
    for (std::size_t xi = 0; xi < d.receivers.size(); ++xi) {
      const SnapshotReceiver& x = d.receivers[xi];
      Current* match = nullptr;
      for (Current& c : receivers) {
        if (!c.paired && c.label == x.label) {
          match = &c;
          break;
        }
      }
      if (!match) {
        dd.differences.push_back({DifferenceKind::missing, "receiver", x.label, {}, "", "", xi, ""});
        continue;
      }
      match->paired = true;
      if (!match->entry.is_object()) {
        dd.differences.push_back({DifferenceKind::changed, "receiver", x.label, {"record"}, "", "", xi, match->uuid});
        continue;
      }
      // The sender member is skipped here because the route check below compares it, by meaning
      // where possible.
      std::vector<std::string> members = differing_members(x.entry, match->entry, true);
      if (!members.empty()) {
        dd.differences.push_back({DifferenceKind::changed, "receiver", x.label, members, "", "", xi, match->uuid});
      }
      // Where the snapshot recorded a meaning, the route is the same only if the live receiver has
      // an equal meaning; otherwise the raw sender members are compared. Each side is shown by its
      // meaning when it has one, else by its raw value.
      const std::string was = x.source ? x.source->shown() : source_value_text(x.entry);
      const std::string now = match->source ? match->source->shown() : source_value_text(match->entry);
      const bool same = x.source ? match->source == x.source : x.entry["sender"] == match->entry["sender"];
      if (!same) dd.differences.push_back({DifferenceKind::route, "receiver", x.label, {}, was, now, xi, match->uuid});
    }
    for (const Current& c : receivers) {
      if (!c.paired) dd.differences.push_back({DifferenceKind::extra, "receiver", c.label, {}, "", "", std::nullopt, c.uuid});
    }
    out.push_back(std::move(dd));
  }
  return out;
}

// --- the file ---------------------------------------------------------------------------

std::string file_text(const Snapshot& s) {
  // Indented two spaces; the replace handler substitutes invalid UTF-8 in labels instead of
  // throwing, and the trailing newline ends the file.
  return to_json(s).dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Whole seconds in UTC, in the form YYYY-MM-DDTHH:MM:SSZ; gmtime_r fills the caller's tm rather
// than shared static storage.
std::string utc_now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// The text goes to a hidden temporary beside the target, made by mkstemp from a ".name.XXXXXX"
// pattern, which is synced and then renamed over `path`; in the same directory the rename replaces
// the file in one step, so a reader sees the old file or the whole new one.
void write_atomically(const std::string& path, const std::string& text) {
  namespace fs = std::filesystem;
  const fs::path target(path);
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::string pattern = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = mkstemp(pattern.data());
  if (fd < 0) throw std::runtime_error("cannot write " + path + ": cannot make a file in " + dir.string());
  std::size_t done = 0;
  bool ok = true;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A short write continues from `done`; an error or a write of zero bytes ends the attempt as a
    // failure.
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  // close is called even after a failed write or fsync, so the descriptor is released, and its
  // result still counts toward `ok`.
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = std::rename(pattern.c_str(), path.c_str()) == 0;
  if (!ok) {
    // On any failure the temporary is removed and the target is left as it was.
    std::remove(pattern.c_str());
    throw std::runtime_error("cannot write " + path);
  }
}

}  // namespace snapshot
