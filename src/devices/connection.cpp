// Connecting to a device: the connection sequence and the PTP status refresh.
#include <chrono>
#include <thread>

#include "api/orvo_module.h"
#include "api/stream_layout.h"
#include "base/diag_log.h"
#include "app/action_support.h"
#include "app/orvo_gui.h"
#include "client/probe.h"

namespace om = orvo_module;

namespace {

const char* const kPlaceholder = "...    ";
const char* const kSyncPlaceholder = "...             ";

// The PTP status pair element (0 or 1) as its value text, read with the limits of the
// timed requests so a silent device cannot hold the connection open.
std::string timed_status(const std::string& address, om::HttpSession& s, int element) {
  om::Value ptp = om::get_json(address, s, "/morvek/sync/ptp", om::default_http_port, om::timed_request);
  return om::setting_text(om::sync_settings_list(ptp), 10 + element, "PTP settings list");
}

}  // namespace

void OrvoGui::set_device_bar_state(bool enabled) {
  bar_enabled_ = enabled;
  const char* state = enabled ? "normal" : "disabled";
  for (const auto& path : device_buttons_) tcl().call({path, "configure", "-state", state});
  tcl().call({add_device_button, "configure", "-state", state});
  if (add_device_window) tcl().call({*add_device_window + ".add_button", "configure", "-state", state});
}

void OrvoGui::show_offline_placeholder(bool offline) {
  tcl().call({"grid", "forget", offline ? status.sync_status : status.offline_sync_status});
  tcl().call({"grid", offline ? status.offline_sync_status : status.sync_status, "-row", "1", "-column", "9",
              "-columnspan", "3", "-sticky", "nsew"});
}

// Steps of a pass that change the GUI for the device type: the Interfaces tab, the NIC pair
// selectors, the type-dependent rows of the active stream page, and leaving Interfaces for a
// type without it. Also empties the sender list of Add Receivers. UI thread.
void OrvoGui::adapt_to_type(const std::optional<std::string>& device_type) {
  const PageWidgets& p = pages;
  if (device_type == "Zephon Core") {
    tcl().call({"grid", "forget", tabs.interfaces_tab});
  } else {
    tcl().call({"grid", tabs.interfaces_tab, "-row", "1", "-column", "5", "-padx", "1", "-pady", "1", "-sticky",
                "nsew"});
  }

  const std::vector<std::string> pairs = om::nic_choices(device_type);
  set_dropdown_options(p.src_nic_dropdown, p.src_nic, pairs);
  set_dropdown_options(p.dst_nic_dropdown, p.dst_nic, pairs);
  tcl().set_var(p.src_nic, "0/1");
  tcl().set_var(p.dst_nic, "0/1");

  const std::string tab = active_tab.get();
  const bool nic_choice = is_one_of(device_type, {"Zephon Core", "Plexo I/O"});
  if (tab == "Add Senders") {
    build_ui("add_senders");
  } else if (tab == "Add Receivers") {
    if (nic_choice) {
      tcl().call({"grid", "forget", p.dst_nic_spacer});
      tcl().call({"grid", p.dst_nic_label, "-row", "6", "-column", "1", "-sticky", "e", "-padx", "2"});
      tcl().call({"grid", p.dst_nic_dropdown, "-row", "6", "-column", "2", "-columnspan", "2", "-sticky", "nsew",
                  "-pady", "1", "-padx", "0"});
    } else {
      tcl().call({"grid", "forget", p.dst_nic_label, p.dst_nic_dropdown});
      tcl().call({"grid", p.dst_nic_spacer, "-row", "6", "-column", "1", "-columnspan", "3"});
    }
  } else if (tab == "Interfaces" && nic_choice) {
    set_active_tab("Settings");
    build_ui("settings");
  }

  tcl().call({p.advertised_sources_list, "delete", "0", "end"});
  sender_list_address.reset();
  tcl().call({p.advertised_sources_button, "configure", "-state", "disabled"});
}

void OrvoGui::set_ip(const std::string& address) { connection_pass(address, false, 1); }

