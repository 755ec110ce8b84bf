// The "Monitor - LABEL" windows. Everything here runs on the UI thread: the receiving
// is the StreamMonitor's own thread, which the window only reads snapshots of.
#include "monitor/monitor_window.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "app/tk/interp.h"
#include "app/tk/ui_thread.h"
#include "client/monitor_text.h"
#include "media/stream_format.h"

namespace {

// The figure rows of the per-path table: widget suffix and caption.
constexpr std::pair<const char*, const char*> kRows[] = {
    {"group", "Group:port"},       {"source", "Source"},           {"rate", "Packets/s"},
    {"received", "Received"},      {"lost", "Lost"},               {"order", "Out of order"},
    {"dups", "Duplicates"},        {"malformed", "Malformed"},     {"jitter", "Jitter (µs)"},
    {"ssrc", "SSRC"},              {"ssrc_changes", "SSRC changes"}, {"pt", "Payload type"},
    {"ptime", "Packet time (µs)"}, {"since", "Since last packet"}};

// Top of the meters in canvas pixels: 0 dBFS is drawn at this y, and the fullscale marks and the
// FS text sit just above it.
constexpr int kMeterTop = 22;
// The bounds of a meter's height. In open, the height is clamped to these after the rest of the
// window has taken its share of the screen.
constexpr int kMeterHeightMost = 200;
constexpr int kMeterHeightLeast = 70;
constexpr int kMeterLeft = 44;
constexpr int kMeterRight = 20;
// The bounds of a channel's width on the canvas. Channels share the screen width, so many channels
// get narrow meters, down to kPitchLeast.
constexpr int kPitchMost = 44;
constexpr int kPitchLeast = 10;
// Under the meters: the channel numbers and the levels, each on two rows where the meters
// are too narrow for a figure each (odd and even channels take turns).
constexpr int kBelowMeters = 40;
// Height under the meters when they are narrower than kNarrowPitch. This leaves room for the two
// staggered rows of numbers and levels that make_meters draws.
constexpr int kBelowNarrowMeters = 64;
constexpr int kNarrowPitch = 24;
constexpr int kContentLeast = 660;  // the narrowest the window's content is
constexpr int kFigureChars = 22;     // the fixed width of a figure cell
constexpr int kWarningLines = 4;
// The bottom of the scale. Levels at or below it draw as empty meters, and y_of clamps everything
// to [kFloorDb, 0].
constexpr double kFloorDb = -60;

using monitor_text::fixed;

// Canvas height needed below the meters for a given pitch. For example, a pitch of 17 gives 64 and
// a pitch of 44 gives 40.
int below_meters(int pitch) { return pitch < kNarrowPitch ? kBelowNarrowMeters : kBelowMeters; }

// Maps a level in dBFS to a canvas y, with 0 dB at kMeterTop and kFloorDb at the meter's bottom.
// For example, -6 dB with a height of 200 gives 22 + (6/60)·200 = 42, and -90 dB is clamped to
// -60, giving 222.
double y_of(double db, int meter_height) {
  const double clipped = std::clamp(db, kFloorDb, 0.0);
  return kMeterTop + (-clipped / -kFloorDb) * meter_height;
}

// The window's heading line: codec, channel count, sample rate and packet time, with the payload
// type added only when it is not negative.
std::string format_text(const media::StreamSource& s) {
  const media::StreamFormat& f = s.format;
  std::string text = std::string(media::codec_text(f.codec)) + ", " + std::to_string(f.channels) + " ch, " +
                     std::to_string(f.sample_rate) + " Hz, packet time " + std::to_string(f.packet_time_us) + " µs";
  if (f.payload_type >= 0) text += ", payload type " + std::to_string(f.payload_type);
  return text;
}


// A stream is known by where it goes: the same groups and ports are the same stream,
// whether it was opened from a sender record or from an SDP.
std::string stream_key(const media::StreamSource& s) {
  // The key joins both paths' address:port. Opening the same pair of destinations again finds the
  // existing window instead of a second one.
  return s.paths[0].address + ":" + std::to_string(s.paths[0].port) + " " + s.paths[1].address + ":" +
         std::to_string(s.paths[1].port);
}

// The interface line adds a note on where the interface came from, but only for the two origins
// named here. Any other origin shows the interface text alone.
std::string interface_text(const media::MonitorInterface& i) {
  std::string origin;
  if (i.origin == "ORVO_MONITOR_INTERFACE") origin = " (from ORVO_MONITOR_INTERFACE)";
  if (i.origin == "ORVO_SAP_INTERFACE") origin = " (the SAP listener's, ORVO_SAP_INTERFACE)";
  return "Interface: " + i.text() + origin;
}

}  // namespace

MonitorWindows::MonitorWindows(WindowHost& host) : host_(host) {}

namespace {

// Ends a window's recording and listening without touching its widgets: the file is
// closed complete, the audio output let go.
void end_taps(MonitorWindows::Window& w) {
  // The record tap is removed before finish(), so nothing is handed to the recorder after its file
  // is closed. Each member is checked before use, so a window that has neither a recording nor a
  // listener passes through harmlessly.
  if (w.record_tap) w.monitor->remove_tap(w.record_tap);
  if (w.recorder) w.recorder->finish();
  if (w.listener) {
    w.monitor->remove_tap(w.listener);
    w.listener->stop();
  }
  w.record_tap.reset();
  w.recorder.reset();
  w.listener.reset();
}

// The channels first..last (from 1) as Listen offers them: "1", "2", ..., then the pairs
// "1+2", "3+4", ... that lie within them.
std::vector<std::string> listen_choices(int first, int last) {
  // Single channels first, then pairs starting at first. For example, (1, 5) gives 1 2 3 4 5 1+2
  // 3+4: channel 5 has no partner within the range, so it gets no pair.
  std::vector<std::string> out;
  for (int c = first; c <= last; ++c) out.push_back(std::to_string(c));
  for (int c = first; c + 1 <= last; c += 2) out.push_back(std::to_string(c) + "+" + std::to_string(c + 1));
  return out;
}

}  // namespace

