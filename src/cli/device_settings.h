#pragma once
// A device's global settings and interface addresses read and written (client/device_settings.h).
#include "cli/common.h"
#include "client/device_settings.h"

namespace orvo_cli {

using device_ops::GlobalSettings;
using device_ops::read_global_settings;
using device_ops::InterfaceAddresses;
using device_ops::read_interfaces;
using device_ops::packet_time_writable;
using device_ops::WriteOutcome;
using device_ops::write_global;
using device_ops::sync_values_of;
using device_ops::write_interfaces;

}  // namespace orvo_cli
