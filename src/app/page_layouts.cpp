// The tab pages' layouts: which widgets each page places, and where.
#include "app/orvo_gui.h"

void OrvoGui::build_ui(const std::string& /*page_key*/) {}
