// The busy flags and the field watcher.
#include "app/orvo_gui.h"

void OrvoGui::set_all_flags() {}
void OrvoGui::check_fields() {}
void OrvoGui::field_watcher_cycle() {}