// A stream of zero channels is treated as one. Up to kListenBlock channels give a single untitled
// block, which make_record_listen puts straight into the menu. More channels give titled blocks of
// kListenBlock each, the last one shorter, which become cascades.
std::vector<MonitorWindows::ListenBlock> MonitorWindows::listen_menu(int channels) {
  channels = std::max(channels, 1);
  if (channels <= kListenBlock) return {{"", listen_choices(1, channels)}};
  std::vector<ListenBlock> blocks;
  for (int first = 1; first <= channels; first += kListenBlock) {
    const int last = std::min(first + kListenBlock - 1, channels);
    blocks.push_back({"Channels " + std::to_string(first) + "–" + std::to_string(last),
                      listen_choices(first, last)});
  }
  return blocks;
}

// Each monitor leaves its groups and ends its receiving thread as it goes; a recording
// is closed complete first.
MonitorWindows::~MonitorWindows() {
  // Only the taps are ended here. The widgets are left alone, and each StreamMonitor is released
  // with its Window.
  for (auto& [key, w] : open_) end_taps(*w);
}

// Elapsed time is truncated to whole seconds and shown as hh:mm:ss. For example, 3725.9 s gives
// 01:02:05. Sizes of 1e9 bytes and up are shown in GB with two decimals (1.5e9 gives "1.50 GB"),
// smaller ones in MB with one decimal (2.5e6 gives "2.5 MB").
std::string MonitorWindows::recording_text(const media::RecorderFigures& f, double elapsed_s, int sample_rate) {
  (void)sample_rate;
  const auto whole = static_cast<long long>(elapsed_s);
  char clock[32];
  std::snprintf(clock, sizeof clock, "%02lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
  char size[32];
  const double bytes = static_cast<double>(f.bytes);
  if (bytes >= 1e9) std::snprintf(size, sizeof size, "%.2f GB", bytes / 1e9);
  else std::snprintf(size, sizeof size, "%.1f MB", bytes / 1e6);
  return std::string("Recording ") + clock + " · " + size + " · lost on both paths: " +
         std::to_string(f.lost_packets) + (f.lost_packets == 1 ? " packet" : " packets");
}

// Builds the row of Record, its status, Listen, the channel chooser and the listening status. The
// callbacks capture the window's key, not the Window. Each click looks the window up again in
// open_, so a click that arrives after close does nothing.
void MonitorWindows::make_record_listen(Window& w) {
  const Theme& t = host_.theme();
  const std::string& p = w.path;
  const std::string key = w.key;
  tcl().call({"frame", p + ".rl", "-background", t.window_bg});
  auto button = [&](const std::string& path, const std::string& text, const std::string& command) {
    tcl().call({"button", path, "-text", text, "-borderwidth", "0", "-background", t.button_bg, "-foreground",
                t.button_fg, "-highlightbackground", t.button_highlight, "-command", command});
  };
  auto label = [&](const std::string& path) {
    tcl().call({"label", path, "-text", "", "-anchor", "w", "-background", t.label_bg, "-foreground", t.label_fg});
  };
  // One button both starts and stops a recording: it stops one when a recorder exists, and
  // otherwise asks for a file.
  button(p + ".rl.record", "Record...", tcl().callback([this, key] {
    auto found = open_.find(key);
    if (found == open_.end()) return;
    Window& w = *found->second;
    if (w.recorder) {
      stop_recording(w);
      return;
    }
    std::string name = w.label;
    // The suggested file name is the label with slashes, backslashes and control characters
    // replaced by '_'. For example, "A/B" is offered as "A_B.wav".
    for (char& c : name) {
      if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) c = '_';
    }
    const std::string file = tcl().call({"tk_getSaveFile", "-parent", w.path, "-title", "Record " + w.label,
                                         "-defaultextension", ".wav", "-filetypes", "{{WAV files} {.wav}}",
                                         "-initialfile", name + ".wav"});
    // An empty result means the save dialog was cancelled, so nothing is started.
    if (!file.empty()) start_recording(key, file);
  }, "monitor record"));
  label(p + ".rl.recstatus");
  button(p + ".rl.listen", "Listen", tcl().callback([this, key] { toggle_listening(key); }, "monitor listen"));
  // The channel to play: a short menu of the channels and pairs; a stream of many channels
  // has one submenu per block of them, so that no menu is taller than a small screen.
  w.listen_choice_var = "::orvo_listen" + p;
  // The Tcl variable is named after the window path, so each window has its own choice. The
  // default is the pair 1+2 when there are at least two channels, otherwise channel 1.
  tcl().set_var(w.listen_choice_var, w.channels >= 2 ? "1+2" : "1");
  const std::string chooser = p + ".rl.channels";
  tcl().call({"menubutton", chooser, "-textvariable", w.listen_choice_var, "-menu", chooser + ".menu",
              "-indicatoron", "1", "-direction", "flush", "-relief", "raised", "-borderwidth", "0",
              "-highlightthickness", "0", "-takefocus", "0", "-width", "5", "-background", t.button_bg,
              "-foreground", t.button_fg});
  auto menu = [&](const std::string& path) {
    tcl().call({"menu", path, "-tearoff", "0", "-background", t.button_bg, "-foreground", t.button_fg});
  };
  auto choices = [&](const std::string& path, const std::vector<std::string>& list) {
    // A separator goes before the first pair, splitting the single channels from the pairs within
    // a menu.
    bool pairs = false;
    for (const std::string& c : list) {
      if (!pairs && c.find('+') != std::string::npos) {
        pairs = true;
        tcl().call({path, "add", "separator"});
      }
      tcl().call({path, "add", "radiobutton", "-label", c, "-variable", w.listen_choice_var, "-value", c});
    }
  };
  menu(chooser + ".menu");
  const std::vector<ListenBlock> blocks = listen_menu(w.channels);
  // A single untitled block means listen_menu found few enough channels for one flat menu.
  // Otherwise each block gets its own submenu, named .b0, .b1 and so on.
  if (blocks.size() == 1 && blocks.front().title.empty()) {
    choices(chooser + ".menu", blocks.front().choices);
  } else {
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      const std::string sub = chooser + ".menu.b" + std::to_string(b);
      menu(sub);
      choices(sub, blocks[b].choices);
      tcl().call({chooser + ".menu", "add", "cascade", "-label", blocks[b].title, "-menu", sub});
    }
  }
  label(p + ".rl.listenstatus");
  for (const char* part : {".record", ".recstatus", ".listen", ".channels", ".listenstatus"}) {
    tcl().call({"pack", p + ".rl" + part, "-side", "left", "-padx", "4"});
  }
  std::string why;
  // Without an audio output, Listen and the chooser are disabled, and the reason the listener
  // gives is shown in the status.
  if (!AudioListener::output_available(why)) {
    tcl().call({p + ".rl.listen", "configure", "-state", "disabled"});
    tcl().call({p + ".rl.channels", "configure", "-state", "disabled"});
    tcl().call({p + ".rl.listenstatus", "configure", "-text", "Listen: " + why});
  }
}

