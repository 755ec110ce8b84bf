// Page actions that are not built yet: each does nothing. Remove an action's line here
// when its real definition is added.
#include "app/orvo_gui.h"

void OrvoGui::view_hardware_info() {}
void OrvoGui::view_sync_info() {}
void OrvoGui::view_internal_ports() {}
void OrvoGui::read_hca_log(int) {}
void OrvoGui::read_fw_ver(int) {}
void OrvoGui::reboot() {}