void OrvoGui::connection_pass(const std::string& address, bool child, int pass) {
  // Steps 1 to 3: the state of a connection in progress, the offline placeholder, the
  // disabled device bar.
  online = false;
  if (!child) flags.is_ip_being_changed = true;
  ip.set(address);
  ui().run([&] {
    show_offline_placeholder(true);
    set_device_bar_state(false);
  });
  if (child) {
    // The rest of a reset pass runs alongside the full pass that follows it.
    threaded([this] { connection_pass_rest(); }, "set_ip reset");
    return;
  }

  update_terminal("Attempting to connect to " + address + ", please wait...");
  try {
    if (probe(address) == ProbeResult::unreachable) {
      type.set(std::nullopt);
      ui().run([&] {
        tcl().call({status.online_status, "configure", "-text", kPlaceholder});
        tcl().call({status.device_ip, "configure", "-text", kPlaceholder});
      });
    } else {
      auto fresh = std::make_shared<om::HttpSession>();
      session.set(fresh);
      om::Value model = om::get_json(address, *fresh, "/morvek/hardware/model", om::default_http_port,
                                     om::timed_request);
      std::optional<std::string> device_type = om::device_type_for_model_value(model);
      type.set(device_type);
      ui().run([&] {
        tcl().call({status.online_status, "configure", "-text", device_type.value_or("None")});
        tcl().call({status.device_ip, "configure", "-text", address});
      });
      online = true;
    }
  } catch (const std::exception& e) {
    diag::error("connection to " + address + " failed: " + e.what());
    update_terminal(std::string("Unrecognised device: ") + e.what());
    type.set(std::nullopt);
    online = false;
    ui().run([&] {
      tcl().call({status.online_status, "configure", "-text", kPlaceholder});
      tcl().call({status.device_ip, "configure", "-text", kPlaceholder});
    });
  }

  connection_pass_rest();
  flags.is_ip_being_changed = false;

  if (!online) {
    ui().run([&] { set_device_bar_state(true); });
    update_terminal("Failed to connect to " + address);
    return;
  }

  bool status_current = false;
  try {
    auto s = session.get();
    ssm_capability = om::is_truthy(om::get_json(address, *s, "/morvek/hardware/limits/supportssourcespecificmulticast",
                                                om::default_http_port, om::timed_request));
    std::string shown_before = ui().get<std::string>([&] { return tcl().call({status.sync_status, "cget", "-text"}); });
    std::string formed = timed_status(address, *s, 0) + " / " + timed_status(address, *s, 1);
    std::string shown_after = ui().get<std::string>([&] { return tcl().call({status.sync_status, "cget", "-text"}); });
    status_current = shown_before.find("...") == std::string::npos && shown_after == formed;
  } catch (const std::exception& e) {
    // The device stopped answering after naming its type: a failed connection.
    diag::error("connection to " + address + " failed after the type read: " + e.what());
    online = false;
    ui().run([&] { set_device_bar_state(true); });
    update_terminal("Failed to connect to " + address);
    return;
  }

  // The status shown was not the device's current one: run the sequence again, at most
  // three full passes in all.
  if (!status_current && online && !flags.is_ip_being_changed && pass < kMaxConnectionPasses) {
    update_terminal("Successfully connected to " + address);
    connection_pass(kResetAddress, true, pass);
    threaded([this, address, pass] { connection_pass(address, false, pass + 1); }, "set_ip");
    return;
  }
  ui().run([&] {
    show_offline_placeholder(false);
    set_device_bar_state(true);
  });
  update_terminal("Successfully connected to " + address);
}

// Steps 6 to 10 of a pass: adapt the GUI to the type, load the settings, wait a second,
// refresh the PTP status.
void OrvoGui::connection_pass_rest() {
  const auto device_type = type.get();
  ui().run([&] { adapt_to_type(device_type); });
  threaded([this] { update_globals(); }, "update_globals");
  std::this_thread::sleep_for(waits.connection_settle);
  threaded([this] { show_sync_status(); }, "show_sync_status");
}

void OrvoGui::show_sync_status() {
  std::string text = kSyncPlaceholder;
  const auto address = ip.get();
  const auto s = session.get();
  if (online) {
    if (!address || !s) return;
    text = om::get_sync_setting_text(*address, *s, 10) + " / " + om::get_sync_setting_text(*address, *s, 11);
  }
  // A slow device's answer that arrives after the user moved on to another device is not
  // that device's status. Within one connection sequence the answer still counts: the
  // sequence's reset pass names no device, and its next pass names the same device again
  // (with a new session), whose check relies on the earlier pass's refresh having written.
  const std::optional<std::string> reset(kResetAddress);
  ui().run([&] {
    const auto now = ip.get();
    if (address != reset && now != address && now != reset) return;
    tcl().call({status.sync_status, "configure", "-text", text});
  });
}
