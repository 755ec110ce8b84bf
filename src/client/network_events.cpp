/*
 * Turns successive rounds of device readings and routes into change events, and writes and reads
 * those events as JSON and as text rows. find_events matches each device with its previous reading
 * by entry, not position, and emits seen, state, clock, master and stream events, then removals
 * and route transitions keyed by receiving address and receiver UUID. ChangeFinder keeps the
 * previous round and each device's last online reading, so a device back online is compared with
 * what it last showed online. event_time and parse_event_time give and read the UTC text kept in
 * Event::time.
 */
#include "client/network_events.h"

#include <algorithm>

#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <utility>

#include "api/value_text.h"

namespace network {

const std::vector<std::string>& event_kinds() {
  namespace k = event_kind;
  // Built once, on the first call; the order is the order of this list.
  static const std::vector<std::string> kinds = {
      k::seen,           k::device_answering, k::device_not_answering, k::device_state,      k::device_removed,
      k::clock_state,
      k::master_changed, k::stream_added,     k::stream_removed,       k::route_broken,      k::route_whole,
      k::stream_loss_began, k::stream_loss_ended, k::stream_silent,    k::stream_flowing};
  return kinds;
}

std::string event_time(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  long long seconds = ms / 1000;
  long long millis = ms % 1000;
  // Integer division truncates toward zero, so before the epoch -1500 ms gives -1 s and -500 ms;
  // borrowing a second makes it -2 s and 500 ms, which prints as second 58 with .500.
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  const std::time_t whole = static_cast<std::time_t>(seconds);
  std::tm utc{};
  // gmtime_r writes into the local `utc` instead of shared static storage.
  gmtime_r(&whole, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
  return text;
}

namespace {

// Reads exactly n decimal digits starting at `at` into out; false when the string is too short or
// a character is not a digit.
bool digits(const std::string& s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parse_event_time(const std::string& s) {
  int year, month, day, hour, minute, second;
  // Accepts 'T', 't' or a space between date and time; the digits checks guard their own bounds,
  // so the first one may run before the size test.
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, hour) ||
      s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  // Only ranges are checked here; second 60 is allowed for a leap second.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::size_t at = 19;
  long long millis = 0;
  if (at < s.size() && s[at] == '.') {
    ++at;
    const std::size_t first = at;
    // The first fraction digit weighs 100 ms; from the fourth digit on scale is 0, so ".25" gives
    // 250 ms and ".1234" gives 123 ms.
    long long scale = 100;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      millis += (s[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    // A dot with no digits after it is refused.
    if (at == first) return std::nullopt;
  }
  long long offset = 0;  // seconds east of UTC
  if (at == s.size()) {
    // A time with no offset is taken only with a space separator, and then read as UTC.
    if (s[10] != ' ') return std::nullopt;  // an RFC 3339 time names its offset
  } else if ((s[at] == 'Z' || s[at] == 'z') && at + 1 == s.size()) {
  } else if ((s[at] == '+' || s[at] == '-') && at + 6 == s.size() && s[at + 3] == ':') {
    int oh, om;
    if (!digits(s, at + 1, 2, oh) || !digits(s, at + 4, 2, om) || oh > 23 || om > 59) return std::nullopt;
    // The offset is seconds east of UTC and is subtracted below, so "+02:00" gives 7200 and 10:00
    // local becomes 08:00 UTC.
    offset = (oh * 3600LL + om * 60LL) * (s[at] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  std::tm utc{};
  utc.tm_year = year - 1900;
  utc.tm_mon = month - 1;
  utc.tm_mday = day;
  utc.tm_hour = hour;
  utc.tm_min = minute;
  utc.tm_sec = second;
  // timegm reads the fields as UTC, so the local time zone plays no part.
  const std::time_t t = timegm(&utc);
  return std::chrono::system_clock::time_point(std::chrono::seconds(static_cast<long long>(t) - offset) +
                                               std::chrono::milliseconds(millis));
}

Json Event::json() const {
  Json j = Json::object();
  j["time"] = time;
  j["kind"] = kind;
  // An empty name is written as null; from_json reads a non-string name back as empty.
  j["device"] = Json{{"name", device.name.empty() ? Json(nullptr) : Json(device.name)}, {"address", device.address}};
  j["was"] = was;
  j["is"] = is;
  if (!subject.is_null()) j["route"] = subject;
  if (!stream.is_null()) j["stream"] = stream;
  return j;
}

std::optional<Event> Event::from_json(const Json& j) {
  // Each key is tested with contains before it is read, since reading a missing key through
  // operator[] of a const nlohmann::json is not allowed.
  if (!j.is_object() || !j.contains("time") || !j["time"].is_string() || !j.contains("kind") ||
      !j["kind"].is_string() || !j.contains("device") || !j["device"].is_object()) {
    return std::nullopt;
  }
  const Json& d = j["device"];
  if (!d.contains("address") || !d["address"].is_string()) return std::nullopt;
  Event e;
  e.time = j["time"].get<std::string>();
  e.kind = j["kind"].get<std::string>();
  e.device.address = d["address"].get<std::string>();
  if (d.contains("name") && d["name"].is_string()) e.device.name = d["name"].get<std::string>();
  // Besides time, kind and the device address, every value is optional and taken as any JSON,
  // absent ones staying null.
  if (j.contains("was")) e.was = j["was"];
  if (j.contains("is")) e.is = j["is"];
  if (j.contains("route")) e.subject = j["route"];
  if (j.contains("stream")) e.stream = j["stream"];
  return e;
}

namespace {

// A value as a person reads it in the text line.
std::string shown(const Json& v) {
  if (v.is_null()) return "-";
  if (v.is_string()) return v.get<std::string>();
  // A stream value made by stream_value reads as its direction and quoted label.
  if (v.is_object() && v.contains("direction") && v.contains("label")) {
    return orvo_module::value_text(v["direction"]) + " '" + orvo_module::value_text(v["label"]) + "'";
  }
  if (v.is_object()) {
    std::string out;
    for (auto it = v.begin(); it != v.end(); ++it) {
      // Null members are left out; the others are written as key, space and value, joined by ", ".
      if (it.value().is_null()) continue;
      out += std::string(out.empty() ? "" : ", ") + it.key() + " " + orvo_module::value_text(it.value());
    }
    return out;
  }
  return orvo_module::value_text(v);
}

}  // namespace

std::array<std::string, 4> Event::cells() const {
  std::string what;
  // A route event's receiver and source, or a stream event's label and path, come before the
  // change itself.
  if (subject.is_object()) {
    what = "receiver '" + orvo_module::value_text(subject.value("receiver", Json(""))) + "' from " +
           orvo_module::value_text(subject.value("source", Json(""))) + ": ";
  } else if (stream.is_object()) {
    what = "sender '" + orvo_module::value_text(stream.value("label", Json(""))) + "'";
    if (stream.contains("path")) what += " " + orvo_module::value_text(stream["path"]);
    what += ": ";
  }
  // seen and stream_added have only a new value and the removals only an old one; every other kind
  // shows "was -> is".
  if (kind == event_kind::seen || kind == event_kind::stream_added) {
    what += shown(is);
  } else if (kind == event_kind::stream_removed || kind == event_kind::device_removed) {
    what += shown(was);
  } else {
    what += shown(was) + " -> " + shown(is);
  }
  // The device cell is "name (address)", or the address alone when the name is empty.
  return {time, kind, device.name.empty() ? device.address : device.name + " (" + device.address + ")", what};
}

std::string Event::text() const {
  const std::array<std::string, 4> c = cells();
  return c[0] + "  " + c[1] + "  " + c[2] + "  " + c[3];
}

namespace {

Json text_or_null(const std::string& s) { return s.empty() ? Json(nullptr) : Json(s); }

// A device's starting state, for its "seen" event.
Json starting_state(const DeviceReading& r, const NetworkRound& round) {
  Json s = Json::object();
  s["state"] = state_text(r);
  // A device that is not online gets only its state; counts and clock are given for online devices
  // only.
  if (r.state != DeviceState::online) return s;
  s["clock"] = text_or_null(r.clock);
  s["master"] = text_or_null(r.master);
  s["senders"] = r.senders.size();
  s["receivers"] = r.receivers.size();
  std::size_t broken = 0;
  for (const Route& route : round.routes) {
    // Routes are counted by the receiving device's entry, with the index checked against the
    // readings first.
    if (route.receiving_device < round.readings.size() &&
        round.readings[route.receiving_device].entry == r.entry && is_broken(route.state)) {
      ++broken;
    }
  }
  s["broken_routes"] = broken;
  return s;
}

Json stream_value(const char* direction, const StreamRecord& s) {
  Json label = nullptr;
  // The label is null when the record is not an object or has no "username".
  if (s.record.is_object() && s.record.contains("username")) label = orvo_module::value_text(s.record["username"]);
  return Json{{"direction", direction}, {"uuid", s.uuid}, {"label", label}};
}

// Streams are compared by UUID only: removals come first in old order, then additions in new
// order, and a stream whose record changed under the same UUID gives no event.
void compare_streams(const char* direction, const std::vector<StreamRecord>& was,
                     const std::vector<StreamRecord>& is, const Event& base, std::vector<Event>& out) {
  std::set<std::string> before, after;
  for (const StreamRecord& s : was) before.insert(s.uuid);
  for (const StreamRecord& s : is) after.insert(s.uuid);
  for (const StreamRecord& s : was) {
    if (after.count(s.uuid)) continue;
    Event e = base;
    e.kind = event_kind::stream_removed;
    e.was = stream_value(direction, s);
    out.push_back(std::move(e));
  }
  for (const StreamRecord& s : is) {
    if (before.count(s.uuid)) continue;
    Event e = base;
    e.kind = event_kind::stream_added;
    e.is = stream_value(direction, s);
    out.push_back(std::move(e));
  }
}

// Linear search returning the first reading with an equal entry, or null.
const DeviceReading* find_reading(const NetworkRound& round, const DeviceEntry& entry) {
  for (const DeviceReading& r : round.readings) {
    if (r.entry == entry) return &r;
  }
  return nullptr;
}

}  // namespace

std::vector<Event> find_events(const NetworkRound* previous, const NetworkRound& current,
                               std::chrono::system_clock::time_point now,
                               const std::vector<DeviceReading>& last_online) {
  std::vector<Event> out;
  const std::string time = event_time(now);
  for (const DeviceReading& r : current.readings) {
    // A device not yet read gives no event this round; its seen event comes with its first
    // finished reading.
    if (r.state == DeviceState::not_read) continue;
    Event base;
    base.time = time;
    base.device = r.entry;
    const DeviceReading* before = previous ? find_reading(*previous, r.entry) : nullptr;
    // A device new to the watch, or first read now, gets only its seen event with its starting
    // state.
    if (!before || before->state == DeviceState::not_read) {
      Event e = base;
      e.kind = event_kind::seen;
      e.is = starting_state(r, current);
      out.push_back(std::move(e));
      continue;
    }
    // Moving from one error status to another also counts as a change of state.
    if (before->state != r.state || (r.state == DeviceState::error && before->error_status != r.error_status)) {
      Event e = base;
      // Leaving no_answer is device_answering whatever the new state is, entering no_answer is
      // device_not_answering, and every other change is device_state.
      e.kind = before->state == DeviceState::no_answer ? event_kind::device_answering
               : r.state == DeviceState::no_answer     ? event_kind::device_not_answering
                                                       : event_kind::device_state;
      e.was = state_text(*before);
      e.is = state_text(r);
      out.push_back(std::move(e));
    }
    if (r.state != DeviceState::online) continue;
    // A device back online is compared with its last online reading, the last match in
    // last_online; one never online before gives no clock, master or stream events.
    if (before->state != DeviceState::online) {
      before = nullptr;
      for (const DeviceReading& known : last_online) {
        if (known.entry == r.entry && known.state == DeviceState::online) before = &known;
      }
      if (!before) continue;
    }
    if (before->clock != r.clock) {
      Event e = base;
      e.kind = event_kind::clock_state;
      e.was = text_or_null(before->clock);
      e.is = text_or_null(r.clock);
      out.push_back(std::move(e));
    }
    if (before->master != r.master) {
      Event e = base;
      e.kind = event_kind::master_changed;
      e.was = text_or_null(before->master);
      e.is = text_or_null(r.master);
      out.push_back(std::move(e));
    }
    compare_streams("sender", before->senders, r.senders, base, out);
    compare_streams("receiver", before->receivers, r.receivers, base, out);
  }

  // Without a previous round there is nothing to have been removed and no route state to compare.
  if (!previous) return out;
  // Devices taken off the list: their last state, so that the history does not read as
  // if a silent device had been mended when it was only no longer watched.
  for (const DeviceReading& before : previous->readings) {
    if (before.state == DeviceState::not_read || find_reading(current, before.entry)) continue;
    Event e;
    e.time = time;
    e.kind = event_kind::device_removed;
    e.device = before.entry;
    e.was = Json{{"state", state_text(before)}};
    out.push_back(std::move(e));
  }
  // The routes of the previous round by receiving device and receiver.
  std::map<std::pair<std::string, std::string>, const Route*> was;
  for (const Route& route : previous->routes) {
    if (route.receiving_device >= previous->readings.size()) continue;
    // Keyed by address and receiver UUID, so routes are matched across rounds even when the order
    // of devices changes.
    was[{previous->readings[route.receiving_device].entry.address, route.receiver_uuid}] = &route;
  }
  for (const Route& route : current.routes) {
    if (route.receiving_device >= current.readings.size()) continue;
    const DeviceReading& receiving = current.readings[route.receiving_device];
    // A device seen for the first time tells its broken routes in its "seen" event.
    const DeviceReading* before = find_reading(*previous, receiving.entry);
    // A device seen for the first time, or first read now, is skipped here.
    if (!before || before->state == DeviceState::not_read) continue;
    const auto it = was.find({receiving.entry.address, route.receiver_uuid});
    const Route* old_route = it == was.end() ? nullptr : it->second;
    const std::optional<RouteState> old = old_route ? std::optional<RouteState>(old_route->state) : std::nullopt;
    const char* kind = nullptr;
    // A route breaks when it was unknown or not broken before, or broken in another way; for
    // example "sender gone" turning into "source changed" is reported again. A route that is ok or
    // none and was not broken gives nothing.
    if (is_broken(route.state) && (!old || *old != route.state)) {
      kind = event_kind::route_broken;
    } else if (route.state == RouteState::ok && old && is_broken(*old)) {
      kind = event_kind::route_whole;
    }
    if (!kind) continue;
    Event e;
    e.time = time;
    e.kind = kind;
    e.device = receiving.entry;
    // was is null when the receiver had no route in the previous round.
    e.was = old ? Json(route_state_text(*old)) : Json(nullptr);
    e.is = route_state_text(route.state);
    e.subject = Json{{"receiver", route.receiver_label}, {"uuid", route.receiver_uuid}, {"source", route.source}};
    // What it took before, where that reads otherwise now (a sender gone is named by its
    // UUID only).
    if (old_route && old_route->source != route.source) e.subject["was_source"] = old_route->source;
    out.push_back(std::move(e));
  }
  return out;
}

// Rebuilds the list from this round: online readings are taken fresh, other listed devices keep
// their last online reading, and devices no longer listed drop out.
void ChangeFinder::remember_online(const std::vector<DeviceReading>& readings) {
  std::vector<DeviceReading> kept;
  for (const DeviceReading& r : readings) {
    if (r.state == DeviceState::online) {
      kept.push_back(r);
      continue;
    }
    for (DeviceReading& known : last_online_) {
      // Moving out of last_online_ is allowed because the list is replaced whole below.
      if (known.entry == r.entry) kept.push_back(std::move(known));
    }
  }
  last_online_ = std::move(kept);
}

std::vector<Event> ChangeFinder::next(NetworkRound round, std::chrono::system_clock::time_point now) {
  // Events are found before the kept state is updated, so they compare with the earlier round.
  std::vector<Event> events = find_events(previous_ ? &*previous_ : nullptr, round, now, last_online_);
  remember_online(round.readings);
  previous_ = std::move(round);
  // Clearing the stamps makes the next stamped call copy the round whole.
  previous_stamps_.clear();
  return events;
}

std::vector<Event> ChangeFinder::next(const NetworkRound& round, const std::vector<std::uint64_t>& stamps,
                                      std::chrono::system_clock::time_point now) {
  std::vector<Event> events = find_events(previous_ ? &*previous_ : nullptr, round, now, last_online_);
  // A row-by-row update is possible only when there is a kept round and every stamp list and
  // reading list has the same length.
  bool same_rows = previous_ && stamps.size() == round.readings.size() &&
                   previous_stamps_.size() == stamps.size() && previous_->readings.size() == stamps.size();
  for (std::size_t i = 0; same_rows && i < stamps.size(); ++i) {
    // A row passes when its stamp is unchanged or it holds the same entry as the kept row.
    same_rows = stamps[i] == previous_stamps_[i] || previous_->readings[i].entry == round.readings[i].entry;
  }
  if (!same_rows) {
    // The first round, or the list changed: the readings are kept whole, as next() does.
    remember_online(round.readings);
    previous_ = round;
    previous_stamps_ = stamps;
    return events;
  }
  // The same devices in the same order: a reading whose stamp is unchanged is the one kept.
  for (std::size_t i = 0; i < stamps.size(); ++i) {
    DeviceReading& before = previous_->readings[i];
    // An unchanged stamp keeps the kept reading; only its reading flag is brought up to date.
    if (stamps[i] == previous_stamps_[i]) {
      before.reading = round.readings[i].reading;
      continue;
    }
    const DeviceReading& r = round.readings[i];
    // A changed online reading replaces or adds the device's last online reading; a changed
    // reading that is not online leaves it as it was.
    if (r.state == DeviceState::online) {
      auto known = std::find_if(last_online_.begin(), last_online_.end(),
                                [&](const DeviceReading& k) { return k.entry == r.entry; });
      if (known == last_online_.end()) {
        last_online_.push_back(r);
      } else {
        *known = r;
      }
    }
    before = r;
  }
  // Routes are replaced whole every round.
  previous_->routes = round.routes;
  previous_stamps_ = stamps;
  return events;
}

}  // namespace network
