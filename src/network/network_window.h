#pragma once
// The "Network" window: every listed device (the Devices table), the routes between them
// (the Routes list), the routing grid with "Route..." and the receivers of a filled cell,
// and "Find Devices...". All on the UI thread: the readings come from the window's own
// reader, whose workers never touch Tk; the window takes their snapshot on a timer.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/sap_listener.h"
#include "app/waits.h"
#include "app/window_host.h"
#include "client/network.h"
#include "client/network_events.h"
#include "client/network_view.h"

class FindDevicesDialog;
class RepairDialog;
class SnapshotsDialog;

class NetworkWindow {
 public:
  // The window's widgets and what it shows.
  struct View {
    std::string button = ".status_frame.network_button";
    std::string window = ".network";
    // The row of the window's tools ("Find Devices...", and what acts on the selected sender).
    std::string tools_frame = ".network.tools";
    std::string find_button = ".network.tools.find_button";
    std::string monitor_button = ".network.tools.monitor_button";
    std::string snapshots_button = ".network.tools.snapshots_button";
    std::string notebook = ".network.notebook";
    std::string devices_frame = ".network.notebook.devices";
    std::string devices_tree = ".network.notebook.devices.tree";
    std::string routes_frame = ".network.notebook.routes";
    std::string routes_tree = ".network.notebook.routes.tree";
    std::string routes_filter_field = ".network.notebook.routes.filter_field";
    std::string broken_only_check = ".network.notebook.routes.broken_only";
    std::string broken_only = "::orvo_var_network_broken_only";
    std::string repair_button = ".network.notebook.routes.repair_button";  // "Repair...": see RepairDialog
    std::string grid_frame = ".network.notebook.grid";
    std::string grid_corner = ".network.notebook.grid.corner";
    std::string grid_columns = ".network.notebook.grid.columns";  // sender headings: scroll sideways
    std::string grid_rows = ".network.notebook.grid.rows";        // device headings: scroll up and down
    std::string grid_body = ".network.notebook.grid.body";
    std::string grid_xscroll = ".network.notebook.grid.xscroll";
    std::string grid_yscroll = ".network.notebook.grid.yscroll";
    // Events: the changes the window's reading found, round by round (the code of
    // `orvo watch`), newest first; or, after "Open Log...", the events of a watcher's log.
    std::string events_frame = ".network.notebook.events";
    std::string events_tree = ".network.notebook.events.tree";
    std::string events_device_filter = ".network.notebook.events.device";  // a combobox
    std::string events_kind_filter = ".network.notebook.events.kind";      // a combobox
    std::string events_device = "::orvo_var_network_events_device";
    std::string events_kind = "::orvo_var_network_events_kind";
    std::string open_log_button = ".network.notebook.events.open_log";
    std::string own_events_button = ".network.notebook.events.own";
    network::ChangeFinder changes;
    std::vector<network::Event> events;  // the window's own, oldest first
    bool round_open = false;             // a round was started whose changes are not found yet
    std::optional<std::string> log_file;  // the watcher's log shown instead, when one was opened
    std::vector<network::Event> log_events;
    std::string status_label = ".network.status";
    std::string heading_tip = ".network.heading_tip";  // a heading's whole text, on hover or focus
    std::string route_dialog = ".network_route";
    std::string receivers_dialog = ".network_receivers";
    std::unique_ptr<network::NetworkReader> reader;
    DeviceList listed;                             // the list the reader was last given
    std::vector<network::DeviceReading> readings;  // as last taken from the reader
    std::vector<std::uint64_t> reading_stamps;     // the reader's stamps of `readings`
    std::vector<network::Route> routes;
    network_view::GridModel grid;
    network_view::GridGeometry geometry;
    std::optional<std::uint64_t> shown_generation;
    bool views_stale = true;  // readings taken that a hidden page has not shown yet
    std::vector<std::vector<std::string>> device_rows;  // the rows' texts, by list index
    std::vector<std::size_t> device_order;
    int sort_column = -1;
    bool sort_descending = false;
    std::vector<std::vector<std::string>> route_rows;  // as shown
    std::string route_filter_shown;
    bool broken_only_shown = false;
    bool grid_drawn = false;
    std::optional<std::pair<std::size_t, std::size_t>> grid_cursor;  // (row, column)
    std::optional<std::size_t> heading_cursor;  // the column heading that has the keyboard
    // The column last chosen in the grid (its heading, or a cell of it): the device's
    // address ("" outside the listed devices), the sender's UUID (or the source text) and
    // what the column stands for. "Monitor" on the grid takes it from here; it is
    // forgotten when no column of the grid stands for it any more.
    struct GridChoice {
      std::string address;
      std::string key;
      network_view::ColumnKind kind = network_view::ColumnKind::sender;
      std::string title;
    };
    std::optional<GridChoice> selected_sender;
    // The route chosen in the Routes list: the receiving device's address and the
    // receiver's UUID; forgotten when that row is no longer shown.
    std::optional<std::pair<std::string, std::string>> selected_route;
    std::vector<std::pair<std::string, std::string>> route_row_ids;  // the route of each shown row, as above
    // The device whose row of the Devices table is selected (its address).
    std::optional<std::string> selected_device;
    // Each page's status line (by the page's frame): the line shows the page in view.
    std::map<std::string, std::string> page_status;
    // The route being made in "Route...": receiving device and sender.
    std::optional<std::pair<std::size_t, std::size_t>> route_cell;
    unsigned long route_dialog_serial = 0;  // counts the dialogs opened; an answer for an older one is not shown in it
    std::vector<network::DeviceReading> route_readings;  // the two devices as they were read
    std::vector<std::pair<std::string, std::string>> cell_receivers;  // (device address, receiver UUID)
    std::vector<std::string> cell_receiver_labels;
    std::string cell_receivers_device;
    std::optional<network::Clock::time_point> last_round;
    unsigned long timer = 0;  // counts the window's openings; a timer of an older one ends
  };

