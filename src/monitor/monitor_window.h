#pragma once
// The "Monitor - LABEL" windows: one per monitored stream, each with its own receiving
// thread (a StreamMonitor); the window shows its snapshots, and draws its meters on a
// canvas, at 20 Hz.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/orvo_gui.h"
#include "media/stream_monitor.h"

struct OrvoGui::MonitorWindows {
  struct Window {
    std::string key;   // the stream: its groups and ports
    std::string path;  // the toplevel's path
    std::string label;
    std::unique_ptr<media::StreamMonitor> monitor;
    std::string start_error;               // why receiving could not start
    std::map<std::string, std::string> shown;  // text last given to each label
    std::uint64_t shown_generation = 0;
    unsigned ticks = 0;  // refreshes so far: the figures are written every 4th (5 Hz)
    int channels = 0;
  };
  std::map<std::string, std::unique_ptr<Window>> open;  // by key
  int next_id = 0;
  bool refreshing = false;  // the 20 Hz timer runs

  static constexpr std::chrono::milliseconds kRefresh{50};
};
