// Page actions that are not built yet: each does nothing. Remove an action's line here
// when its real definition is added.
#include "app/orvo_gui.h"

void OrvoGui::create_source(const std::string&, const std::string&, const std::string&, long long, long long, const std::string&) {}
void OrvoGui::create_dest(const std::string&, bool) {}
void OrvoGui::get_advertised_list() {}
void OrvoGui::query_advertised_source(const std::string&) {}
void OrvoGui::manual_source_entry(const Theme&) {}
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
void OrvoGui::update_nics() {}
