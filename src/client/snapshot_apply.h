#pragma once
// Putting a snapshot back: the plan that makes the network match it, per device, and its
// carrying out. On each device the removals, the settings and the senders come first and
// the receivers after, so that a receiver that took a sender by reference takes that
// sender's UUID as it is now (found by label on the sending device). Extra streams are
// removed only when pruning. A refusal stops the device it happened on and is named; the
// other devices go on; a receiver whose sender was not made is not made either, and a
// stream the device kept half-made after a refused creation is removed again. Devices are
// worked on in parallel, at most kApplyInFlight at once, each device's requests in order.
// `orvo snapshot apply` and the Network window's Apply share this code.
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "client/device_list.h"
#include "client/device_requests.h"
#include "client/network.h"
#include "client/snapshot.h"

namespace snapshot {

// Devices worked on at once by an apply.
inline constexpr std::size_t kApplyInFlight = 8;

// Runs work(i) for i in [0, count) on at most `in_flight` threads; each index runs once,
// on one thread. Returns when every call has ended.
void for_each_bounded(std::size_t count, std::size_t in_flight, const std::function<void(std::size_t)>& work);

// The snapshot in `text` read and checked whole, each stream and the settings as a
// preset's are, before any device is asked. UsageError "FILE: why".
Snapshot read_checked(const std::string& text, const std::string& file);

// The devices of the snapshot (of `only`, when given) that the list does not name.
std::vector<std::string> unlisted_devices(const DeviceList& list, const Snapshot& s,
                                          const std::vector<std::string>& only);

// The settings member (the preset's form) of every online device among `rows` whose name
// is in `only` (every one when empty); nothing for the others. A device whose settings
// cannot be read is named in `failures` ("name (address): settings: why").
std::vector<std::optional<Json>> read_settings(const std::vector<network::DeviceReading>& rows,
                                               const std::set<std::string>& only, int port,
                                               std::vector<std::string>& failures);

enum class Plan { create, replace, remove, leave, change };
const char* plan_word(Plan p);

// One change to one device.
struct ApplyStep {
  std::string item;  // "sender", "receiver", "settings"
  std::string label;
  Plan plan = Plan::create;
  std::string note;
  std::optional<std::size_t> sender;    // index into the snapshot device's senders
  std::optional<std::size_t> receiver;  // index into its receivers
  std::string current_uuid;             // replace / remove: the device's stream now
  // After carrying out: "created", "replaced", "removed", "left", "changed", "refused",
  // "not done"; empty before.
  std::string result;
  std::string detail;
};

struct DeviceApply {
  std::size_t snap_index = 0;  // into the plan's snapshot devices
  std::size_t row = 0;         // into the plan's readings
  device_ops::Device device;
  std::optional<std::string> refusal_before;  // the device is not worked on at all, and why
  std::vector<ApplyStep> first;               // removals, settings and senders
  std::vector<ApplyStep> second;              // receivers
  bool stopped = false;                       // a refusal stopped it
  std::string stopped_by;                     // the step refused and why
  std::map<std::string, std::string> sender_uuids;  // label -> UUID on the device, kept current
  std::set<std::string> senders_not_made;           // labels the plan wanted and that were not made
};

struct ApplyPlan {
  Snapshot snap;
  std::vector<network::DeviceReading> rows;  // the network as read for the plan
  std::vector<DeviceApply> devices;          // the snapshot's devices worked on, in its order
  // The changes to make (steps other than "leave").
  std::size_t changes() const;
  bool skipped_any() const;
  // Whether a device was skipped, a step refused or left not done.
  bool failed() const;
};

struct ApplyChoice {
  std::vector<std::string> devices;  // the snapshot's devices to work on; all when empty
  bool prune = false;                // also remove the streams the snapshot does not hold
  std::string prune_name = "--prune";  // how the plan names the choice that prunes
};

// The plan for the network as read (`rows`, in list order, holding every device the
// snapshot names) and the settings read for it (read_settings; may be empty). Sends
// nothing.
ApplyPlan plan_apply(Snapshot snap, std::vector<network::DeviceReading> rows,
                     const std::vector<std::optional<Json>>& settings, const ApplyChoice& choice);

// Carries the plan out, filling in each step's result. A stop request leaves the steps
// not begun "not done".
void carry_out(ApplyPlan& plan, int port, std::stop_token stop = {});

// What was done on a device, for a summary line: "unchanged", "2 created, 1 left; stopped
// at sender 'A': why", or why it was not worked on.
std::string result_summary(const DeviceApply& d);

}  // namespace snapshot