// Does nothing if the window is gone or already recording. If the file cannot be opened, the error
// is shown both in the window and on the terminal, and no tap is added.
void MonitorWindows::start_recording(const std::string& key, const std::string& file) {
  auto found = open_.find(key);
  if (found == open_.end()) return;
  Window& w = *found->second;
  if (w.recorder) return;
  const media::StreamSource& source = w.monitor->source();
  media::RecorderOptions options;
  options.path = file;
  options.description = media::recording_description(source, "");
  auto recorder = std::make_shared<media::StreamRecorder>(source.format, options);
  std::string error;
  if (!recorder->open(error)) {
    tcl().call({w.path + ".rl.recstatus", "configure", "-text", "Cannot record: " + error});
    host_.update_terminal("Monitor - " + w.label + ": cannot record: " + error);
    return;
  }
  // The start time is taken just before the tap is added, so the elapsed clock in
  // refresh_recording begins with the first data the recorder can receive.
  w.recorder = recorder;
  w.record_tap = std::make_shared<media::RecorderTap>(recorder);
  w.record_started = std::chrono::steady_clock::now();
  w.monitor->add_tap(w.record_tap);
  tcl().call({w.path + ".rl.record", "configure", "-text", "Stop"});
  tcl().call({w.path + ".rl.recstatus", "configure", "-text",
              recording_text(recorder->figures(), 0, source.format.sample_rate)});
}

// The tap is removed before finish(), so no packet arrives at a finished recorder. The summary
// reports the length, the file, the gaps or "nothing lost", any jumps, and the reason for stopping
// when one is given.
void MonitorWindows::stop_recording(Window& w, const std::string& why) {
  if (!w.recorder) return;
  w.monitor->remove_tap(w.record_tap);
  w.recorder->finish();
  const media::RecorderFigures f = w.recorder->figures();
  const int rate = w.monitor->source().format.sample_rate;
  std::string text = "Recorded " + media::position_text(f.frames, rate) + " to " + w.recorder->path();
  const std::string lost = media::gaps_text(w.recorder->gaps(), rate);
  text += lost.empty() ? "; nothing lost on both paths" : "; " + lost;
  const std::string jumped = media::jumps_text(w.recorder->jumps(), rate);
  if (!jumped.empty()) text += "; " + jumped;
  if (!why.empty()) text += ". Stopped: " + why;
  // The recorder is released only after its figures, gaps and jumps have been read for the
  // summary.
  w.recorder.reset();
  w.record_tap.reset();
  tcl().call({w.path + ".rl.record", "configure", "-text", "Record..."});
  tcl().call({w.path + ".rl.recstatus", "configure", "-text", text});
  host_.update_terminal("Monitor - " + w.label + ": " + text);
}

void MonitorWindows::refresh_recording(Window& w) {
  if (!w.recorder) return;
  const media::RecorderFigures f = w.recorder->figures();
  if (f.ended) {
    stop_recording(w, w.recorder->end_message());
    return;
  }
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - w.record_started).count();
  const std::string text = recording_text(f, elapsed, w.monitor->source().format.sample_rate);
  auto [at, fresh] = w.shown.try_emplace("recstatus", text);
  if (fresh || at->second != text) {
    at->second = text;
    tcl().call({w.path + ".rl.recstatus", "configure", "-text", text});
  }
}

// The delay is rounded to the nearest millisecond, so 12.6 shows as "delay about 13 ms". The
// underrun count appears only once it is above zero.
std::string MonitorWindows::listening_text(const std::string& choice, double delay_ms, std::uint64_t underruns) {
  std::string text = "Playing " + std::string(choice.find('+') == std::string::npos ? "channel " : "channels ") +
                     choice + " · delay about " + std::to_string(static_cast<int>(delay_ms + 0.5)) + " ms";
  if (underruns > 0) text += " · ran dry " + std::to_string(underruns) + (underruns == 1 ? " time" : " times");
  return text;
}

// Like refresh_recording, the label is configured only when its text differs from the cached one
// under "listenstatus".
void MonitorWindows::refresh_listening(Window& w) {
  if (!w.listener) return;
  const std::string text = listening_text(w.listening, w.listener->latency_ms(), w.listener->underruns());
  auto [at, fresh] = w.shown.try_emplace("listenstatus", text);
  if (fresh || at->second != text) {
    at->second = text;
    tcl().call({w.path + ".rl.listenstatus", "configure", "-text", text});
  }
}

