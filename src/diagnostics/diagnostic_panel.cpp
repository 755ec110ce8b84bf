// The "Diagnostic" panel of the Settings page: the hardware, PTP and port views, the
// log and build-information reads over SSH, and the reboot with its wait.
#include <stdexcept>
#include <thread>

#include "api/orvo_module.h"
#include "base/diag_log.h"
#include "app/action_support.h"
#include "app/orvo_gui.h"
#include "client/ssh_access.h"

namespace {

// Returns the connected device's address from ip. If none is set it throws std::runtime_error,
// which ends the calling method at that point.
std::string connected_address(OrvoGui& gui) {
  auto address = gui.ip.get();
  if (!address) throw std::runtime_error("No device is connected");
  return *address;
}

}  // namespace

// --- information views --------------------------------------------------------------

void OrvoGui::view_hardware_info() {
  // Each view raises its own flag and disables its own button while the read runs, then restores
  // both once the text is handed over.
  set_all_flags();
  flags.is_hw_being_viewed = true;
  set_button(*this, pages.view_hardware_info_button, false);
  update_terminal("Loading hardware information, please wait...\n\n");
  // The address and session are taken once, before the slow read, and that same pair is passed to
  // show_if_current with the result.
  CurrentDevice device = current_device(*this);
  std::string text = orvo_module::get_hardware_display_text(device.ip, *device.session);
  show_if_current(device.ip, device.session, "view_hardware_info", "HARDWARE INFO:\n" + text);
  set_button(*this, pages.view_hardware_info_button, true);
  flags.is_hw_being_viewed = false;
}

void OrvoGui::view_sync_info() {
  set_all_flags();
  flags.is_sync_being_viewed = true;
  set_button(*this, pages.view_sync_info_button, false);
  update_terminal("Loading PTP information, please wait...\n\n");
  CurrentDevice device = current_device(*this);
  std::string text = orvo_module::get_sync_display_text(device.ip, *device.session);
  show_if_current(device.ip, device.session, "view_sync_info", "PTP INFO:\n" + text);
  set_button(*this, pages.view_sync_info_button, true);
  flags.is_sync_being_viewed = false;
}

void OrvoGui::view_internal_ports() {
  set_all_flags();
  flags.are_ports_being_viewed = true;
  set_button(*this, pages.view_ports_button, false);
  update_terminal("Loading port information, please wait...\n\n");
  CurrentDevice device = current_device(*this);
  std::string inputs = orvo_module::get_internal_ports(device.ip, *device.session, "input");
  // Inputs and outputs are two separate reads. The outputs are appended only when show_if_current
  // returned true for the inputs.
  const bool shown = show_if_current(device.ip, device.session, "view_internal_ports", "INPUTS:\n\n" + inputs);
  std::string outputs = orvo_module::get_internal_ports(device.ip, *device.session, "output");
  if (shown) append_if_current(device.ip, device.session, "\n\nOUTPUTS:\n\n" + outputs);
  set_button(*this, pages.view_ports_button, true);
  flags.are_ports_being_viewed = false;
}

// --- reads over SSH ------------------------------------------------------------------

void OrvoGui::read_hca_log(int lines) {
  set_all_flags();
  flags.is_log_being_viewed = true;
  set_button(*this, pages.view_hca_log, false);
  update_terminal("Loading log, please wait...");
  std::string address = connected_address(*this);
  // The session is read before the SSH read, which may wait on the login dialog, and it goes with
  // the address to show_if_current.
  const auto device_session = session.get();
  // ssh_login is passed as a callback. It returns the login kept for the run, or it opens the
  // dialog and blocks this worker until OK or Cancel.
  ssh_access::SshReadResult result =
      ssh_access::read_hca_log(address, [this] { return ssh_login(); }, lines);
  // A refused login is dropped, so the next SSH read asks for it again instead of reusing it.
  if (result.failure == ssh_access::FailureKind::login_refused) forget_ssh_login();
  show_if_current(address, device_session, "read_hca_log", result.text);
  // Shows once any note that ssh_login left when the typed user name could not be saved.
  report_ssh_settings_failure();
  set_button(*this, pages.view_hca_log, true);
  flags.is_log_being_viewed = false;
}

// Follows the same steps as read_hca_log, but for the firmware version, with its own flag and
// button.
void OrvoGui::read_fw_ver(int lines) {
  set_all_flags();
  flags.is_fw_being_viewed = true;
  set_button(*this, pages.view_fw_ver, false);
  update_terminal("Loading firmware version, please wait...");
  std::string address = connected_address(*this);
  const auto device_session = session.get();
  ssh_access::SshReadResult result =
      ssh_access::read_fw_ver(address, [this] { return ssh_login(); }, lines);
  if (result.failure == ssh_access::FailureKind::login_refused) forget_ssh_login();
  show_if_current(address, device_session, "read_fw_ver", result.text);
  report_ssh_settings_failure();
  set_button(*this, pages.view_fw_ver, true);
  flags.is_fw_being_viewed = false;
}

// --- reboot ----------------------------------------------------------------------------

std::vector<std::string> OrvoGui::reboot_held_buttons() const {
  // reboot disables these buttons and wait_for_reboot enables them again, so both use this one
  // list and touch the same set.
  return {pages.reboot_button,        pages.view_hca_log,         pages.view_hardware_info_button,
          pages.view_sync_info_button, pages.create_source_button, pages.create_dest_button,
          pages.change_global_button,  pages.change_running_levels_button, pages.apply_config_button};
}

void OrvoGui::reboot() {
  bool ok = false;
  // When confirm_reboot is set it replaces the Tk message box. Otherwise only the box's "ok"
  // answer continues.
  if (confirm_reboot) {
    ok = confirm_reboot();
  } else {
    ok = tcl().call({"tk_messageBox", "-parent", root, "-type", "okcancel", "-icon", "question", "-title",
                     "Reboot", "-message", "Are you sure you want to reboot the device?"}) == "ok";
  }
  if (!ok) return;

  update_terminal("Device is rebooting, please wait...");
  for (const auto& button : reboot_held_buttons()) tcl().call({button, "configure", "-state", "disabled"});
  flags.is_sync_being_set = true;

  threaded(
      [this] {
        try {
          // connected_address throws inside this try, so having no connected device is reported
          // through show_error like a failed reboot.
          orvo_module::reboot(connected_address(*this), [this] { return ssh_login(); });
        } catch (const std::exception& e) {
          // Only an SshError of kind login_refused clears the kept login.
          auto* ssh = dynamic_cast<const ssh_access::SshError*>(&e);
          if (ssh && ssh->kind() == ssh_access::FailureKind::login_refused) forget_ssh_login();
          tk::Failure failure{{"task reboot"}, tk::kind_of(e), e.what()};
          ui().run([&] { show_error(failure); });
          return;
        }
        // The wait starts as its own task only after the reboot call returned without throwing.
        threaded([this] { wait_for_reboot(); }, "wait_for_reboot");
      },
      "reboot");
}

void OrvoGui::wait_for_reboot() {
  // Sleeps for the fixed waits.reboot_wait without polling the device, then enables the buttons
  // through ui().run from this worker.
  std::this_thread::sleep_for(waits.reboot_wait);
  ui().run([this] {
    for (const auto& button : reboot_held_buttons()) tcl().call({button, "configure", "-state", "normal"});
  });
  flags.is_sync_being_set = false;
  update_terminal("Device rebooted");
}
