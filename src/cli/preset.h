#pragma once
// Presets, one device's configuration as a document (client/preset.h).
#include "cli/common.h"
#include "cli/device_settings.h"
#include "cli/stream_making.h"
#include "client/preset.h"

namespace orvo_cli {

using device_ops::kPresetFormat;
using device_ops::kPresetVersion;
using device_ops::export_preset;
using device_ops::PresetSender;
using device_ops::PresetReceiver;
using device_ops::Preset;
using device_ops::parse_preset;
using device_ops::settings_from_entry;
using device_ops::sender_from_entry;
using device_ops::receiver_from_entry;
using device_ops::settings_entry;
using device_ops::sender_for_type;
using device_ops::receiver_for_type;

}  // namespace orvo_cli