  // `announcements` gives the SAP listener of the announced streams, or null while there
  // is none: the routes count an announced stream as a known source, and Find Devices
  // offers the devices that announce.
  NetworkWindow(WindowHost& host, const Waits& waits, std::function<orvo_module::SapListener*()> announcements);
  ~NetworkWindow();
  NetworkWindow(const NetworkWindow&) = delete;
  NetworkWindow& operator=(const NetworkWindow&) = delete;

  // The "Network" button at the right end of the main window's status bar.
  void build_button(const std::string& status_frame);
  void open();   // the "Network" button: opens the window, or raises the open one
  void close();  // ends its reads (within 1 s) and its timers
  void tick();   // one cycle of the window's timer
  void list_changed();  // the device list changed: rows follow at once
  void refresh_views(bool force);
  void show_devices();
  // The selected Devices row's state and clock, whole, in the window's status line.
  void show_selected_device_detail();
  void sort_devices(int column);
  void choose_device(const std::string& item);  // double-click: the connection sequence
  void show_routes();
  // The changes of the round that just ended, when every read of it has.
  void find_events();
  void show_events();
  // "Open Log...": the events of a watcher's log file (the file chosen in its dialog).
  void open_event_log(const std::string& path);
  // "Own Events": the window's own events again.
  void show_own_events();
  // The most events the window keeps of its own; the oldest go first.
  static constexpr std::size_t max_events = 10000;
  void build_grid();
  void draw_grid();
  void grid_pointer(double x, double y, bool click);
  void grid_key(const std::string& key);
  void choose_grid_cell(std::size_t row, std::size_t column);
  void open_route_dialog(std::size_t row, std::size_t column);
  void create_route();
  void open_cell_receivers(std::size_t row, std::size_t column);
  void remove_routed_receiver();
  void show_routed_receiver();
  // The status line of the page in view; of `page` (a page's frame) with two arguments.
  void show_status(const std::string& text);
  void show_status(const std::string& page, const std::string& text);
  // "Monitor": the source of the selected route on Routes, the chosen sender on the grid.
  void monitor_selected_sender();
  // What "Monitor" would open on `page` (a page's frame), or why it cannot.
  struct MonitorTarget {
    std::optional<std::pair<std::size_t, std::size_t>> sender;  // (reading, sender) indices
    std::string what;  // "device: label" of that sender
    std::string text;  // what it opens, or why it cannot
  };
  MonitorTarget monitor_target(const std::string& page);
  void choose_grid_column(std::size_t column);
  void route_selected();
  void show_heading_tip(std::size_t column, bool group, std::optional<std::pair<int, int>> at);
  void hide_heading_tip();
  void heading_key(const std::string& key);

  View& view() { return view_; }
  const View& view() const { return view_; }
  FindDevicesDialog& find_devices() { return *find_devices_; }
  RepairDialog& repair_dialog() { return *repair_dialog_; }
  // "Repair...": the repair plan for the routes as last read, in its dialog.
  void open_repair_dialog();
  // "Snapshots...": save the current reading, compare a snapshot with it.
  SnapshotsDialog& snapshots() { return *snapshots_; }

 private:
  tk::Interp& tcl() { return host_.tcl(); }
  tk::UiThread& ui() { return host_.ui(); }
  // The timer's next cycle, for the window's current opening.
  void schedule_tick();
  // Forgets a chosen sender, route or device row that no longer exists.
  void forget_gone_choices();
  void show_route_error(const std::string& text, network_view::RouteField field);

  WindowHost& host_;
  const Waits waits_;
  std::function<orvo_module::SapListener*()> announcements_;
  View view_;
  std::unique_ptr<FindDevicesDialog> find_devices_;
  std::unique_ptr<RepairDialog> repair_dialog_;
  std::unique_ptr<SnapshotsDialog> snapshots_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // held weakly by the timers
};
