// The "Announced Streams" window of "Add Receivers": the streams that devices announce
// on the network (SAP), listed live; choosing one fills "Source SDP" with its SDP.
#include "announced/announced_streams_window.h"

#include <algorithm>
#include <ctime>

#include "api/value_text.h"
#include "app/tk/interp.h"
#include "app/tk/ui_thread.h"
#include "base/diag_log.h"

namespace {

// The list's columns: Tcl name and heading.
constexpr std::pair<const char*, const char*> kColumns[] = {
    {"name", "Session"}, {"group", "Group"}, {"channels", "Channels"}, {"codec", "Codec"}, {"device", "Device"}};

// A time of day as the clock on the wall shows it: HH:MM:SS, local time.
std::string local_clock_time(std::chrono::system_clock::time_point when) {
  // Converts through time_t and the POSIX localtime_r, so the time is local; "HH:MM:SS" needs 9
  // bytes with its terminator, well within the 16-byte buffer, and a failing strftime leaves the
  // zeroed buffer as an empty string.
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);
  char text[16] = {};
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

std::string group_text(const orvo_module::SdpSender& s) {
  if (s.transportip2 == s.transportip1 || s.transportip2 == "0") return s.transportip1;
  return s.transportip1 + " / " + s.transportip2;
}

}  // namespace

// The host is held by reference and must outlive the window; the refresh period drives the timer
// that open() registers.
AnnouncedStreamsWindow::AnnouncedStreamsWindow(WindowHost& host, std::chrono::milliseconds refresh)
    : host_(host), refresh_period_(refresh) {}

// The listener leaves its group and ends its thread as it goes (the tool's exit stops it
// before: the process ends without running destructors).
AnnouncedStreamsWindow::~AnnouncedStreamsWindow() = default;

// Creates the listener once, then only starts it; a later call after a failed start reuses the
// same listener and endpoint.
bool AnnouncedStreamsWindow::listen() {
  if (!listener_) {
    orvo_module::SapEndpoint where;
    if (sap_endpoint) {
      where = *sap_endpoint;
    } else {
      std::string problem;
      where = orvo_module::sap_endpoint_from_environment(problem);
      // A problem with the environment's settings is reported, but the listener is still made with
      // the endpoint the function returned.
      if (!problem.empty()) host_.update_terminal(problem);
    }
    listener_ = std::make_unique<orvo_module::SapListener>(where);
  }
  // Returning early keeps listening_since_, so the status keeps the time listening first began.
  if (listener_->running()) return true;
  std::string error;
  if (!listener_->start(error)) {
    listen_problem_ = error;
    // Clearing the start time and keeping the error lets status_text report the failure rather
    // than a stale "Listening since".
    listening_since_.reset();
    diag::error("cannot listen for announced streams: " + error);
    return false;
  }
  listen_problem_.clear();
  listening_since_ = std::chrono::system_clock::now();
  return true;
}

void AnnouncedStreamsWindow::stop_listening() {
  if (listener_) listener_->stop();
}

std::string AnnouncedStreamsWindow::status_text() const {
  if (!listener_) return "Not listening for announced streams";
  if (!listen_problem_.empty()) return "Cannot listen for announced streams: " + listen_problem_;
  // The error check comes first, so a failed start reads as "Cannot listen", and only a listener
  // without an error that stopped reads as "Stopped".
  if (!listener_->running() || !listening_since_) {
    return "Stopped listening for announced streams; Browse... listens again";
  }
  return "Listening on " + listener_->endpoint().address + ":" + std::to_string(listener_->bound_port()) +
         " since " + local_clock_time(*listening_since_);
}

