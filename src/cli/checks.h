#pragma once
// The value checks made before the first request that changes anything (client/device_checks.h).
#include "cli/common.h"
#include "client/device_checks.h"

namespace orvo_cli {

using device_ops::DeviceFacts;
using device_ops::ensure;
using device_ops::read_facts;
using device_ops::whole_in_range;
using device_ops::check_range;
using device_ops::check_address;
using device_ops::check_udp_port;
using device_ops::check_dscp;
using device_ops::check_ttl;
using device_ops::check_payload_type;
using device_ops::check_codec;
using device_ops::check_packet_time;
using device_ops::check_link_offset;
using device_ops::check_width;
using device_ops::check_label_text;
using device_ops::check_ports;
using device_ops::check_ptp_domain;
using device_ops::check_ptp_priority;
using device_ops::check_announce_timeout;
using device_ops::check_operating_level;
using device_ops::check_mic_headroom;

}  // namespace orvo_cli
