#pragma once
// Presets: one device's configuration as a versioned JSON document (docs/presets.md), and
// its reading back into the values that make the same streams and settings again.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/device_requests.h"
#include "client/device_settings.h"
#include "client/stream_making.h"

namespace device_ops {

inline constexpr const char* kPresetFormat = "orvo-preset";
inline constexpr int kPresetVersion = 1;

// Reads the device and builds its preset document.
Value export_preset(const Device& d, om::HttpSession& s, int port);

// A preset read back and checked.
struct PresetSender {
  NewSender wanted;  // with the recorded ports, NICs and packet time
};
struct PresetReceiver {
  NewReceiver wanted;  // with the recorded ports, NICs, sample rate and sender
};
struct Preset {
  std::string model;
  std::optional<std::string> type;
  GlobalSettings settings;  // device units, as text
  std::vector<std::pair<int, InterfaceAddresses>> interfaces;  // in the recorded order
  std::vector<NewSender> senders;
  std::vector<NewReceiver> receivers;
};

// Parses and checks the whole document before anything is sent; UsageError naming
// what is wrong ("not a valid preset: ...").
Preset parse_preset(const std::string& text);

// One entry of the preset's form read back and checked as parse_preset checks it: the
// settings member, a sender, a receiver. UsageError with `prefix` and the reason.
GlobalSettings settings_from_entry(const Value& settings, const char* prefix);
NewSender sender_from_entry(const Value& entry, const char* prefix);
NewReceiver receiver_from_entry(const Value& entry, const char* prefix);
// The settings member of the preset's form.
Value settings_entry(const GlobalSettings& g);

// The sender / receiver made for a device of another type: the port list and NICs
// worked out for `target` as the forms do, from the recorded width and first port.
NewSender sender_for_type(const NewSender& recorded, const std::optional<std::string>& target);
NewReceiver receiver_for_type(const NewReceiver& recorded, const std::optional<std::string>& target);

}  // namespace device_ops
