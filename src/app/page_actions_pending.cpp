// Page actions that are not built yet: each does nothing. Remove an action's line here
// when its real definition is added.
#include "app/orvo_gui.h"

void OrvoGui::view_sources() {}
void OrvoGui::view_destinations() {}
void OrvoGui::view_stream_details(const std::string&, int) {}
void OrvoGui::view_sdp(const std::string&) {}
void OrvoGui::remove_stream(const std::string&, int) {}
void OrvoGui::update_stream(const std::string&, int) {}
void OrvoGui::remove_all_streams(const std::string&) {}
void OrvoGui::change_sender_receiver(const std::string&) {}
void OrvoGui::update_sync_domain_priority() {}
void OrvoGui::update_hw_info() {}
void OrvoGui::update_running_levels() {}
void OrvoGui::view_hardware_info() {}
void OrvoGui::view_sync_info() {}
void OrvoGui::view_internal_ports() {}
void OrvoGui::read_hca_log(int) {}
void OrvoGui::read_fw_ver(int) {}
void OrvoGui::reboot() {}
void OrvoGui::update_nics() {}