// Acts as a toggle. With a listener running, it is detached and stopped, the button goes back to
// "Listen" and the status is cleared. Otherwise the chosen channel or pair is parsed and a new
// listener is started and attached.
void MonitorWindows::toggle_listening(const std::string& key) {
  auto found = open_.find(key);
  if (found == open_.end()) return;
  Window& w = *found->second;
  const std::string status = w.path + ".rl.listenstatus";
  if (w.listener) {
    w.monitor->remove_tap(w.listener);
    w.listener->stop();
    w.listener.reset();
    tcl().call({w.path + ".rl.listen", "configure", "-text", "Listen"});
    tcl().call({status, "configure", "-text", ""});
    return;
  }
  const std::string choice = tcl().get_var(w.listen_choice_var);
  std::vector<int> channels;
  std::string error;
  // A pair such as "3+4" is rewritten to "3,4" for parse_channel_list, and a single channel such
  // as "3" is passed unchanged. The parse checks the channels against w.channels. More than two
  // parsed channels are refused.
  const std::string list = choice.find('+') == std::string::npos ? choice : choice.substr(0, choice.find('+')) + "," +
                                                                               choice.substr(choice.find('+') + 1);
  if (!media::parse_channel_list(list, w.channels, channels, error) || channels.size() > 2) {
    tcl().call({status, "configure", "-text", "Listen: " + error});
    return;
  }
  auto listener = std::make_shared<AudioListener>(w.monitor->source().format, channels);
  // If the output fails to start, the new listener is simply dropped: it was never stored or
  // attached to the monitor.
  if (!listener->start(error)) {
    tcl().call({status, "configure", "-text", "Listen: " + error});
    return;
  }
  w.listener = listener;
  w.listening = choice;
  w.monitor->add_tap(listener);
  tcl().call({w.path + ".rl.listen", "configure", "-text", "Stop listening"});
  // The status label was cleared directly when listening last stopped, without updating the cache.
  // Erasing the entry makes the next refresh_listening write the text even if it equals the
  // earlier one.
  w.shown.erase("listenstatus");
  refresh_listening(w);
}

// Builds a source from a sender's JSON record. An unusable record or invalid JSON is reported on
// the terminal and opens nothing.
void MonitorWindows::open_sender(const std::string& device_name, const std::string& device_address,
                                 const std::string& sender_uuid, const std::string& record_json,
                                 long long device_packet_time_us) {
  media::StreamSource source;
  try {
    source = media::stream_source_from_record(nlohmann::ordered_json::parse(record_json), device_packet_time_us);
  } catch (const media::StreamSourceUnusable& e) {
    host_.update_terminal("Cannot monitor this sender of " + device_name + ": " + e.what());
    return;
  } catch (const nlohmann::json::exception&) {
    host_.update_terminal("Cannot monitor this sender of " + device_name + ": its record is not JSON");
    return;
  }
  // A sender whose record gives no label is shown under its UUID.
  if (source.label.empty()) source.label = sender_uuid;
  const std::string key = stream_key(source);
  open(key, std::move(source),
       "Sender of " + (device_name.empty() ? device_address : device_name + " (" + device_address + ")"));
}

// An explicit label overrides whatever the SDP parse gave. An unusable SDP is reported on the
// terminal and opens nothing.
void MonitorWindows::open_sdp(const std::string& label, const std::string& sdp) {
  media::StreamSource source;
  try {
    source = media::stream_source_from_sdp(sdp, label);
  } catch (const media::StreamSourceUnusable& e) {
    host_.update_terminal("Cannot monitor \"" + label + "\": " + e.what());
    return;
  }
  if (!label.empty()) source.label = label;
  const std::string key = stream_key(source);
  open(key, std::move(source), "Described by an SDP");
}

