/*
 * Turns the shared value checks into exceptions for the command-line tools. Each check_ function
 * passes its value to the matching value_checks function and hands the returned Check to ensure,
 * which throws UsageError with the refusal's text. read_facts gathers the facts that the codec,
 * packet-time, link-offset, width and port checks need, so it must run before those checks.
 * whole_in_range also returns the parsed number.
 */
#include "client/device_checks.h"

namespace device_ops {

namespace vc = value_checks;

void ensure(const vc::Check& check) {
  // A Check that tests true holds a refusal. A false one means the value passed, and nothing
  // happens.
  if (check) throw UsageError(check->text());
}

DeviceFacts read_facts(const Device& d, om::HttpSession& s, int port, bool ports) {
  const Value hardware = get_document(d, s, "/morvek/hardware", port);
  // Without ports the API root is never fetched, which saves a request. facts_from_records is then
  // given no root record.
  if (!ports) return vc::facts_from_records(hardware);
  const Value root = get_document(d, s, "/morvek", port);
  return vc::facts_from_records(hardware, &root);
}

long long whole_in_range(const std::string& text, long long low, long long high, const std::string& what) {
  // The parsed number is written through the pointer. When the check refuses, ensure throws, so
  // this starting 0 is never returned for bad text.
  long long value = 0;
  ensure(vc::whole_in_range(text, low, high, what, &value));
  return value;
}

// Each wrapper below has the same shape: the matching check, then ensure. A new rule needs only
// its value_checks function and one more line like these.
void check_range(long long value, long long low, long long high, const std::string& what) {
  ensure(vc::in_range(value, low, high, what));
}
void check_address(const std::string& text, const std::string& what) { ensure(vc::address(text, what)); }
void check_udp_port(long long value, const std::string& what) { ensure(vc::udp_port(value, what)); }
void check_dscp(long long value, const std::string& what) { ensure(vc::dscp(value, what)); }
void check_ttl(long long value, const std::string& what) { ensure(vc::ttl(value, what)); }
void check_payload_type(long long value, const std::string& what) { ensure(vc::payload_type(value, what)); }
void check_codec(const std::string& codec, const DeviceFacts& f, const std::string& what) {
  ensure(vc::codec(codec, f, what));
}
void check_packet_time(long long value, const DeviceFacts& f, const std::string& what) {
  ensure(vc::packet_time(value, f, what));
}
void check_link_offset(long long value, const DeviceFacts& f, const std::string& what) {
  ensure(vc::link_offset(value, f, what));
}
void check_width(long long width, const DeviceFacts& f, const std::string& what) { ensure(vc::width(width, f, what)); }
void check_label_text(const std::string& label, const std::string& what) { ensure(vc::label(label, what)); }
void check_ports(const std::vector<long long>& ports, const std::string& direction, const DeviceFacts& f,
                 const std::string& what) {
  ensure(vc::ports(ports, direction, f, what));
}
void check_ptp_domain(long long value, const std::string& what) { ensure(vc::ptp_domain(value, what)); }
void check_ptp_priority(long long value, const std::string& what) { ensure(vc::ptp_priority(value, what)); }
void check_announce_timeout(long long value, const std::string& what) { ensure(vc::announce_timeout(value, what)); }
void check_operating_level(long long tenths, const std::string& what) { ensure(vc::operating_level(tenths, what)); }
void check_mic_headroom(long long tenths, const std::string& what) { ensure(vc::mic_headroom(tenths, what)); }

}  // namespace device_ops
