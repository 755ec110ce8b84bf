/*
 * Helpers for device actions: matching a device type against a list of names, taking the address
 * and HTTP session together, and changing a button's state through the UI thread.
 */
#include "app/action_support.h"

#include <stdexcept>

#include "app/orvo_gui.h"

bool is_one_of(const std::optional<std::string>& type, std::initializer_list<const char*> names) {
  if (!type) return false;
  for (const char* n : names) {
    if (*type == n) return true;
  }
  return false;
}

CurrentDevice current_device(OrvoGui& gui) {
  std::optional<std::string> ip = gui.ip.get();
  std::shared_ptr<orvo_module::HttpSession> session = gui.session.get();
  // The two are read separately, and a device counts as connected only when both are set.
  if (!ip || !session) throw std::runtime_error("no device is connected");
  return {*ip, std::move(session)};
}

void set_button(OrvoGui& gui, const std::string& button, bool enabled) {
  gui.ui().run([&] { gui.tcl().call({button, "configure", "-state", enabled ? "normal" : "disabled"}); });
}