// One window per stream key: a second request for an already open stream deiconifies and raises
// the existing window instead of building another.
void MonitorWindows::open(const std::string& key, media::StreamSource source, const std::string& origin) {
  if (auto found = open_.find(key); found != open_.end()) {
    tcl().call({"wm", "deiconify", found->second->path});
    tcl().call({"raise", found->second->path});
    return;
  }
  const Theme& t = host_.theme();
  auto w = std::make_unique<Window>();
  w->key = key;
  // next_id_ only grows, so every window gets a Tk path that no other window has used.
  w->path = ".monitor" + std::to_string(next_id_++);
  w->label = source.label;
  w->channels = source.format.channels;

  media::MonitorInterface interface;
  std::string problem;
  // A problem choosing the interface is reported but does not stop the window. An interface whose
  // origin is "system" is replaced by the one for the primary path's address.
  media::choose_monitor_interface("", interface, problem);
  if (!problem.empty()) host_.update_terminal(problem);
  if (interface.origin == "system") interface = media::system_interface_for(source.paths[0].address);
  // The heading is built before the source is moved into the StreamMonitor.
  const std::string head = source.label + ": " + format_text(source);
  w->monitor = std::make_unique<media::StreamMonitor>(std::move(source), interface);
  // A failed start still opens the window. The error is kept in start_error and shown at the top
  // of the warnings on every figure refresh.
  if (!w->monitor->start(w->start_error)) host_.update_terminal("Monitor - " + w->label + ": " + w->start_error);

  const std::string& p = w->path;
  auto label = [&](const std::string& path, const std::string& text, const std::string& fg) {
    tcl().call({"label", path, "-text", text, "-anchor", "w", "-justify", "left", "-background", t.label_bg,
                "-foreground", fg});
  };
  tcl().call({"toplevel", p, "-background", t.window_bg});
  tcl().call({"wm", "title", p, "Monitor - " + w->label});
  // The window fits the screen it is on: the meters get the width there is (down to
  // kPitchLeast a meter), texts wrap at the content's width, and the meters' height is
  // what the screen leaves once everything else has its room.
  const int screen_width = std::stoi(tcl().call({"winfo", "screenwidth", p}));
  // Worked example for a room of 1200 pixels: 8 channels give (1200 − 80)/8 = 140, clamped to a
  // pitch of 44. The meters are then 416 pixels wide, and the content is max(660, 416) = 660. With
  // 64 channels, the pitch is 17 and both the meters and the content are 1152 wide. With 128
  // channels, the pitch is clamped to 10, the meters are 1344 wide, and the content is capped at
  // 1184.
  const int screen_height = std::stoi(tcl().call({"winfo", "screenheight", p}));
  const int room = std::max(screen_width - kScreenMargin / 2, 320);
  const int channels = std::max(w->channels, 1);
  w->pitch = std::clamp((room - 16 - kMeterLeft - kMeterRight) / channels, kPitchLeast, kPitchMost);
  const int meters_width = kMeterLeft + w->pitch * channels + kMeterRight;
  const int content = std::min(std::max(kContentLeast, meters_width), room - 16);
  const std::string wrap = std::to_string(content);

  label(p + ".head", head, t.label_fg);
  label(p + ".origin", origin + ". " + interface_text(interface), t.label_fg);
  for (const char* part : {".head", ".origin"}) tcl().call({p + part, "configure", "-wraplength", wrap});
  tcl().call({"frame", p + ".figs", "-background", t.window_bg});
  label(p + ".figs.h0", "", t.label_fg);
  label(p + ".figs.h1", "Primary", t.label_fg);
  // A single-path stream leaves the Secondary heading empty, and refresh blanks that column's
  // cells.
  label(p + ".figs.h2", w->monitor->source().single_path() ? "" : "Secondary", t.label_fg);
  for (int c = 0; c < 3; ++c) {
    tcl().call({"grid", p + ".figs.h" + std::to_string(c), "-row", "0", "-column", std::to_string(c), "-sticky", "w",
                "-padx", "6"});
  }
  int row = 1;
  // Row 0 holds the headings, so the kRows captions take rows 1 to 14. Each row gets a caption
  // label n_NAME and value cells v0_NAME and v1_NAME, which refresh addresses by these names.
  for (const auto& [name, caption] : kRows) {
    label(p + ".figs.n_" + name, caption, t.label_fg);
    tcl().call({p + ".figs.n_" + name, "configure", "-pady", "0"});
    tcl().call({"grid", p + ".figs.n_" + name, "-row", std::to_string(row), "-column", "0", "-sticky", "w", "-padx", "6"});
    for (int side = 0; side < 2; ++side) {
      const std::string cell = p + ".figs.v" + std::to_string(side) + "_" + name;
      label(cell, "", t.terminal_fg);
      // A fixed width: the window keeps its size as the figures change.
      tcl().call({cell, "configure", "-width", std::to_string(kFigureChars), "-pady", "0"});
      tcl().call({"grid", cell, "-row", std::to_string(row), "-column", std::to_string(1 + side), "-sticky", "w",
                  "-padx", "6"});
    }
    ++row;
  }
  label(p + ".both", "", t.label_fg);
  tcl().call({p + ".both", "configure", "-wraplength", wrap});
  // The warnings and diagnoses: a few lines of fixed height that scroll, so that a long
  // message neither widens the window nor pushes its buttons off the screen.
  tcl().call({"text", p + ".warn", "-height", std::to_string(kWarningLines), "-width", "20", "-wrap", "word",
              "-background", t.window_bg, "-foreground", t.warning_fg, "-relief", "flat", "-borderwidth", "0",
              "-highlightthickness", "0", "-font", "TkDefaultFont", "-yscrollcommand", p + ".warnscroll set"});
  tcl().call({"scrollbar", p + ".warnscroll", "-orient", "vertical", "-command", p + ".warn yview"});
  // The text widget is kept disabled so it cannot be typed into. refresh enables it briefly only
  // to replace its contents.
  tcl().call({p + ".warn", "configure", "-state", "disabled"});
  // As wide as the content, whatever the count of meters: no text that changes is wider,
  // so the window keeps its width.
  tcl().call({"canvas", p + ".meters", "-width", std::to_string(content), "-height",
              std::to_string(kMeterTop + kMeterHeightLeast + below_meters(w->pitch)), "-background", t.terminal_bg,
              "-highlightthickness", "0", "-scrollregion",
              "0 0 " + std::to_string(meters_width) + " " + std::to_string(kMeterTop + kMeterHeightMost + 60)});
  // Only a screen narrower than 64 meters of kPitchLeast needs to scroll them.
  const bool scroll_meters = meters_width > content;
  if (scroll_meters) {
    tcl().call({"scrollbar", p + ".meterscroll", "-orient", "horizontal", "-command", p + ".meters xview"});
    tcl().call({p + ".meters", "configure", "-xscrollcommand", p + ".meterscroll set"});
  }
  tcl().call({"frame", p + ".buttons", "-background", t.window_bg});
  // The callbacks capture a copy of the key, so they look the window up afresh and do nothing once
  // it has been closed.
  const std::string key_copy = key;
  for (auto [suffix, text] : {std::pair<const char*, const char*>{"reset", "Reset"}, {"close", "Close"}}) {
    const bool reset = std::string(suffix) == "reset";
    const std::string command =
        reset ? tcl().callback([this, key_copy] {
                  if (auto f = open_.find(key_copy); f != open_.end()) f->second->monitor->reset();
                }, "monitor reset")
              : tcl().callback([this, key_copy] { close(key_copy); }, "monitor close");
    tcl().call({"button", p + ".buttons." + suffix, "-text", text, "-borderwidth", "0", "-background", t.button_bg,
                "-foreground", t.button_fg, "-highlightbackground", t.button_highlight, "-command", command});
    tcl().call({"pack", p + ".buttons." + suffix, "-side", "left", "-padx", "4"});
  }
  // Closing the window through the window manager goes through close, like the Close button, so
  // the recording and listener are ended.
  tcl().call({"wm", "protocol", p, "WM_DELETE_WINDOW",
              tcl().callback([this, key_copy] { close(key_copy); }, "monitor close")});
  int r = 0;
  // The .rl row must exist before the grid loop below places it.
  make_record_listen(*w);
  for (const char* part :
       {".head", ".origin", ".figs", ".both", ".warn", ".meters", ".meterscroll", ".rl", ".buttons"}) {
    // Every part spans both columns except .warn, which takes column 0 with its scrollbar beside
    // it in column 1. The meter scrollbar is placed only when the meters are wider than the
    // content.
    if (std::string(part) == ".meterscroll" && !scroll_meters) continue;
    const bool beside = std::string(part) == ".warn";
    tcl().call({"grid", p + part, "-row", std::to_string(r++), "-column", "0", "-columnspan", beside ? "1" : "2",
                "-sticky", "ew", "-padx", "6", "-pady", "2"});
    if (beside) tcl().call({"grid", p + ".warnscroll", "-row", std::to_string(r - 1), "-column", "1", "-sticky", "ns"});
  }
  tcl().call({"grid", "columnconfigure", p, "0", "-weight", "1"});
  // The meters take the height the rest leaves on the screen.
  tcl().call({"update", "idletasks"});
  const int canvas_now = std::stoi(tcl().call({"winfo", "reqheight", p + ".meters"}));
  const int rest = std::stoi(tcl().call({"winfo", "reqheight", p})) - canvas_now;
  // Whatever height the screen has left goes to the meters, clamped to 70 to 200 pixels. The
  // canvas is then resized to the meters plus the space above and below them.
  w->meter_height = std::clamp(screen_height - kScreenMargin - rest - kMeterTop - below_meters(w->pitch),
                               kMeterHeightLeast, kMeterHeightMost);
  tcl().call({p + ".meters", "configure", "-height",
              std::to_string(kMeterTop + w->meter_height + below_meters(w->pitch))});
  tcl().call({"wm", "maxsize", p, std::to_string(screen_width), std::to_string(screen_height)});
  // The meter items are created only now, because their positions depend on meter_height and
  // pitch.
  make_meters(*w);
  // The reference is taken before ownership moves into open_. The Window itself stays where it is,
  // so the reference is still valid for the first refresh.
  Window& shown = *w;
  open_.emplace(key, std::move(w));
  refresh(shown);
  // A single repeating timer serves every window. The weak_ptr stops the callback from calling
  // refresh_all once the shared owner of alive_ is gone.
  if (!refreshing_) {
    refreshing_ = true;
    host_.ui().every(kRefresh, [this, alive = std::weak_ptr<int>(alive_)] {
      if (alive.lock()) refresh_all();
    });
  }
}

