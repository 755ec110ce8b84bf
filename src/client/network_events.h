#pragma once
// What changed on the network between two readings, as events: a device that stopped or
// started answering, a clock that lost its lock, a master that changed, a stream added or
// removed, a route broken or whole again. No I/O: `orvo watch` and the Network window
// find changes with this same code.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/network.h"

namespace network {

// The kinds of event, as written in the log and the output.
namespace event_kind {
inline constexpr const char* seen = "seen";  // the first reading of a device: its starting state
inline constexpr const char* device_answering = "device-answering";
inline constexpr const char* device_not_answering = "device-not-answering";
inline constexpr const char* device_state = "device-state";  // any other change of the device's state
// A device taken off the device list: it is not watched any more (its last state).
inline constexpr const char* device_removed = "device-removed";
inline constexpr const char* clock_state = "clock-state";    // the PTP state pair changed
inline constexpr const char* master_changed = "master-changed";
inline constexpr const char* stream_added = "stream-added";
inline constexpr const char* stream_removed = "stream-removed";
inline constexpr const char* route_broken = "route-broken";  // broken, or broken in another way
inline constexpr const char* route_whole = "route-whole";
// Kinds of the stream monitor: loss of packets and silence of a monitored stream.
inline constexpr const char* stream_loss_began = "stream-loss-began";
inline constexpr const char* stream_loss_ended = "stream-loss-ended";
inline constexpr const char* stream_silent = "stream-silent";
inline constexpr const char* stream_flowing = "stream-flowing";
}  // namespace event_kind

// Every kind, in the order above.
const std::vector<std::string>& event_kinds();

struct Event {
  std::string time;  // UTC, RFC 3339 with milliseconds: "2026-12-17T16:05:03.123Z"
  std::string kind;
  DeviceEntry device;
  Json was = nullptr;  // what it was (null where it did not exist)
  Json is = nullptr;   // what it is (null where it does not exist any more)
  // The route a route event is about: {"receiver", "uuid", "source"[, "was_source"]}
  // (the source as it was, where it reads otherwise now); null for other events.
  Json subject = nullptr;
  // The monitored stream a stream event is about: {"uuid", "label"[, "path"]} of the
  // sender (the device is the sending one); null for other events.
  Json stream = nullptr;

  // {"time", "kind", "device": {"name", "address"}, "was", "is"[, "route"][, "stream"]}
  Json json() const;
  // The event from its JSON form; std::nullopt when it is not one (a torn line).
  static std::optional<Event> from_json(const Json& j);
  // What a person reads of it, as the columns of a list: time, kind, device
  // ("name (address)"), and what changed ("ok -> sender gone", with the route or stream).
  std::array<std::string, 4> cells() const;
  // One line for a person: the cells, two blanks apart.
  std::string text() const;
};

// "2026-12-17T16:05:03.123Z"
std::string event_time(std::chrono::system_clock::time_point t);
// Reads "2026-12-17T16:05:03Z", "2026-12-17T16:05:03.123Z", "2026-12-17T17:05:03+01:00",
// "2026-12-17 16:05:03" (UTC); std::nullopt when the text is none of them.
std::optional<std::chrono::system_clock::time_point> parse_event_time(const std::string& text);

// One round of the network: every listed device's reading and the routes between them.
struct NetworkRound {
  std::vector<DeviceReading> readings;
  std::vector<Route> routes;
};

// The events between the previous round (none: this is the first) and this one, all
// stamped `now`, device by device in list order, then the routes in their order.
//  - A device not in the previous round (the first round, or newly listed) gets one
//    "seen" event with its starting state, and nothing else. A device of the previous
//    round (read there) that is not listed any more gets one "device-removed" event with
//    its last state, after the listed devices.
//  - A device whose read has not finished is passed over.
//  - State: no answer -> anything is "device-answering"; anything -> no answer is
//    "device-not-answering"; any other change "device-state".
//  - Clock, master and streams are compared where the device is online now and was in the
//    previous round, or else with its reading in `last_online` (its last reading while
//    online, where one is known), so that what changed while it did not answer is told
//    when it answers again.
//  - Routes are matched by receiving device and receiver UUID: a route that is broken now
//    and was not (or was broken in another way, or did not exist) is "route-broken"; one
//    that is ok now and was broken is "route-whole".
std::vector<Event> find_events(const NetworkRound* previous, const NetworkRound& current,
                               std::chrono::system_clock::time_point now,
                               const std::vector<DeviceReading>& last_online = {});

// find_events round after round: keeps the round before and each device's last reading
// while online.
class ChangeFinder {
 public:
  std::vector<Event> next(NetworkRound round, std::chrono::system_clock::time_point now);
  // As next(), for a round whose readings a NetworkReader::update keeps up to date, with
  // its `stamps`: only the readings whose stamp changed since the last call are copied,
  // so that a watcher that looks often spends little on the devices that did not change.
  std::vector<Event> next(const NetworkRound& round, const std::vector<std::uint64_t>& stamps,
                          std::chrono::system_clock::time_point now);

 private:
  std::optional<NetworkRound> previous_;
  std::vector<std::uint64_t> previous_stamps_;  // of previous_, for the stamped next()
  std::vector<DeviceReading> last_online_;
  // Devices that left the list are forgotten; the online ones of `readings` are
  // remembered as they are now.
  void remember_online(const std::vector<DeviceReading>& readings);
};

}  // namespace network