void AnnouncedStreamsWindow::open() {
  const Widgets& a = widgets_;
  const Theme& t = host_.theme();

  // The status is computed after the listen attempt so that the label reflects its outcome; a
  // failure also goes to the terminal.
  if (!listen()) host_.update_terminal(status_text());
  const std::string status = status_text();
  shown_status_ = status;

  // An open window is only given the new status and raised; its rows are left to the timer.
  if (tcl().call({"winfo", "exists", a.window}) == "1") {
    tcl().call({a.status_label, "configure", "-text", status});
    tcl().call({"raise", a.window});
    return;
  }
  tcl().call({"toplevel", a.window, "-background", t.window_bg});
  tcl().call({"wm", "title", a.window, "Announced Streams"});
  tcl().call({"wm", "geometry", a.window, "720x300"});
  // Closing destroys the window, but the timer keeps running: refresh() returns early while the
  // window does not exist.
  tcl().call({"wm", "protocol", a.window, "WM_DELETE_WINDOW",
              tcl().callback([this] { tcl().call({"destroy", widgets_.window}); }, "announced_streams close")});

  tcl().call({"ttk::style", "configure", "Announced.Treeview", "-background", t.entry_bg, "-fieldbackground",
              t.entry_bg, "-foreground", t.entry_fg, "-borderwidth", "0"});
  tcl().call({"ttk::style", "map", "Announced.Treeview", "-background", "selected " + t.list_selection});
  tcl().call({"ttk::style", "configure", "Announced.Treeview.Heading", "-background", t.button_bg, "-foreground",
              t.button_fg, "-relief", "flat"});
  tcl().call({"ttk::treeview", a.tree, "-style", "Announced.Treeview", "-show", "headings", "-selectmode", "browse",
              "-columns", "name group channels codec device", "-yscrollcommand", a.scroll + " set"});
  // Widths in the order of kColumns; both have five entries.
  const char* widths[] = {"200", "190", "80", "70", "140"};
  std::size_t i = 0;
  for (const auto& c : kColumns) {
    tcl().call({a.tree, "heading", c.first, "-text", c.second, "-anchor", "w"});
    tcl().call({a.tree, "column", c.first, "-width", widths[i], "-minwidth", widths[i], "-anchor", "w"});
    ++i;
  }
  tcl().call({"scrollbar", a.scroll, "-orient", "vertical", "-command", a.tree + " yview"});
  tcl().call({"label", a.status_label, "-text", status, "-anchor", "w", "-background", t.label_bg, "-foreground",
              t.label_fg});
  // One callback serves both the button and a double click on a row.
  const std::string use = tcl().callback([this] { choose(); }, "announced_streams choose");
  tcl().call({"button", a.use_button, "-text", "Use Stream", "-borderwidth", "0", "-background", t.button_bg,
              "-foreground", t.button_fg, "-highlightbackground", t.button_highlight, "-command", use});
  tcl().call({"bind", a.tree, "<Double-1>", use});
  tcl().call({"button", a.monitor_button, "-text", "Monitor", "-borderwidth", "0", "-background", t.button_bg,
              "-foreground", t.button_fg, "-highlightbackground", t.button_highlight, "-command",
              tcl().callback([this] { monitor(); }, "announced_streams monitor")});
  // The tree spans columns 0 to 2 with the scrollbar in 3; weight on column 0 and row 0 lets the
  // list and status label take extra space.
  tcl().call({"grid", a.tree, "-row", "0", "-column", "0", "-columnspan", "3", "-sticky", "nsew"});
  tcl().call({"grid", a.scroll, "-row", "0", "-column", "3", "-sticky", "ns"});
  tcl().call({"grid", a.status_label, "-row", "1", "-column", "0", "-sticky", "ew", "-padx", "4", "-pady", "2"});
  tcl().call({"grid", a.monitor_button, "-row", "1", "-column", "1", "-sticky", "e", "-padx", "4", "-pady", "2"});
  tcl().call({"grid", a.use_button, "-row", "1", "-column", "2", "-columnspan", "2", "-sticky", "e", "-padx", "4",
              "-pady", "2"});
  tcl().call({"grid", "columnconfigure", a.window, "0", "-weight", "1"});
  tcl().call({"grid", "rowconfigure", a.window, "0", "-weight", "1"});

  // Forgetting the last drawn generation forces refresh() to fill the new tree even when the
  // listener has heard nothing since the window was last open.
  shown_.clear();
  shown_generation_.reset();
  refresh();
  // The timer is registered once per object; reopening reuses it. It holds alive_ weakly, so after
  // destruction lock() fails and the callback does nothing.
  if (!refreshing_) {
    refreshing_ = true;
    host_.ui().every(refresh_period_, [this, alive = std::weak_ptr<int>(alive_)] {
      if (alive.lock()) refresh();
    });
  }
  tcl().call({"raise", a.window});
}

