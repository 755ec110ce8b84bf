#pragma once
// "Find Devices..." of the Network window: asks every address of a range (or every device
// that announces streams) for its hardware record, lists the Morvek devices that answered,
// and adds the chosen ones to the device list.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/sap_listener.h"
#include "app/window_host.h"
#include "client/network.h"

class FindDevicesDialog {
 public:
  struct View {
    std::string window = ".find_devices";
    std::string range_field = ".find_devices.range_field";
    std::string scan_button = ".find_devices.scan_button";
    std::string announcing_button = ".find_devices.announcing_button";
    std::string stop_button = ".find_devices.stop_button";
    std::string progress = ".find_devices.progress";
    std::string progress_label = ".find_devices.progress_label";
    std::string results_tree = ".find_devices.results";
    std::string add_button = ".find_devices.add_button";
    std::string status_label = ".find_devices.status";
    std::vector<network::FoundDevice> found;
  };

  FindDevicesDialog(WindowHost& host, std::function<orvo_module::SapListener*()> announcements);
  ~FindDevicesDialog();
  FindDevicesDialog(const FindDevicesDialog&) = delete;
  FindDevicesDialog& operator=(const FindDevicesDialog&) = delete;

  void open();
  void start_scan(bool announcing);
  void stop_scan();
  void tick();
  void add_found();
  void close();  // stops the scan and joins its thread

  const View& view() const { return view_; }

 private:
  struct Scan;
  tk::Interp& tcl() { return host_.tcl(); }
  // The SAP listener while it runs, else null.
  orvo_module::SapListener* listening();
  void schedule_tick(const std::shared_ptr<Scan>& scan);

  WindowHost& host_;
  std::function<orvo_module::SapListener*()> announcements_;
  View view_;
  std::shared_ptr<Scan> scan_;  // the running or last scan
};
