// Connecting to a device: the connection sequence and the PTP status refresh.
#include "app/orvo_gui.h"

void OrvoGui::set_ip(const std::string& address) { ip.set(address); }

void OrvoGui::show_sync_status() {}