void MonitorWindows::make_meters(Window& w) {
  const Theme& t = host_.theme();
  const std::string c = w.path + ".meters";
  const int pitch = w.pitch;
  const int right = kMeterLeft + pitch * w.channels;
  // With a meter shorter than 140 pixels, the -6 and -50 marks are skipped, leaving 0, -12, -20,
  // -30, -40 and -60.
  for (int db : {0, -6, -12, -20, -30, -40, -50, -60}) {
    // A scale mark every 6 dB near the top; lower down, where they would crowd a short
    // meter, every 10 dB.
    if (w.meter_height < 140 && (db == -6 || db == -50)) continue;
    const std::string y = fixed(y_of(db, w.meter_height), 1);
    tcl().call({c, "create", "line", std::to_string(kMeterLeft - 6), y, std::to_string(right), y, "-fill", "#3a4248"});
    tcl().call({c, "create", "text", std::to_string(kMeterLeft - 8), y, "-text", std::to_string(db), "-anchor", "e",
                "-fill", t.terminal_fg, "-font", "TkSmallCaptionFont"});
  }
  tcl().call({c, "create", "text", "4", "8", "-text", "dBFS", "-anchor", "w", "-fill", t.terminal_fg, "-font",
              "TkSmallCaptionFont"});
  const int bottom = kMeterTop + w.meter_height;
  for (int ch = 0; ch < w.channels; ++ch) {
    // Each meter takes the width of its pitch less 6 pixels, and never less than 4. For example,
    // pitch 44 and channel index 1 give x0 = 90 and x1 = 128, while pitch 10 gives a 4-pixel
    // meter.
    const int x0 = kMeterLeft + ch * pitch + 2, x1 = x0 + std::max(pitch - 6, 4);
    const std::string n = std::to_string(ch);
    // Narrow meters write their numbers and levels on two rows each, odd and even
    // channels taking turns.
    const bool narrow = pitch < kNarrowPitch;
    // On narrow meters, odd-indexed channels are shifted 12 pixels down. With pitch under 24, an
    // even channel has its number at bottom+10 and its level at bottom+38, and an odd one at
    // bottom+22 and bottom+50. That is why kBelowNarrowMeters is 64.
    const int turn = narrow && ch % 2 ? 12 : 0;
    const int number_y = bottom + 10 + turn;
    const int value_y = bottom + (narrow ? 38 : 26) + turn;
    tcl().call({c, "create", "rectangle", std::to_string(x0), std::to_string(kMeterTop), std::to_string(x1),
                std::to_string(bottom), "-fill", "#101416", "-outline", "#3a4248"});
    // Peak: the wide light bar; RMS: the narrower bar inside it; hold: a line.
    const int inset = pitch < kNarrowPitch ? 2 : 4;
    // The peak and RMS bars start with zero height, and the hold line starts at y = -10, off the
    // canvas. draw_meters moves them by their tags (peak, rms, hold, fs and value, followed by the
    // 0-based channel index).
    tcl().call({c, "create", "rectangle", std::to_string(x0 + 1), "0", std::to_string(x1 - 1), "0", "-fill",
                "#7fcf8f", "-width", "0", "-tags", "peak" + n});
    tcl().call({c, "create", "rectangle", std::to_string(x0 + inset), "0", std::to_string(x1 - inset), "0", "-fill",
                "#2e8b57", "-width", "0", "-tags", "rms" + n});
    tcl().call({c, "create", "line", std::to_string(x0 + 1), "-10", std::to_string(x1 - 1), "-10", "-fill", "#ffd24a",
                "-width", "2", "-tags", "hold" + n});
    tcl().call({c, "create", "text", std::to_string((x0 + x1) / 2), std::to_string(kMeterTop - 10), "-text", "",
                "-fill", "#ff4040", "-font", "TkSmallCaptionFont", "-tags", "fs" + n});
    tcl().call({c, "create", "text", std::to_string((x0 + x1) / 2), std::to_string(number_y), "-text",
                std::to_string(ch + 1), "-fill", t.terminal_fg, "-font", "TkSmallCaptionFont"});
    tcl().call({c, "create", "text", std::to_string((x0 + x1) / 2), std::to_string(value_y), "-text", "", "-fill",
                t.terminal_fg, "-font", "TkSmallCaptionFont", "-tags", "value" + n});
  }
}

