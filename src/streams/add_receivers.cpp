// The "Add Receivers" workflows.
#include "app/orvo_gui.h"

void OrvoGui::check_protocol_option() {}
