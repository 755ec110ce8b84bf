// Page actions that are not built yet: each does nothing. Remove an action's line here
// when its real definition is added.
#include "app/orvo_gui.h"

void OrvoGui::create_source(const std::string&, const std::string&, const std::string&, long long, long long, const std::string&) {}
void OrvoGui::create_dest(const std::string&, bool) {}
void OrvoGui::get_advertised_list() {}
void OrvoGui::query_advertised_source(const std::string&) {}
void OrvoGui::manual_source_entry(const Theme&) {}
void OrvoGui::view_hardware_info() {}
void OrvoGui::view_sync_info() {}
void OrvoGui::view_internal_ports() {}
void OrvoGui::read_hca_log(int) {}
void OrvoGui::read_fw_ver(int) {}
void OrvoGui::reboot() {}
