#pragma once
// One flag per kind of action, set while the action works. The field watcher reads them.
#include <atomic>

struct BusyFlags {
  std::atomic<bool> is_src_being_created{false};
  std::atomic<bool> is_src_being_queried{false};
  std::atomic<bool> is_dest_being_created{false};
  std::atomic<bool> is_str_being_updated{false};
  std::atomic<bool> is_str_being_removed{false};
  std::atomic<bool> is_str_being_viewed{false};
  std::atomic<bool> are_sources_being_viewed{false};
  std::atomic<bool> are_dests_being_viewed{false};
  std::atomic<bool> is_global_being_set{false};
  std::atomic<bool> is_running_levels_being_set{false};
  std::atomic<bool> is_sync_being_set{false};
  std::atomic<bool> is_interfaces_being_set{false};
  std::atomic<bool> is_hw_being_viewed{false};
  std::atomic<bool> is_sync_being_viewed{false};
  std::atomic<bool> is_log_being_viewed{false};
  std::atomic<bool> is_fw_being_viewed{false};
  // Not cleared by set_all_flags:
  std::atomic<bool> are_ports_being_viewed{false};
  std::atomic<bool> is_ip_being_changed{false};
};
