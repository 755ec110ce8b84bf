#pragma once
// What a window beyond the main one (Network, Find Devices, the monitors, Announced
// Streams) may ask of the main window. The main window implements it; a window knows the
// main window through this and nothing else. Everything here is called on the UI thread,
// except where it says otherwise.
#include <string>
#include <vector>

#include "app/theme.h"
#include "client/device_list.h"

class BackgroundRunner;
namespace tk {
class Interp;
class UiThread;
}  // namespace tk

class WindowHost {
 public:
  virtual ~WindowHost() = default;

  virtual tk::Interp& tcl() = 0;
  virtual tk::UiThread& ui() = 0;
  virtual const Theme& theme() const = 0;
  // The background runner for work that must not hold the UI thread (any thread).
  virtual BackgroundRunner& runner() = 0;

  // The device list as the device bar shows it.
  virtual const DeviceList& devices() const = 0;
  // Appends entries to the device list as the add-device dialog does: the device bar is
  // rebuilt and the whole list saved.
  virtual void add_devices(const std::vector<DeviceEntry>& entries) = 0;

  // Makes a listed device the current one, as its button in the device bar does: the bar
  // marks it and the connection sequence runs on a task. Nothing happens while a
  // connection runs (the bar is disabled then) or when the entry is not listed.
  enum class Choice { connecting, connection_running, not_listed };
  virtual Choice make_current(const DeviceEntry& entry) = 0;

  // Replaces the terminal pane's content (any thread); the pane doubles as the place
  // where a window reports what went wrong.
  virtual void update_terminal(const std::string& text) = 0;
  // Asks an OK/Cancel question; true for OK.
  virtual bool ask_ok_cancel(const std::string& title, const std::string& message) = 0;

  // Opens a monitor of a device's sender from its record (JSON text), or raises the one
  // open for that stream. `device_packet_time_us`: the device's packet time (its hardware
  // record's), for a sender whose record says 0; 0 when not known.
  virtual void open_sender_monitor(const std::string& device_name, const std::string& device_address,
                                   const std::string& sender_uuid, const std::string& record_json,
                                   long long device_packet_time_us = 0) = 0;
  // Opens a monitor of the stream an SDP describes (`label` names the window), or raises
  // the one open for the same groups and ports.
  virtual void open_sdp_monitor(const std::string& label, const std::string& sdp) = 0;

  // Puts an SDP into the "Source SDP" field of "Add Receivers".
  virtual void use_source_sdp(const std::string& sdp) = 0;
};
