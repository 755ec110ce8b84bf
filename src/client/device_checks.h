#pragma once
// The checks of every value a command would send, made before the first request that
// changes anything, by the client's value checks (client/value_checks.h), which the window
// shares. A value that breaks a rule is a UsageError that names the value and the rule.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/device_requests.h"
#include "client/value_checks.h"

namespace device_ops {

using value_checks::DeviceFacts;

// Throws UsageError with the refusal's text when there is one.
void ensure(const value_checks::Check& check);

// Reads the hardware record (and, with `ports`, the API root for its port tables).
// A reply other than 2xx is a Failure that names the status.
DeviceFacts read_facts(const Device& d, om::HttpSession& s, int port, bool ports);

// Each throws UsageError("WHAT: 'VALUE' ...rule...") when the value breaks its rule.
long long whole_in_range(const std::string& text, long long low, long long high, const std::string& what);
void check_range(long long value, long long low, long long high, const std::string& what);
void check_address(const std::string& text, const std::string& what);
void check_udp_port(long long value, const std::string& what);
void check_dscp(long long value, const std::string& what);
void check_ttl(long long value, const std::string& what);
void check_payload_type(long long value, const std::string& what);
void check_codec(const std::string& codec, const DeviceFacts& f, const std::string& what);
void check_packet_time(long long value, const DeviceFacts& f, const std::string& what);
void check_link_offset(long long value, const DeviceFacts& f, const std::string& what);
void check_width(long long width, const DeviceFacts& f, const std::string& what);
// The forbidden characters of the forms, and an empty label.
void check_label_text(const std::string& label, const std::string& what);
// Every port of a new stream's list exists in the device's input ("senders") or output
// ("receivers") table; -1 (a core's unnumbered channel) is always allowed.
void check_ports(const std::vector<long long>& ports, const std::string& direction, const DeviceFacts& f,
                 const std::string& what);
// PTP values as the IEEE 1588 fields hold them.
void check_ptp_domain(long long value, const std::string& what);
void check_ptp_priority(long long value, const std::string& what);
void check_announce_timeout(long long value, const std::string& what);
// Running levels in tenths of a dB: the choices of the Settings dropdowns.
void check_operating_level(long long tenths, const std::string& what);
void check_mic_headroom(long long tenths, const std::string& what);

}  // namespace device_ops
