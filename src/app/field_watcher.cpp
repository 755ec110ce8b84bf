// The busy flags and the field watcher, which enables the page buttons whose action can
// run and the widgets that the device type allows.
#include <initializer_list>

#include "app/action_support.h"
#include "app/orvo_gui.h"

void OrvoGui::set_all_flags() {
  flags.is_src_being_created = false;
  flags.is_src_being_queried = false;
  flags.is_dest_being_created = false;
  flags.is_str_being_updated = false;
  flags.is_str_being_removed = false;
  flags.is_str_being_viewed = false;
  flags.are_sources_being_viewed = false;
  flags.are_dests_being_viewed = false;
  flags.is_global_being_set = false;
  flags.is_running_levels_being_set = false;
  flags.is_sync_being_set = false;
  flags.is_interfaces_being_set = false;
  flags.is_hw_being_viewed = false;
  flags.is_sync_being_viewed = false;
  flags.is_log_being_viewed = false;
  flags.is_fw_being_viewed = false;
  // are_ports_being_viewed and is_ip_being_changed keep their values.
}

void OrvoGui::check_fields() {
  ui().every(waits.field_watcher, [this] { field_watcher_cycle(); });
}

namespace {

struct Watch {
  OrvoGui& g;

  std::string call(const tk::Words& words) { return g.tcl().call(words); }

  // Sets a widget's state, touching it only when it changes (no needless redraws).
  void enable(const std::string& path, bool enabled) {
    const char* wanted = enabled ? "normal" : "disabled";
    if (call({path, "cget", "-state"}) != wanted) call({path, "configure", "-state", wanted});
  }
  bool is_placed(const std::string& path) { return call({"winfo", "manager", path}) == "grid"; }
  // True when one of `fields` is required and empty. A field is required while it is
  // placed (its panel too, when it has one) and not disabled; blanks count as text.
  bool required_empty(std::initializer_list<std::string> fields, const std::string& panel = {}) {
    if (!panel.empty() && !is_placed(panel)) return false;
    bool empty = false;
    for (const auto& f : fields) {
      if (!is_placed(f) || call({f, "cget", "-state"}) != "normal") continue;
      if (call({f, "get"}).empty()) empty = true;
    }
    if (empty) g.fields_empty = true;
    return empty;
  }
};

}  // namespace

void OrvoGui::field_watcher_cycle() {
  const PageWidgets& p = pages;
  Watch w{*this};
  fields_empty = false;
  const std::string tab = active_tab.get();
  const std::optional<std::string> device_type = type.get();
  const bool on = online;

  // The rules of the page shown.
  if (tab == "Add Senders") {
    bool empty = w.required_empty({p.src_label_field, p.src_startport_field, p.src_width_field, p.src_dscp_field,
                                   p.src_ttl_field, p.src_ptype_field, p.src_multicast_pri_field,
                                   p.src_multicast_sec_field, p.src_udp_pri_field, p.src_udp_sec_field});
    w.enable(p.create_source_button, !empty && !flags.is_src_being_created && on);
  } else if (tab == "Add Receivers") {
    // The sending device's address field is never required.
    bool empty = w.required_empty(
        {p.dst_label_field, p.dst_startport_field, p.dst_width_field, p.dst_linkoffset_field});
    bool selected = !tcl().call({p.advertised_sources_list, "curselection"}).empty();
    bool needs_selection = tcl().get_var(p.protocol) == "morvek_hca";
    w.enable(p.create_dest_button,
             !empty && !flags.is_dest_being_created && on && (!needs_selection || selected));
    w.enable(p.advertised_sources_button, selected);
  } else if (tab == "Sessions") {
    // The stream buttons follow the sender creation, not the stream actions' own flags.
    bool no_uuid = tcl().call({p.remove_uuid_field, "get"}).empty();
    bool no_value = tcl().call({p.update_field, "get"}).empty();
    bool stream_ok = !no_uuid && !flags.is_src_being_created && on;
    w.enable(p.remove_stream_button, stream_ok);
    w.enable(p.query_stream_button, stream_ok);
    w.enable(p.get_sdp_button, stream_ok && sender_receiver.get() == "sender");
    w.enable(p.monitor_stream_button, stream_ok && sender_receiver.get() == "sender");
    w.enable(p.update_stream_button, stream_ok && !no_value);
    bool senders_ok = on && device_type != "Voxa Panel";
    w.enable(p.view_senders_button, senders_ok);
    w.enable(p.remove_all_sources_button, senders_ok);
    w.enable(p.view_receivers_button, on);
    w.enable(p.remove_all_destinations_button, on);
  } else if (tab == "Interfaces") {
    bool empty = false;
    for (int n : PageWidgets::nic_numbers) {
      NicFields f = p.nic(n);
      if (w.required_empty({f.ip_field, f.mask_field, f.gw_field})) empty = true;
    }
    // With no device type the page is empty, and there is nothing to update.
    w.enable(p.update_nics_button, !empty && !flags.is_interfaces_being_set && on && device_type.has_value());
  } else if (tab == "Settings") {
    bool empty = w.required_empty({p.domain_field, p.priority1_field, p.priority2_field,
                                   p.pri_announce_timeout_field, p.sec_announce_timeout_field},
                                  p.sync_frame);
    bool syncing = flags.is_sync_being_set;
    w.enable(p.apply_config_button, !empty && !syncing && on);
    for (const auto& b : {p.view_hardware_info_button, p.view_sync_info_button, p.view_ports_button,
                          p.view_hca_log, p.view_fw_ver, p.reboot_button, p.change_global_button,
                          p.change_running_levels_button}) {
      w.enable(b, on && !syncing);
    }
  }

  // The rules of the device type, whatever the page; they decide over the page rules.
  const bool fixed_ports = is_one_of(device_type, {"Tolva-X Core", "Zephon Core", "Selka2 IP Gateway"});
  w.enable(p.src_startport_field, !fixed_ports);
  w.enable(p.dst_startport_field, !fixed_ports);
  const bool nic_choice = is_one_of(device_type, {"Zephon Core", "Plexo I/O"});
  w.enable(p.src_nic_dropdown, nic_choice);
  w.enable(p.src_select_ptime_dropdown, nic_choice);
  w.enable(p.dst_nic_dropdown, nic_choice);
  const bool panel = device_type == "Voxa Panel";
  w.enable(p.select_ptime_dropdown, !nic_choice && !panel);
  // The packet-time "Update" follows the connection alone, also while a reboot is awaited.
  w.enable(p.change_global_button, !nic_choice && on);
  for (const auto& widget : {p.remove_sender_radio, p.sec_sync_int_dropdown, p.sec_announce_int_dropdown,
                             p.sec_announce_timeout_field}) {
    w.enable(widget, !panel);
  }
}
