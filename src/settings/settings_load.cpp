// Loading the connected device's settings into the Settings and Interfaces forms.
#include <algorithm>
#include <functional>

#include "api/orvo_module.h"
#include "app/orvo_gui.h"
#include "client/settings_values.h"

namespace om = orvo_module;

namespace {

// Puts `text` into an entry whatever its state, and leaves the state as it was: Tk ignores
// edits of a disabled or read-only entry, which would leave another device's value in it.
// An entry that already holds the text is left alone, so nothing the user looks at flickers.
void set_entry_text(tk::Interp& tcl, const std::string& entry, const std::string& text) {
  if (tcl.call({entry, "get"}) == text) return;
  const std::string state = tcl.call({entry, "cget", "-state"});
  const bool locked = state != "normal";
  if (locked) tcl.call({entry, "configure", "-state", "normal"});
  try {
    tcl.call({entry, "delete", "0", "end"});
    tcl.call({entry, "insert", "0", text});
  } catch (...) {
    if (locked) tcl.call({entry, "configure", "-state", state});
    throw;
  }
  if (locked) tcl.call({entry, "configure", "-state", state});
}

}  // namespace

void OrvoGui::update_globals() {
  const auto address = ip.get();
  const auto device_session = session.get();
  const auto device_type = type.get();
  if (!address || !device_session) return;
  // The reset pass of the connection sequence names no device: on this system the
  // address 0.0.0.0 reaches the machine itself, whose services must not fill the forms.
  if (*address == kResetAddress) return;
  const PageWidgets& p = pages;

  // Every step runs only when those before it succeeded; a failure ends the load silently.
  const std::vector<om::Value> ptp = om::get_sync_settings(*address, *device_session);
  const std::vector<om::Value> hw = om::get_hardware_settings(*address, *device_session);

  auto set_field = [this](const std::string& field, const std::string& text) { set_entry_text(tcl(), field, text); };
  // A slow device's load may still be running when the user has moved on to another
  // device: its values must not land in that device's forms. Each write checks, on the UI
  // thread, that this load's connection is still the current one (a new connection always
  // brings a new session); the first write that finds it is not ends the load.
  bool current = true;
  auto write = [&](const std::function<void()>& change) {
    ui().run([&] {
      current = current && still_current(address, device_session);
      if (current) change();
    });
    return current;
  };

  if (!write([&] { tcl().set_var(p.slave_only, om::is_truthy(ptp.at(9)) ? "1" : "0"); })) return;

  if (!write([&] {
    set_field(p.domain_field, om::value_text(ptp.at(4)));
    set_field(p.priority1_field, om::value_text(ptp.at(5)));
    set_field(p.priority2_field, om::value_text(ptp.at(6)));
    set_field(p.pri_announce_timeout_field, om::value_text(ptp.at(2)));
    set_field(p.sec_announce_timeout_field, om::value_text(ptp.at(3)));
  })) return;

  // All four interval dropdowns go through the sync labels, the announce ones included.
  const std::pair<std::string, int> intervals[] = {
      {p.pri_sync_int, 7}, {p.sec_sync_int, 8}, {p.pri_announce_int, 0}, {p.sec_announce_int, 1}};
  std::vector<std::optional<std::string>> labels;
  for (const auto& [variable, index] : intervals) {
    labels.push_back(interval_label(sync_values, om::value_text(ptp.at(index))));
  }
  bool all_found = std::all_of(labels.begin(), labels.end(), [](const auto& l) { return l.has_value(); });
  if (!write([&] {
    for (size_t i = 0; i < labels.size(); ++i) {
      tcl().set_var(intervals[i].first, all_found ? *labels[i] : "0");
    }
  })) return;

  if (!write([&] { tcl().set_var(p.ptime, om::value_text(hw.at(0))); })) return;
  std::string operating = level_label(hw.at(2), " dBu");
  if (!write([&] { tcl().set_var(p.operatinglevel, operating); })) return;
  std::string headroom = level_label(hw.at(3), " dB");
  if (!write([&] { tcl().set_var(p.headroom, headroom); })) return;
  std::string impedance = level_label(hw.at(4), " dBu");
  if (!write([&] { tcl().set_var(p.impedance, impedance); })) return;

  if (!write([&] { set_field(p.dst_linkoffset_field, ""); })) return;

  if (device_type == "Zephon Core") {
    write([&] { set_field(p.dst_linkoffset_field, "2000"); });
    return;
  }
  const std::vector<om::Value> addresses = om::get_hardware_addresses(*address, *device_session);
  for (const auto& [position, nic] : interface_fill(device_type)) {
    NicFields f = p.nic(nic);
    const std::string* fields[] = {&f.ip_field, &f.mask_field, &f.gw_field};
    for (int k = 0; k < 3; ++k) {
      std::string text = om::value_text(addresses.at(static_cast<size_t>(position + k)));
      if (!write([&] { set_field(*fields[k], text); })) return;
    }
  }
  write([&] { set_field(p.dst_linkoffset_field, default_link_offset(tcl().get_var(p.ptime))); });
}