void AnnouncedStreamsWindow::refresh() {
  const Widgets& a = widgets_;
  if (!listener_ || tcl().call({"winfo", "exists", a.window}) != "1") return;
  // The status follows the listener (its socket may fail while the window is open).
  if (std::string status = status_text(); status != shown_status_) {
    tcl().call({a.status_label, "configure", "-text", status});
    shown_status_ = std::move(status);
  }
  const std::uint64_t generation = listener_->generation();
  // An unchanged generation leaves the rows as drawn, so the selection and scroll position are not
  // disturbed.
  if (shown_generation_ == generation) return;
  std::vector<orvo_module::AnnouncedStream> sessions = listener_->sessions();
  // Sorting by origin, session name and message hash gives the rows a stable order between
  // rebuilds.
  std::sort(sessions.begin(), sessions.end(), [](const auto& x, const auto& y) {
    return std::tie(x.origin, x.description.session_name, x.msg_id_hash) <
           std::tie(y.origin, y.description.session_name, y.msg_id_hash);
  });

  // The chosen row stays chosen while its session is listed.
  std::optional<std::pair<std::string, std::uint16_t>> chosen;
  // Row ids are "r" plus the index into shown_, e.g. "r3" gives 3; the choice is remembered by
  // origin and hash because indexes can shift after the rebuild.
  const std::string selection = tcl().call({a.tree, "selection"});
  if (!selection.empty()) {
    const std::string id = tcl().call({"lindex", selection, "0"});
    std::size_t index = std::stoul(id.substr(1));
    if (index < shown_.size()) chosen = std::make_pair(shown_[index].origin, shown_[index].msg_id_hash);
  }
  // Every row is deleted and reinserted, with ids numbered afresh from r0.
  tcl().call({a.tree, "delete", tcl().call({a.tree, "children", ""})});
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    const orvo_module::AnnouncedStream& s = sessions[i];
    const std::string id = "r" + std::to_string(i);
    tcl().call({a.tree, "insert", "", "end", "-id", id});
    const orvo_module::SdpSender& sender = s.description.sender;
    tcl().call({a.tree, "set", id, "name", s.description.session_name});
    tcl().call({a.tree, "set", id, "group", group_text(sender)});
    tcl().call({a.tree, "set", id, "channels", std::to_string(sender.numchannels)});
    tcl().call({a.tree, "set", id, "codec", orvo_module::value_text(sender.codec)});
    tcl().call({a.tree, "set", id, "device", s.origin});
    if (chosen && chosen->first == s.origin && chosen->second == s.msg_id_hash) {
      tcl().call({a.tree, "selection", "set", id});
    }
  }
  // shown_ is replaced only after the rows are inserted, so each id "rN" indexes the session it
  // shows.
  shown_ = std::move(sessions);
  shown_generation_ = generation;
}

// Reads only the first selected id; an index beyond shown_ gives null.
const orvo_module::AnnouncedStream* AnnouncedStreamsWindow::selected() {
  const Widgets& a = widgets_;
  const std::string selection = tcl().call({a.tree, "selection"});
  if (selection.empty()) return nullptr;
  const std::string id = tcl().call({"lindex", selection, "0"});
  std::size_t index = std::stoul(id.substr(1));
  return index < shown_.size() ? &shown_[index] : nullptr;
}

void AnnouncedStreamsWindow::choose() {
  const orvo_module::AnnouncedStream* chosen = selected();
  if (!chosen) return;
  // The SDP is handed over before the window is destroyed, since chosen points into shown_, which
  // destroying the window leaves untouched.
  host_.use_source_sdp(chosen->sdp);
  tcl().call({"destroy", widgets_.window});
}

void AnnouncedStreamsWindow::monitor() {
  const orvo_module::AnnouncedStream* chosen = selected();
  if (!chosen) return;
  const orvo_module::AnnouncedStream& s = *chosen;
  // The monitor is titled with the session name, or with the announcing device when the name is
  // empty.
  host_.open_sdp_monitor(s.description.session_name.empty() ? s.origin : s.description.session_name, s.sdp);
}
