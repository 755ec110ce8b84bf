#pragma once
// Reading and writing a device's global settings (packet time, running levels, PTP) and
// interface addresses, for `orvo set` and for presets.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/device_requests.h"

namespace device_ops {

// The writable global settings in the device's own units.
struct GlobalSettings {
  std::string packet_time;                 // "125", "250", "1000"
  std::string levels[3];                   // operating level, mic headroom, impedance switch (tenths of a dB)
  std::string domain, pri1, pri2;
  bool slave_only = false;
  std::string sync_interval[2], announce_interval[2], announce_timeout[2];  // per PTP interface
};
GlobalSettings read_global_settings(const Device& d, om::HttpSession& s, int port);

// One interface's address triple.
struct InterfaceAddresses {
  std::string address, netmask, gateway;
  bool operator==(const InterfaceAddresses&) const = default;
};
// The addresses of the interfaces that the type writes (interface_layout), by NIC number.
std::map<int, InterfaceAddresses> read_interfaces(const Device& d, om::HttpSession& s,
                                                  const std::optional<std::string>& type, int port);

// Whether the type lets the global packet time be written ("Zephon Core" and "Plexo I/O"
// set it per sender; the "Voxa Panel" does not offer it).
bool packet_time_writable(const std::optional<std::string>& type);

// The outcome of a group of writes: the ones the device refused (any status but 2xx),
// each as "PATH = BODY (status N)".
struct WriteOutcome {
  std::vector<std::string> refused;
};
// Sends the writes of a global-settings category in order, as the window's update does,
// and notes the ones the device refuses. A transport failure ends it (thrown).
WriteOutcome write_global(const Device& d, om::HttpSession& s, const std::string& category,
                          const std::vector<Value>& values, bool vp, int port);
std::vector<Value> sync_values_of(const GlobalSettings& g, bool vp);

// Writes the interfaces of the type's layout with set_nics (the pause before every
// write, the Plexo I/O held-back write) and notes the writes the device refuses.
// `values` must hold every NIC of the layout. A transport failure ends it (thrown).
WriteOutcome write_interfaces(const Device& d, om::HttpSession& s, const std::optional<std::string>& type,
                      const std::map<int, InterfaceAddresses>& values, int port);

}  // namespace device_ops
