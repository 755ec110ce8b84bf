/*
 * Device identity reads: each GETs one fixed path through get_json and returns the decoded value,
 * either raw or through a pure decoder.
 */
#include "api/orvo_module.h"

namespace orvo_module {

std::optional<std::string> get_type(std::string_view ip, HttpSession& session, int http_port) {
  return device_type_for_model_value(get_json(ip, session, "/morvek/hardware/model", http_port));
}

Value get_ssm_capability(std::string_view ip, HttpSession& session, int http_port) {
  return get_json(ip, session, "/morvek/hardware/limits/supportssourcespecificmulticast", http_port);
}

std::string get_hostname(std::string_view ip, HttpSession& session, int http_port) {
  // Alone here, this read passes timed_request as its timeout.
  return hostname_from_record(get_json(ip, session, "/morvek/hardware", http_port, timed_request));
}

}  // namespace orvo_module
