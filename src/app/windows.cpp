// The windows beyond the main one: the main window makes them, holds them, and forwards
// to them the few of its own operations that open them or that they follow. The one file
// of src/app that knows them.
#include <algorithm>

#include "announced/announced_streams_window.h"
#include "api/sdp_text.h"
#include "app/orvo_gui.h"
#include "monitor/monitor_window.h"
#include "network/network_window.h"

void OrvoGui::make_windows() {
  monitor_windows_.reset(new MonitorWindows(*this));
  announced_streams_window_.reset(new AnnouncedStreamsWindow(*this, waits.announced_streams));
  network_window_.reset(new NetworkWindow(*this, waits, [this] { return announced_streams_window_->listener(); }));
  runner_ = std::make_unique<BackgroundRunner>(*ui_);
}

void OrvoGui::WindowDeleter::operator()(NetworkWindow* w) const { delete w; }
void OrvoGui::WindowDeleter::operator()(MonitorWindows* w) const { delete w; }
void OrvoGui::WindowDeleter::operator()(AnnouncedStreamsWindow* w) const { delete w; }

OrvoGui::~OrvoGui() = default;

void OrvoGui::build_network_button() { network_window_->build_button(status_frame); }

void OrvoGui::network_list_changed() { network_window_->list_changed(); }

void OrvoGui::browse_announced_streams() { announced_streams_window_->open(); }

void OrvoGui::listen_for_announced_streams() { announced_streams_window_->listen(); }

void OrvoGui::end_windows() { announced_streams_window_->stop_listening(); }

void OrvoGui::open_sender_monitor(const std::string& device_name, const std::string& device_address,
                                  const std::string& sender_uuid, const std::string& record_json,
                                  long long device_packet_time_us) {
  monitor_windows_->open_sender(device_name, device_address, sender_uuid, record_json, device_packet_time_us);
}

void OrvoGui::open_sdp_monitor(const std::string& label, const std::string& sdp) {
  monitor_windows_->open_sdp(label, sdp);
}

// The field shows the SDP's line ends as line breaks; creating the receiver reads it back
// with CRLF line ends.
void OrvoGui::use_source_sdp(const std::string& sdp) {
  const std::string& box = pages.dst_sdp_field;
  tcl().call({box, "delete", "1.0", "end"});
  tcl().call({box, "insert", "1.0", orvo_module::sdp_display_text(sdp)});
}

void OrvoGui::add_devices(const std::vector<DeviceEntry>& entries) {
  if (entries.empty()) return;
  device_list.insert(device_list.end(), entries.begin(), entries.end());
  update_device_buttons();
  update_config();
}

WindowHost::Choice OrvoGui::make_current(const DeviceEntry& entry) {
  // While a connection runs the device bar is disabled, and so is this.
  if (!bar_enabled_) return Choice::connection_running;
  if (std::find(device_list.begin(), device_list.end(), entry) == device_list.end()) return Choice::not_listed;
  update_device_buttons();
  threaded([this, address = entry.address] { set_ip(address); }, "set_ip");
  return Choice::connecting;
}