// Used by the Close button, by the window manager's close and by refresh_all for windows already
// destroyed. A recording is stopped with a reason so its summary reaches the terminal.
void MonitorWindows::close(const std::string& key) {
  auto found = open_.find(key);
  if (found == open_.end()) return;
  // A recording is closed complete, the audio output let go; then the groups are left
  // and the receiving thread ended, before the window goes.
  if (found->second->recorder) stop_recording(*found->second, "the window was closed");
  end_taps(*found->second);
  found->second->monitor->stop();
  // The path is copied because erasing the entry destroys the Window. The widget is destroyed only
  // if it still exists, since refresh_all closes windows whose widgets are already gone.
  const std::string path = found->second->path;
  open_.erase(found);
  if (tcl().call({"winfo", "exists", path}) == "1") tcl().call({"destroy", path});
}

void MonitorWindows::refresh_all() {
  std::vector<std::string> gone;
  // Gone windows are only collected during the loop and closed afterwards, because close erases
  // from open_ and would invalidate the loop's iterator.
  for (auto& [key, w] : open_) {
    if (tcl().call({"winfo", "exists", w->path}) != "1") {
      gone.push_back(key);
      continue;
    }
    refresh(*w);
  }
  for (const std::string& key : gone) close(key);
}

void MonitorWindows::refresh(Window& w) {
  tk::Interp& tcl = host_.tcl();
  const media::MonitorSnapshot s = w.monitor->snapshot();
  // A nonzero generation equal to the one last shown means nothing has changed since, so nothing
  // is redrawn. Generation 0 always passes. A skipped call also leaves ticks unchanged.
  if (s.generation != 0 && s.generation == w.shown_generation) return;
  w.shown_generation = s.generation;
  // Each change once: a widget or canvas item is touched only when its value changes.
  auto changed = [&](const std::string& what, const std::string& value) {
    // w.shown maps a widget path or cache name to the last value applied. A new entry counts as a
    // change, so every widget is written the first time.
    auto [at, fresh] = w.shown.try_emplace(what, value);
    if (!fresh && at->second == value) return false;
    at->second = value;
    return true;
  };
  auto set = [&](const std::string& widget, const std::string& text) {
    if (changed(widget, text)) tcl.call({widget, "configure", "-text", text});
  };
  const std::string& p = w.path;
  const std::size_t count = s.single_path ? 1 : 2;
  // The meters move at 20 Hz; the figures, text to be read, at 5 Hz, which spares the
  // UI thread four of five label redraws.
  if (w.ticks++ % 4 != 0) {
    draw_meters(w, s);
    return;
  }
  refresh_recording(w);
  refresh_listening(w);
  std::string warning = w.start_error.empty() ? "" : "Cannot receive: " + w.start_error + "\n";
  for (std::size_t side = 0; side < 2; ++side) {
    const std::string v = p + ".figs.v" + std::to_string(side) + "_";
    // For a single-path stream, the second column is blanked on every figure refresh.
    if (side >= count) {
      for (const auto& row : kRows) set(v + row.first, "");
      continue;
    }
    const media::PathSnapshot& path = s.paths[side];
    const media::PathFigures& f = path.figures;
    set(v + "group", path.path.address + ":" + std::to_string(path.path.port));
    set(v + "source", path.source.empty() ? "-" : path.source);
    set(v + "rate", monitor_text::rate_text(f.packets_per_second));
    set(v + "received", std::to_string(f.received));
    set(v + "lost", std::to_string(f.lost));
    set(v + "order", std::to_string(f.out_of_order));
    set(v + "dups", std::to_string(f.duplicates));
    set(v + "malformed", std::to_string(f.malformed));
    set(v + "jitter", f.received ? monitor_text::us_text(f.jitter_us) : "-");
    set(v + "ssrc", f.has_ssrc ? monitor_text::ssrc_text(f.ssrc) : "-");
    set(v + "ssrc_changes", std::to_string(f.ssrc_changes));
    // A payload type of -1 or below shows "-". A payload type that differs from a known expected
    // one shows both, as in "97 (expected 96)".
    std::string pt = f.payload_type < 0 ? "-" : std::to_string(f.payload_type);
    if (f.payload_type >= 0 && f.expected_payload_type >= 0 && f.payload_type != f.expected_payload_type) {
      pt += " (expected " + std::to_string(f.expected_payload_type) + ")";
    }
    // Lost packets stand out as soon as there are any.
    const std::string lost_colour = f.lost > 0 ? host_.theme().attention_fg : host_.theme().terminal_fg;
    // The Lost cell switches to the attention colour at the first lost packet. Its colour is
    // cached under its own key, separate from its text.
    if (changed(v + "lost/colour", lost_colour)) tcl.call({v + "lost", "configure", "-foreground", lost_colour});
    set(v + "pt", pt);
    set(v + "ptime", (f.packet_time_us > 0 ? monitor_text::us_text(f.packet_time_us) : std::string("-")) + " (expected " +
                         std::to_string(w.monitor->source().format.packet_time_us) + ")");
    set(v + "since", path.since_last_s < 0 ? "never" : fixed(path.since_last_s, 3) + " s");
    // The warnings are rebuilt in full each time: the start error, each path's quiet message and
    // diagnosis, and then the fragment note, one per line.
    if (path.quiet) warning += path.quiet_message + "\n";
    if (!path.diagnosis.empty()) warning += path.diagnosis + "\n";
  }
  if (!s.fragment_note.empty()) warning += s.fragment_note + "\n";
  std::string both;
  if (s.single_path) {
    both = "One network only: no second path.";
  } else {
    both = std::string("Both paths: ") + (s.both_arrive ? "arriving" : "NOT both arriving");
    // The offsets are shown only when the dual figures have pairs to compare; otherwise the offset
    // reads "-".
    both += s.dual.pairs ? " · offset (secondary − primary) min " + monitor_text::us_text(s.dual.offset_min_us) + " / mean " +
                               monitor_text::us_text(s.dual.offset_mean_us) + " / max " +
                               monitor_text::us_text(s.dual.offset_max_us) + " µs"
                         : " · offset -";
    both += " · only on primary " + std::to_string(s.dual.only_on[0]) + " · only on secondary " +
            std::to_string(s.dual.only_on[1]);
  }
  set(p + ".both", both);
  // The last newline is dropped so that the text widget does not end with an empty line.
  if (!warning.empty()) warning.pop_back();
  // The text widget has no -text option, so a change is applied by enabling it, replacing
  // everything from 1.0 to end, and disabling it again.
  if (changed(p + ".warn", warning)) {
    tcl.call({p + ".warn", "configure", "-state", "normal"});
    tcl.call({p + ".warn", "delete", "1.0", "end"});
    tcl.call({p + ".warn", "insert", "end", warning});
    tcl.call({p + ".warn", "configure", "-state", "disabled"});
  }
  draw_meters(w, s);
}

