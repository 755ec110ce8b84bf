// The "Settings" tab's three updates: packet time, running levels and PTP settings.
#include <stdexcept>

#include "api/orvo_module.h"
#include "app/action_support.h"
#include "app/orvo_gui.h"
#include "settings/settings_values.h"

namespace {

// The interval key of a dropdown's label; a label the map lacks ends the update.
std::string key_of(const IntervalMap& map, const std::string& label, const char* what) {
  // interval_key gives no key for a label absent from the map; the throw then ends the caller's
  // update before anything reaches the device.
  std::optional<std::string> key = interval_key(map, label);
  if (!key) throw std::invalid_argument(std::string(what) + " \"" + label + "\" is not an interval label");
  return *key;
}

}  // namespace

// Sends the form's packet time as the "hardware" global, then refills the link offset field with
// default_link_offset of that packet time.
void OrvoGui::update_hw_info() {
  set_all_flags();
  flags.is_global_being_set = true;
  set_button(*this, pages.change_global_button, false);
  update_terminal("Changing global settings, please wait...\n\n");
  CurrentDevice d = current_device(*this);
  std::string packet_time = ui().get<std::string>([this] { return tcl().get_var(pages.ptime); });
  orvo_module::update_global(d.ip, d.session, "hardware", {orvo_module::Value(packet_time)});
  update_terminal("Global update sent. Click 'Hardware Info' to check settings have been applied");
  ui().run([&] {
    // The link offset is recomputed from the packet time variable as it stands now, so a change of
    // packet time also changes the default offset shown.
    tcl().call({pages.dst_linkoffset_field, "delete", "0", "end"});
    tcl().call({pages.dst_linkoffset_field, "insert", "0", default_link_offset(tcl().get_var(pages.ptime))});
  });
  flags.is_global_being_set = false;
  set_button(*this, pages.change_global_button, true);
}

void OrvoGui::update_running_levels() {
  set_all_flags();
  flags.is_running_levels_being_set = true;
  set_button(*this, pages.change_running_levels_button, false);
  update_terminal("Changing running levels, please wait...\n\n");
  CurrentDevice d = current_device(*this);
  auto labels = ui().get<std::vector<std::string>>([this] {
    return std::vector<std::string>{tcl().get_var(pages.operatinglevel), tcl().get_var(pages.headroom),
                                    tcl().get_var(pages.impedance)};
  });
  std::vector<orvo_module::Value> values;
  // level_tenths turns each label into the value sent; the order operating level, headroom,
  // impedance is the order update_global receives.
  for (const std::string& label : labels) values.emplace_back(level_tenths(label));
  orvo_module::update_global(d.ip, d.session, "running_levels", std::move(values));
  flags.is_running_levels_being_set = false;
  update_terminal("Global update sent. Click 'Hardware Info' to check settings have been applied");
  set_button(*this, pages.change_running_levels_button, true);
}

void OrvoGui::update_sync_domain_priority() {
  set_all_flags();
  update_terminal("Changing PTP settings, please wait...\n\n");
  flags.is_sync_being_set = true;
  set_button(*this, pages.apply_config_button, false);
  CurrentDevice d = current_device(*this);
  // A Voxa Panel sends only the primary interface's three values, and vp is also passed to
  // update_global.
  const bool vp = type.get() == std::optional<std::string>("Voxa Panel");
  // Texts in the order of the PTP values: domain, priorities, then per interface the sync
  // interval, announce interval and announce timeout (eth2 left out for a Voxa Panel).
  struct Read {
    std::string domain, pri1, pri2, slave_only;
    std::vector<std::string> eth;
  };
  // All texts are read in one UI-thread call, so they come from the form as it was at one moment.
  Read r = ui().get<Read>([&] {
    Read out;
    auto field = [this](const std::string& path) { return tcl().call({path, "get"}); };
    out.domain = field(pages.domain_field);
    out.pri1 = field(pages.priority1_field);
    out.pri2 = field(pages.priority2_field);
    out.slave_only = tcl().get_var(pages.slave_only);
    out.eth = {tcl().get_var(pages.pri_sync_int), tcl().get_var(pages.pri_announce_int),
               field(pages.pri_announce_timeout_field)};
    if (!vp) {
      for (const std::string& s : {tcl().get_var(pages.sec_sync_int), tcl().get_var(pages.sec_announce_int),
                                   field(pages.sec_announce_timeout_field)}) {
        out.eth.push_back(s);
      }
    }
    return out;
  });
  // Only the text "1" counts as slave only; any other value of the variable sends false.
  std::vector<orvo_module::Value> values = {r.domain, r.pri1, r.pri2, r.slave_only == "1"};
  // eth holds whole triples, 3 texts or 6, so i + 1 and i + 2 stay in range: a non-Voxa device
  // sends 4 + 6 = 10 values, a Voxa Panel 4 + 3 = 7.
  for (std::size_t i = 0; i < r.eth.size(); i += 3) {
    // A label missing from sync_values or announce_values throws here, before update_global, so
    // nothing is sent.
    values.emplace_back(key_of(sync_values, r.eth[i], "sync interval"));
    values.emplace_back(key_of(announce_values, r.eth[i + 1], "announce interval"));
    values.emplace_back(r.eth[i + 2]);
  }
  orvo_module::update_global(d.ip, d.session, "sync", std::move(values), vp);
  update_terminal("PTP update sent. Click 'PTP Info' to check settings have been applied");
  flags.is_sync_being_set = false;
  set_button(*this, pages.apply_config_button, true);
}
