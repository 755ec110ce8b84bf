#pragma once
// The "Announced Streams" window of "Add Receivers": the streams that devices announce on
// the network (SAP), listed live from the SAP listener the window owns; "Use Stream" fills
// "Source SDP" with the chosen stream's SDP, "Monitor" opens a monitor of it.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/sap_listener.h"
#include "app/window_host.h"

class AnnouncedStreamsWindow {
 public:
  struct Widgets {
    std::string window = ".announced_streams";
    std::string tree = ".announced_streams.tree";
    std::string scroll = ".announced_streams.scroll";
    std::string status_label = ".announced_streams.status";
    std::string use_button = ".announced_streams.use_button";
    std::string monitor_button = ".announced_streams.monitor_button";
  };

  // `refresh` is how often the open window looks for changes of its list.
  AnnouncedStreamsWindow(WindowHost& host, std::chrono::milliseconds refresh);
  ~AnnouncedStreamsWindow();
  AnnouncedStreamsWindow(const AnnouncedStreamsWindow&) = delete;
  AnnouncedStreamsWindow& operator=(const AnnouncedStreamsWindow&) = delete;

  // "Browse...": opens the window, starting the SAP listener the first time (and again
  // after it could not start), or raises the open one.
  void open();
  void refresh();
  // "Use Stream": the chosen stream's SDP into "Source SDP"; the window closes.
  void choose();
  // "Monitor": a monitor of the chosen stream.
  void monitor();
  // The stream selected in the list, or none.
  const orvo_module::AnnouncedStream* selected();

  const Widgets& widgets() const { return widgets_; }
  // The rows, in order ("r0", "r1", ...).
  const std::vector<orvo_module::AnnouncedStream>& shown() const { return shown_; }

  // Where the SAP listener listens; unset: as the environment says (ORVO_SAP_ADDRESS,
  // ORVO_SAP_INTERFACE), else the default group. Tests set it.
  std::optional<orvo_module::SapEndpoint> sap_endpoint;
  // The listener, made by the first open(); null before. Other windows read its sessions.
  orvo_module::SapListener* listener() { return listener_.get(); }

 private:
  tk::Interp& tcl() { return host_.tcl(); }

  WindowHost& host_;
  const std::chrono::milliseconds refresh_period_;
  Widgets widgets_;
  std::unique_ptr<orvo_module::SapListener> listener_;
  std::vector<orvo_module::AnnouncedStream> shown_;
  std::optional<std::uint64_t> shown_generation_;
  bool refreshing_ = false;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // held weakly by the timer
};