// Moves the items that make_meters created, for no more channels than the window was built with,
// so every tag touched exists on the canvas.
void MonitorWindows::draw_meters(Window& w, const media::MonitorSnapshot& s) {
  tk::Interp& tcl = host_.tcl();
  auto changed = [&](const std::string& what, const std::string& value) {
    auto [at, fresh] = w.shown.try_emplace(what, value);
    if (!fresh && at->second == value) return false;
    at->second = value;
    return true;
  };
  const std::string c = w.path + ".meters";
  const int pitch = w.pitch;
  const int inset = pitch < kNarrowPitch ? 2 : 4;
  const std::string bottom = std::to_string(kMeterTop + w.meter_height);
  for (std::size_t ch = 0; ch < s.channels.size() && ch < static_cast<std::size_t>(w.channels); ++ch) {
    const media::ChannelLevel& l = s.channels[ch];
    const int x0 = kMeterLeft + static_cast<int>(ch) * pitch + 2, x1 = x0 + std::max(pitch - 6, 4);
    const std::string n = std::to_string(ch);
    // A silent channel, or a peak that is not above the floor, draws empty bars at the bottom. The
    // negated comparison also treats a NaN level as off, since any comparison with NaN is false.
    const bool off = l.silent || !(l.peak_dbfs > kFloorDb);
    const std::string peak_y = off ? bottom : fixed(y_of(l.peak_dbfs, w.meter_height), 1);
    const std::string rms_y = off || !(l.rms_dbfs > kFloorDb) ? bottom : fixed(y_of(l.rms_dbfs, w.meter_height), 1);
    // Peak and RMS share one cache entry, so both bars are moved together whenever either height
    // changes.
    if (changed(c + n, peak_y + " " + rms_y)) {
      tcl.call({c, "coords", "peak" + n, std::to_string(x0 + 1), peak_y, std::to_string(x1 - 1), bottom});
      tcl.call({c, "coords", "rms" + n, std::to_string(x0 + inset), rms_y, std::to_string(x1 - inset), bottom});
    }
    const bool hold = l.peak_hold_dbfs > kFloorDb;
    // A hold level not above the floor parks the line at -10, above the visible canvas.
    const std::string hold_y = hold ? fixed(y_of(l.peak_hold_dbfs, w.meter_height), 1) : "-10";
    if (changed(c + "h" + n, hold_y)) {
      tcl.call({c, "coords", "hold" + n, std::to_string(x0 + 1), hold_y, std::to_string(x1 - 1), hold_y});
    }
    const std::string fs = l.full_scale ? "FS" : "";
    if (changed(c + "f" + n, fs)) {
      tcl.call({c, "itemconfigure", "fs" + n, "-text", fs});
    }
    const std::string value = monitor_text::meter_text(l.peak_dbfs, l.silent, false);
    // The cache compares the full level text, while the label shows meter_text with its third
    // argument set when the pitch is under 30.
    if (changed(c + "v" + n, value)) {
      tcl.call({c, "itemconfigure", "value" + n, "-text", monitor_text::meter_text(l.peak_dbfs, l.silent, pitch < 30)});
    }
  }
}
