// The tab pages: their widgets, layouts and the field watcher.
#include "app/orvo_gui.h"

void OrvoGui::create_page_widgets() {}

void OrvoGui::build_ui(const std::string& /*page_key*/) {}

void OrvoGui::check_fields() {}
