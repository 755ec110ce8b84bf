#pragma once
// The "Network" window: every listed device (the Devices table), the routes between them
// (the Routes list), the routing grid with "Route..." and the receivers of a filled cell,
// and "Find Devices...". All on the UI thread: the readings come from the window's own
// reader, whose workers never touch Tk; the window takes their snapshot on a timer.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/sap_listener.h"
#include "app/waits.h"
#include "app/window_host.h"
#include "client/network.h"
#include "client/network_view.h"

class FindDevicesDialog;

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
    std::string notebook = ".network.notebook";
    std::string devices_frame = ".network.notebook.devices";
    std::string devices_tree = ".network.notebook.devices.tree";
    std::string routes_frame = ".network.notebook.routes";
    std::string routes_tree = ".network.notebook.routes.tree";
    std::string routes_filter_field = ".network.notebook.routes.filter_field";
    std::string broken_only_check = ".network.notebook.routes.broken_only";
    std::string broken_only = "::orvo_var_network_broken_only";
    std::string grid_frame = ".network.notebook.grid";
    std::string grid_corner = ".network.notebook.grid.corner";
    std::string grid_columns = ".network.notebook.grid.columns";  // sender headings: scroll sideways
    std::string grid_rows = ".network.notebook.grid.rows";        // device headings: scroll up and down
    std::string grid_body = ".network.notebook.grid.body";
    std::string grid_xscroll = ".network.notebook.grid.xscroll";
    std::string grid_yscroll = ".network.notebook.grid.yscroll";
    std::string status_label = ".network.status";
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
    // The sender last chosen in the grid (its column heading, or a cell of its column):
    // the device's address and the sender's stream UUID. What acts on one sender (a
    // monitor of its stream) takes it from here.
    std::optional<std::pair<std::string, std::string>> selected_sender;
    // The route being made in "Route...": receiving device and sender.
    std::optional<std::pair<std::size_t, std::size_t>> route_cell;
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
  void show_status(const std::string& text);
  void monitor_selected_sender();

  View& view() { return view_; }
  const View& view() const { return view_; }
  FindDevicesDialog& find_devices() { return *find_devices_; }

 private:
  tk::Interp& tcl() { return host_.tcl(); }
  tk::UiThread& ui() { return host_.ui(); }
  // The timer's next cycle, for the window's current opening.
  void schedule_tick();

  WindowHost& host_;
  const Waits waits_;
  std::function<orvo_module::SapListener*()> announcements_;
  View view_;
  std::unique_ptr<FindDevicesDialog> find_devices_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // held weakly by the timers
};
