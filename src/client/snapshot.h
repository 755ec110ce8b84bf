#pragma once
// Network snapshots: the streams and routes of every listed device in one versioned
// JSON document (docs/snapshots.md), its reading back, and the comparison of a snapshot
// with the network as read now. No widgets and no writes: `orvo snapshot` and the
// Network window's Snapshots dialog share this code.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/network.h"

namespace snapshot {

using Json = nlohmann::ordered_json;

inline constexpr const char* kFormat = "orvo-snapshot";
inline constexpr int kVersion = 1;

// A file that cannot be used as a snapshot; the message says why, for the user.
class SnapshotError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A stream record of the device in the preset's form (docs/presets.md): the members that
// make the same stream again. Throws orvo_module::ReplyShapeError for a record that lacks
// one of them.
Json sender_entry(const Json& record);
Json receiver_entry(const Json& record);

// What a receiver takes, by meaning: a sender of a listed device, named by the device's
// name in the list and the sender's label.
struct SourceMeaning {
  std::string device;
  std::string sender;
  bool operator==(const SourceMeaning&) const = default;
  std::string shown() const { return device + ": " + sender; }
};

// The meaning of every receiver of `readings[device]`, in receiver order: the listed
// sender it takes by reference (the sender is there, on the device that reports the
// reference's host name) or by description (a listed sender sends to exactly the groups
// and ports described); nothing otherwise.
std::vector<std::optional<SourceMeaning>> source_meanings(const std::vector<network::DeviceReading>& readings,
                                                           std::size_t device);

struct SnapshotSender {
  std::string label;
  std::string uuid;  // as it was
  Json entry;        // the preset's form
};
struct SnapshotReceiver {
  std::string label;
  std::string uuid;  // as it was
  Json entry;        // the preset's form; "sender" holds the source by value
  std::optional<SourceMeaning> source;
};
struct SnapshotDevice {
  std::string name;
  std::string address;
  std::string model;
  std::optional<std::string> type;
  std::string host_name;
  std::vector<SnapshotSender> senders;
  std::vector<SnapshotReceiver> receivers;
  std::optional<Json> settings;  // the preset's "settings", when saved with them
};
struct Snapshot {
  std::string saved;  // when, as the file says (UTC, ISO 8601)
  bool with_settings = false;
  std::vector<SnapshotDevice> devices;
  const SnapshotDevice* device(const std::string& name) const;
};

// The snapshot of the online devices among `readings`. `settings[i]`, where given, is
// the preset "settings" member of readings[i]; a device that is not online is left out
// (the caller names it). Throws ReplyShapeError for a stream record it cannot record.
Snapshot take(const std::vector<network::DeviceReading>& readings, const std::vector<std::optional<Json>>& settings,
              bool with_settings, const std::string& saved);

Json to_json(const Snapshot& s);
// The file's whole text: to_json indented by two, ending in a newline.
std::string file_text(const Snapshot& s);
// The snapshot's date, UTC now as the file writes it ("2026-12-17T18:46:12Z").
std::string utc_now();
// Writes the whole file or nothing: a temporary file beside it, flushed, then renamed
// over it. std::runtime_error ("cannot write PATH...") when it cannot.
void write_atomically(const std::string& path, const std::string& text);
// Reads and checks the whole document; SnapshotError naming what is wrong: not JSON, not
// a snapshot, a version newer than kVersion, a member missing or of the wrong kind.
// The members of each stream entry are checked here as to their presence and kind; the
// values a device takes are checked where streams are made.
Snapshot parse(const std::string& text);

// ---------------------------------------------------------------------------------
// Comparison

enum class DifferenceKind { missing, extra, changed, route, unread, settings };
// "missing", "extra", "changed", "route differs", "not read", "settings differ".
const char* kind_text(DifferenceKind kind);

struct Difference {
  DifferenceKind kind = DifferenceKind::missing;
  std::string direction;             // "sender" or "receiver"; empty for unread and settings
  std::string label;
  std::vector<std::string> members;  // changed: the preset-form members that differ
  std::string was;                   // route: the source in the snapshot; unread: the device's state
  std::string now;                   // route: the source now
  // missing, changed, route: the stream's place in the snapshot device's list.
  std::optional<std::size_t> index;
  // changed, route, extra: the UUID of the device's stream now.
  std::string uuid;
};

struct DeviceDifferences {
  std::string device;   // name
  std::string address;  // as listed now
  std::vector<Difference> differences;
};

// The differences between the snapshot and the network as `readings` show it, per device
// of the snapshot in its order (every device of the snapshot must be among the readings,
// by name; one that is not online is one "not read" difference). Streams are paired by
// label, in order where a label repeats. A receiver whose snapshot source has a meaning
// is equal in its route when it takes the same device's sender of the same label now,
// whatever that sender's UUID; one without a meaning is compared by value. `current_settings[i]`
// is compared with the snapshot's settings of readings[i] where both are given.
std::vector<DeviceDifferences> compare(const Snapshot& s, const std::vector<network::DeviceReading>& readings,
                                       const std::vector<std::optional<Json>>& current_settings = {});

// The source of a receiver entry by value, as a line shows it: "host: UUID", "group:port",
// or "none".
std::string source_value_text(const Json& entry);

}  // namespace snapshot
