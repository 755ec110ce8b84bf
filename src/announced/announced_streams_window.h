#pragma once
// The "Announced Streams" window of "Add Receivers": the streams that devices announce on
// the network (SAP), listed live from the SAP listener the window owns, which listens from
// the tool's start and keeps what it heard while the window is closed; "Use Stream" fills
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

  // Starts the SAP listener unless it runs: the tool does at its start, so that the window
  // opens with what was heard before; open() again after it could not start. True when it
  // listens. The listener runs on, the window open or not, until stop_listening().
  bool listen();
  // Stops the listener and joins its thread (the tool's exit).
  void stop_listening();
  // The window's status line: where it listens and since when (local time), or why it
  // does not.
  std::string status_text() const;

  // "Browse...": opens the window with what the listener has heard (starting the listener
  // if it does not run), or raises the open one.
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
  // The listener, made by the first listen() or open(); null before. Other windows read
  // its sessions.
  orvo_module::SapListener* listener() { return listener_.get(); }

 private:
  tk::Interp& tcl() { return host_.tcl(); }

  WindowHost& host_;
  const std::chrono::milliseconds refresh_period_;
  Widgets widgets_;
  std::unique_ptr<orvo_module::SapListener> listener_;
  // When the listener last started listening, and why it last could not.
  std::optional<std::chrono::system_clock::time_point> listening_since_;
  std::string listen_problem_;
  std::string shown_status_;
  std::vector<orvo_module::AnnouncedStream> shown_;
  std::optional<std::uint64_t> shown_generation_;
  bool refreshing_ = false;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // held weakly by the timer
};
