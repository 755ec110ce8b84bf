#pragma once
// Monitoring the streams that routes take: which senders a watcher receives (at most so
// many, in route order) and why a route's source is not received; the events of a
// monitored stream from its counters round after round (loss began and ended, silent and
// flowing); and the figures the metrics show of each. No I/O and no sockets: `orvo watch`
// owns the monitors and feeds their counters here.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/network_events.h"

namespace network {

// Why a route's source is not monitored.
namespace unmonitored {
inline constexpr const char* no_source = "no source";                // the receiver takes nothing
inline constexpr const char* sender_not_listed = "sender not listed";  // no listed device holds the sender
inline constexpr const char* over_limit = "over --max-streams";      // the limit was reached before it
}  // namespace unmonitored

// A sender that one or more routes take, to be received.
struct PlannedStream {
  std::size_t sending_device = 0;  // index into the round's readings
  DeviceEntry device;
  std::string sender_uuid;
  std::string sender_label;
  Json record;  // the sender's record as last read
  // The sending device's packet time in µs (its hardware record's), 0 when not read: the
  // packet time of a sender whose record says 0.
  long long device_packet_time_us = 0;
  // What tells it from every other stream: the sending device's address and the sender.
  std::string key() const { return device.address + "/" + sender_uuid; }
};

struct RouteMonitoring {
  std::optional<std::size_t> stream;  // index into MonitorPlan::streams, when its source is monitored
  std::string reason;                 // why not, when not
};

struct MonitorPlan {
  std::vector<PlannedStream> streams;   // distinct senders, in the order of their first route
  std::vector<RouteMonitoring> routes;  // one per route of the round, in its order
};

// The senders the routes of `round` take, each once, in route order: at most
// `max_streams` of them are monitored, the routes of the rest are "over --max-streams".
// `unreceivable` says why a sender's record, sent at the given device packet time, cannot
// be received (empty: it can); such a sender takes no place among the monitored ones.
MonitorPlan plan_monitoring(
    const NetworkRound& round, std::size_t max_streams,
    const std::function<std::string(const Json& record, long long device_packet_time_us)>& unreceivable = {});
// The device's packet time in µs from its reading (the hardware record's "packettime"),
// 0 when it was not read or is no whole number.
long long device_packet_time_us(const DeviceReading& reading);

// One line that tells which routes are monitored and which not, and why:
// "Monitoring 2 streams for 3 of 5 routes; not monitored: Combo 'Mix 2' (over
// --max-streams), Desk 'In' (no source)". At most `named` unmonitored routes are named,
// then "and N more".
std::string monitoring_text(const NetworkRound& round, const MonitorPlan& plan, std::size_t named = 8);

// ---------------------------------------------------------------------------------
// Events of a monitored stream

// A monitor's counters since it started, per path (primary, secondary).
struct StreamSample {
  bool single_path = false;
  std::array<std::uint64_t, 2> received{};
  std::array<std::uint64_t, 2> lost{};
};

// What the detection keeps of one stream between rounds. A new track begins at a monitor
// that just started: no packet counted, flowing, no loss.
struct StreamTrack {
  StreamSample last;
  bool silent = false;
  std::array<bool, 2> losing{};
  std::array<std::uint64_t, 2> episode_lost{};  // packets lost since the loss began
};

// The events of one round of a monitored stream, from its counters now and what `track`
// kept of the round before (updated here). `base` carries the time, the sending device and
// the stream ({"uuid", "label"}); loss events add the "path". Counters below the last ones
// (a monitor started again) count from zero.
//  - No packet on any path during the round: "stream-silent" (once), was "flowing", is
//    "silent"; packets again: "stream-flowing".
//  - Packets lost on a path during the round, where it lost none the round before:
//    "stream-loss-began", was {"lost": 0}, is {"lost": lost in the round}.
//  - A round in which a losing path receives packets and loses none: "stream-loss-ended",
//    was {"lost": lost since it began}, is {"lost": 0}. A path that receives nothing keeps
//    its state.
// Order: silent or flowing first, then the paths in order.
std::vector<Event> stream_events(StreamTrack& track, const StreamSample& now, const Event& base);

// ---------------------------------------------------------------------------------
// Figures for the metrics

struct StreamPathFigures {
  std::uint64_t received = 0;
  std::uint64_t lost = 0;
  std::uint64_t out_of_order = 0;
  double jitter_seconds = 0;
};

struct ChannelFigures {
  double peak_dbfs = 0;  // -inf when silent
  double rms_dbfs = 0;   // -inf when silent
};

struct MonitoredStreamFigures {
  DeviceEntry device;  // the sending device
  std::string sender;  // its label
  std::string sender_uuid;
  bool single_path = false;
  std::array<StreamPathFigures, 2> paths;
  std::optional<double> offset_seconds;  // secondary arrival minus primary, mean, when pairs arrived
  std::vector<ChannelFigures> channels;
};

// What the metrics tell of the monitoring: for each route of the round, whether its source
// is monitored (an empty reason) or why not, and the figures of every monitored stream.
struct MonitoringReport {
  std::vector<std::string> route_reasons;
  std::vector<MonitoredStreamFigures> streams;
};

}  // namespace network
