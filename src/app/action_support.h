#pragma once
// Small helpers shared by the device actions of the pages.
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

#include "api/http_session.h"

class OrvoGui;

// Whether the device type is one of the named types (no type is none of them).
bool is_one_of(const std::optional<std::string>& type, std::initializer_list<const char*> names);

// The current device's address and HTTP session, as one action uses them throughout;
// throws std::runtime_error when no device has been chosen.
struct CurrentDevice {
  std::string ip;
  std::shared_ptr<orvo_module::HttpSession> session;
};
CurrentDevice current_device(OrvoGui& gui);

// Enables or disables a button from any thread (the change runs on the UI thread).
void set_button(OrvoGui& gui, const std::string& button, bool enabled);
