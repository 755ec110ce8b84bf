#pragma once
// Mending the routes a replaced device broke: a box swapped or factory-reset comes back
// with its senders made again under new UUIDs, and every receiver elsewhere that took one
// of the old ones by reference is left with its sender gone. The plan (a pure function of
// the network reading) points each such receiver at the sender of the same label and
// channel count on the device its reference names; carrying it out writes the receiver's
// source member, or, where the device refuses that, removes the receiver and makes it
// again as it was with the new source. `orvo routes --repair` and the Network window's
// "Repair..." share this code.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/http_session.h"
#include "client/network.h"

namespace network {

// How a receiver is pointed at its new sender.
enum class RepairWay {
  write_source,  // POST its "sender" member and read it back (the device keeps the receiver)
  remake,        // remove it and make it again, same UUID, label, ports, NICs and settings
};

// One receiver to repair.
struct RepairStep {
  std::size_t receiving_device = 0;  // index into the readings
  std::string receiver_uuid;
  std::string receiver_label;
  std::string ports;               // the receiver's output ports, as text
  std::size_t sending_device = 0;  // the device its reference names
  std::string gone_uuid;           // the sender it takes now, which that device no longer has
  std::string sender_uuid;         // the sender it will take
  std::string sender_label;
  std::size_t channels = 0;
  // The way tried first. Writing the source is always tried first; a device that refuses
  // it gets the receiver made again.
  RepairWay way = RepairWay::write_source;
  Json source = Json::object();  // the new "sender" member: the old reference, pointing at the new sender
};

// A route whose sender is gone that the plan leaves alone, and why.
struct LeftAlone {
  std::size_t receiving_device = 0;
  std::string receiver_uuid;
  std::string receiver_label;
  std::string ports;
  std::optional<std::size_t> sending_device;
  std::string gone_uuid;
  std::string reason;  // "no sender labelled 'Mix' on Stage", ...
};

struct RepairPlan {
  std::vector<RepairStep> steps;
  std::vector<LeftAlone> left_alone;
  bool empty() const { return steps.empty() && left_alone.empty(); }
};

// The labels of senders seen in earlier readings, by (device address, sender UUID): a
// window that has followed the network remembers what a gone sender was called.
using KnownSenderLabels = std::map<std::pair<std::string, std::string>, std::string>;

// Adds every sender of the online devices of `readings` to `known`.
void remember_sender_labels(const std::vector<DeviceReading>& readings, KnownSenderLabels& known);

// The plan for every route in state "sender gone" (`routes` as match_routes gives them for
// `readings`). The gone sender's label is the one `known` holds for it; else the
// receiver's own label, which a route made by `orvo route` or "Route..." takes from its
// sender (also with the " 2", " 3"... added to keep it unique, which is tried without).
// The device the reference names must have exactly one sender of that label, and it must
// have the receiver's channel count; otherwise the route is left alone, the reason said.
RepairPlan plan_repair(const std::vector<DeviceReading>& readings, const std::vector<Route>& routes,
                       const KnownSenderLabels& known = {});

// "write its source (if refused: remove and make again)" or "remove and make again".
std::string repair_way_text(RepairWay way);

// The receiver record made again: `record` as the device gave it with `source` as its
// "sender"; only the members a receiver is made with are kept (label, ports, NICs, sample
// rate, link offset, enabled, locked, SSM), in the record's own order.
Json remade_receiver(const Json& record, const Json& source);

struct RepairResult {
  bool repaired = false;
  RepairWay way = RepairWay::write_source;  // the way that was taken last
  // What happened, for a person: "source written and read back", "made again: the device
  // refused the source write (status 403)", "not repaired: ...".
  std::string detail;
  // Set when something is lost: the receiver was removed and neither made again nor put
  // back. Names the receiver and holds its record as it was.
  std::string lost;
};

// Carries out one step against the receiving device (its entry as listed): reads the
// receiver again (a receiver changed since the plan is left as it is), writes its source
// and reads it back; where the device refuses the write or does not keep it, removes the
// receiver and makes it again. A receiver that cannot be made again is put back as it was;
// only when that fails too is it lost, and `lost` says so. Never throws for what a device
// answers or for a device that cannot be reached.
RepairResult carry_out_repair(const RepairStep& step, const DeviceEntry& receiving, orvo_module::HttpSession& session,
                              int port = 50002);

}  // namespace network
