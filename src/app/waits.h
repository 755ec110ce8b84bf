#pragma once
// The fixed pauses of the tool. The product always uses these defaults; tests shorten
// them through the constructor of the main window, which users cannot reach.
#include <chrono>

struct Waits {
  std::chrono::milliseconds device_marking{200};
  std::chrono::milliseconds tab_marking{200};
  std::chrono::milliseconds field_watcher{500};
  std::chrono::milliseconds protocol_watcher{500};
  // The pause of a connection pass between starting the settings load and the status refresh.
  std::chrono::milliseconds connection_settle{1000};
  // How long the device actions wait after the reboot command was sent.
  std::chrono::milliseconds reboot_wait{30000};
  // How often the "Announced Streams" window looks for changes of its list.
  std::chrono::milliseconds announced_streams{500};
  // How often the Network window reads every listed device, and how often it looks for
  // new readings to show.
  std::chrono::milliseconds network_round{5000};
  std::chrono::milliseconds network_poll{200};
};
