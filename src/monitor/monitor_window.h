#pragma once
// The "Monitor - LABEL" windows: one per monitored stream, each with its own receiving
// thread (a StreamMonitor); the window shows its snapshots, and draws its meters on a
// canvas, at 20 Hz. MonitorWindows owns them all.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/window_host.h"
#include "media/stream_monitor.h"
#include "media/stream_recorder.h"
#include "monitor/audio_listener.h"

class MonitorWindows {
 public:
  struct Window {
    std::string key;   // the stream: its groups and ports
    std::string path;  // the toplevel's path
    std::string label;
    std::unique_ptr<media::StreamMonitor> monitor;
    std::string start_error;                   // why receiving could not start
    std::map<std::string, std::string> shown;  // text last given to each label
    std::uint64_t shown_generation = 0;
    unsigned ticks = 0;  // refreshes so far: the figures are written every 4th (5 Hz)
    int channels = 0;
    // The meters' layout, fitted to the screen when the window is made.
    int pitch = 0;         // pixels from one meter to the next
    int meter_height = 0;  // pixels from 0 dBFS to the floor
    // Record...: the recorder while it runs (fed by the monitor's thread through its tap).
    std::shared_ptr<media::StreamRecorder> recorder;
    std::shared_ptr<media::PacketTap> record_tap;
    std::chrono::steady_clock::time_point record_started;
    // Listen: the player while it plays, and the channels chosen ("1", "1+2", ...).
    std::shared_ptr<AudioListener> listener;
    std::string listen_choice_var;  // the Tcl variable of the choice
    std::string listening;          // the choice being played
  };
  // Room left on the screen around a monitor window: the window manager's title bar and
  // frame, and a panel.
  static constexpr int kScreenMargin = 80;
  static constexpr std::chrono::milliseconds kRefresh{50};

  explicit MonitorWindows(WindowHost& host);
  ~MonitorWindows();
  MonitorWindows(const MonitorWindows&) = delete;
  MonitorWindows& operator=(const MonitorWindows&) = delete;

  // Opens a monitor of a device's sender from its record (JSON text), or raises the one
  // open for that sender. A sender whose record says packet time 0 is received at
  // `device_packet_time_us`, the device's.
  void open_sender(const std::string& device_name, const std::string& device_address, const std::string& sender_uuid,
                   const std::string& record_json, long long device_packet_time_us = 0);
  // Opens a monitor of the stream an SDP describes (`label` names the window), or raises
  // the one open for the same groups and ports.
  void open_sdp(const std::string& label, const std::string& sdp);
  void open(const std::string& key, media::StreamSource source, const std::string& origin);
  void close(const std::string& key);  // ends its thread, leaves its groups, closes it
  void refresh_all();                  // every 50 ms while monitors exist
  // Record... and its Stop; Listen and its Stop. The window's buttons call these.
  void start_recording(const std::string& key, const std::string& file);
  void stop_recording(Window& w, const std::string& why = {});
  void toggle_listening(const std::string& key);
  // Listen's line while it plays: the channels, the delay, and how often the output ran
  // dry (when it did).
  static std::string listening_text(const std::string& choice, double delay_ms, std::uint64_t underruns);
  // The recording's line: elapsed time, size, packets lost on both paths.
  static std::string recording_text(const media::RecorderFigures& f, double elapsed_s, int sample_rate);

  // Listen's menu of channels: one list when the stream has kListenBlock channels or
  // fewer; otherwise one titled submenu per block of kListenBlock channels ("Channels
  // 17-32"), each with its channels and then its pairs.
  struct ListenBlock {
    std::string title;
    std::vector<std::string> choices;
  };
  static constexpr int kListenBlock = 16;
  static std::vector<ListenBlock> listen_menu(int channels);

  // The open monitors, by stream key.
  const std::map<std::string, std::unique_ptr<Window>>& windows() const { return open_; }

 private:
  void refresh(Window& w);
  void draw_meters(Window& w, const media::MonitorSnapshot& s);
  // The meters' scale and their channel bars, once their pitch and height are known.
  void make_meters(Window& w);
  void make_record_listen(Window& w);
  void refresh_recording(Window& w);
  void refresh_listening(Window& w);
  tk::Interp& tcl() { return host_.tcl(); }

  WindowHost& host_;
  std::map<std::string, std::unique_ptr<Window>> open_;  // by key
  int next_id_ = 0;
  bool refreshing_ = false;  // the 20 Hz timer runs
  // The timer outlives no window set: it holds this weakly.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};
