/*
 * Plans which senders a watcher receives for the routes of one round, words that plan as one
 * status line, and turns a monitored stream's cumulative counters into state-change events.
 * `plan_monitoring` walks routes in order and keeps two maps keyed by sending address and sender
 * UUID, so each distinct sender is judged once. `stream_events` keeps its state in the caller's
 * `StreamTrack` and must be called once per round with that same track.
 */
#include "client/route_monitoring.h"

#include <algorithm>
#include <map>
#include <utility>

#include "api/value_text.h"

namespace network {

namespace {

const StreamRecord* find_sender(const DeviceReading& reading, const std::string& uuid) {
  for (const StreamRecord& s : reading.senders) {
    if (s.uuid == uuid) return &s;
  }
  return nullptr;
}

std::string label_of(const Json& record) {
  if (record.is_object() && record.contains("username")) return orvo_module::value_text(record["username"]);
  return {};
}

}  // namespace

long long device_packet_time_us(const DeviceReading& reading) {
  const std::string& text = reading.packet_time;
  // Digits only and at most nine of them, so `stoll` cannot overflow or throw: "1000" gives 1000,
  // while "", "-5" or "1.5" give 0.
  if (text.empty() || text.size() > 9 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  return std::stoll(text);
}

MonitorPlan plan_monitoring(
    const NetworkRound& round, std::size_t max_streams,
    const std::function<std::string(const Json& record, long long device_packet_time_us)>& unreceivable) {
  MonitorPlan plan;
  plan.routes.resize(round.routes.size());
  std::map<std::string, std::size_t> planned;       // key -> index into plan.streams
  std::map<std::string, std::string> refused;       // key -> why it cannot be received
  for (std::size_t i = 0; i < round.routes.size(); ++i) {
    const Route& route = round.routes[i];
    RouteMonitoring& m = plan.routes[i];
    // Routes without a source get a reason but take no place in the plan.
    if (route.state == RouteState::none) {
      m.reason = unmonitored::no_source;
      continue;
    }
    // An index past the readings counts as no sending device, and the route ends up "sender not
    // listed".
    const DeviceReading* sending = route.sending_device && *route.sending_device < round.readings.size()
                                       ? &round.readings[*route.sending_device]
                                       : nullptr;
    const StreamRecord* sender = sending && !route.sender_uuid.empty() ? find_sender(*sending, route.sender_uuid) : nullptr;
    if (!sender) {
      m.reason = unmonitored::sender_not_listed;
      continue;
    }
    // Built the same way as `PlannedStream::key`, so routes taking the same sender share one
    // stream.
    const std::string key = sending->entry.address + "/" + sender->uuid;
    // A later route of an already planned sender reuses its index and does not count against
    // `max_streams`.
    if (const auto it = planned.find(key); it != planned.end()) {
      m.stream = it->second;
      continue;
    }
    // A refusal is remembered, so `unreceivable` runs once per sender and every route of that
    // sender gets the same reason.
    if (const auto it = refused.find(key); it != refused.end()) {
      m.reason = it->second;
      continue;
    }
    // The receivability check comes before the limit check, so a sender that cannot be received
    // never uses up a slot.
    if (unreceivable) {
      if (std::string why = unreceivable(sender->record, device_packet_time_us(*sending)); !why.empty()) {
        m.reason = refused[key] = "cannot be received: " + why;
        continue;
      }
    }
    // The limit counts distinct streams, not routes: with a limit of 2, a third distinct sender is
    // over the limit even when five routes share the first two.
    if (plan.streams.size() >= max_streams) {
      m.reason = unmonitored::over_limit;
      continue;
    }
    PlannedStream s;
    s.sending_device = *route.sending_device;
    s.device = sending->entry;
    s.sender_uuid = sender->uuid;
    s.sender_label = label_of(sender->record);
    s.record = sender->record;
    s.device_packet_time_us = device_packet_time_us(*sending);
    // Recorded before the push, so both the map and the route hold the index the new stream gets.
    planned[key] = plan.streams.size();
    m.stream = plan.streams.size();
    plan.streams.push_back(std::move(s));
  }
  return plan;
}

std::string monitoring_text(const NetworkRound& round, const MonitorPlan& plan, std::size_t named) {
  std::size_t monitored = 0;
  // A route counts as monitored when it has a stream, whether it planned that stream itself or
  // shares one.
  for (const RouteMonitoring& m : plan.routes) monitored += m.stream ? 1 : 0;
  std::string out = "Monitoring " + std::to_string(plan.streams.size()) +
                    (plan.streams.size() == 1 ? " stream" : " streams") + " for " + std::to_string(monitored) +
                    " of " + std::to_string(plan.routes.size()) + (plan.routes.size() == 1 ? " route" : " routes");
  std::size_t told = 0, left = 0;
  // Both sizes bound the loop, so a plan from another round cannot index past either one.
  for (std::size_t i = 0; i < plan.routes.size() && i < round.routes.size(); ++i) {
    if (plan.routes[i].stream) continue;
    // Once `named` routes are listed, the rest are only counted; with `named` 0 the line names
    // none and ends with ", and N more".
    if (told == named) {
      ++left;
      continue;
    }
    const Route& route = round.routes[i];
    // A receiving index outside the readings is shown as "?".
    const std::string device =
        route.receiving_device < round.readings.size() ? round.readings[route.receiving_device].entry.name : "?";
    out += std::string(told == 0 ? "; not monitored: " : ", ") + device + " '" + route.receiver_label + "' (" +
           plan.routes[i].reason + ")";
    ++told;
  }
  if (left) out += ", and " + std::to_string(left) + " more";
  return out;
}

std::vector<Event> stream_events(StreamTrack& track, const StreamSample& now, const Event& base) {
  std::vector<Event> out;
  const std::size_t paths = now.single_path ? 1 : 2;
  // A monitor started again counts from zero.
  bool restarted = false;
  for (std::size_t p = 0; p < paths; ++p) {
    // Any counter on any used path going down marks a restart; the baseline is then all zeros, so
    // the new counts are taken whole.
    restarted = restarted || now.received[p] < track.last.received[p] || now.lost[p] < track.last.lost[p];
  }
  const StreamSample before = restarted ? StreamSample{} : track.last;
  std::array<std::uint64_t, 2> received{}, lost{};
  std::uint64_t any = 0;
  for (std::size_t p = 0; p < paths; ++p) {
    // After the restart check no counter is below its baseline, so these unsigned differences do
    // not wrap.
    received[p] = now.received[p] - before.received[p];
    lost[p] = now.lost[p] - before.lost[p];
    any += received[p];
  }
  track.last = now;

  // Events come only on a change of state; a new track starts as flowing, so a first round with no
  // packets gives "stream-silent".
  if ((any == 0) != track.silent) {
    track.silent = any == 0;
    Event e = base;
    e.kind = track.silent ? event_kind::stream_silent : event_kind::stream_flowing;
    e.was = track.silent ? "flowing" : "silent";
    e.is = track.silent ? "silent" : "flowing";
    out.push_back(std::move(e));
  }
  static const char* const path_names[2] = {"primary", "secondary"};
  for (std::size_t p = 0; p < paths; ++p) {
    Event e = base;
    if (e.stream.is_object()) e.stream["path"] = path_names[p];
    // Example: losing 3 in one round gives "loss-began" with lost 3 and an episode of 3; losing 2
    // the next round adds silently to make 5; a round then receiving 10 and losing 0 gives
    // "loss-ended" with was lost 5.
    if (lost[p] > 0 && !track.losing[p]) {
      track.losing[p] = true;
      track.episode_lost[p] = lost[p];
      e.kind = event_kind::stream_loss_began;
      e.was = Json{{"lost", 0}};
      e.is = Json{{"lost", lost[p]}};
      out.push_back(std::move(e));
    } else if (lost[p] > 0) {
      track.episode_lost[p] += lost[p];
    } else if (track.losing[p] && received[p] > 0) {
      track.losing[p] = false;
      e.kind = event_kind::stream_loss_ended;
      e.was = Json{{"lost", track.episode_lost[p]}};
      e.is = Json{{"lost", 0}};
      track.episode_lost[p] = 0;
      out.push_back(std::move(e));
    }
  }
  return out;
}

}  // namespace network
