#pragma once
// "Repair..." of the Network window's Routes tab: the plan for the routes whose sender is
// gone (which receiver takes which sender again, and how; which are left alone, and why),
// carried out when "Repair" is pressed, off the UI thread, each route's result shown in
// its row as it comes.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/window_host.h"
#include "client/network.h"
#include "client/route_repair.h"

class RepairDialog {
 public:
  struct View {
    std::string window = ".network_repair";
    std::string heading = ".network_repair.heading";
    std::string plan_tree = ".network_repair.plan";
    std::string repair_button = ".network_repair.buttons.repair";
    std::string close_button = ".network_repair.buttons.close";
    std::string status_label = ".network_repair.status";
    // What the open dialog shows: the plan, the readings it was made from, and the result
    // of each step once it is known.
    network::RepairPlan plan;
    std::vector<network::DeviceReading> readings;
    std::vector<std::optional<network::RepairResult>> results;
    bool running = false;  // a repair runs now
    bool done = false;     // the plan was carried out
    unsigned long serial = 0;  // counts the dialogs opened; a late result for an older one is dropped
  };

  explicit RepairDialog(WindowHost& host);
  RepairDialog(const RepairDialog&) = delete;
  RepairDialog& operator=(const RepairDialog&) = delete;

  // The readings the window took: the labels of the senders seen are remembered, so that a
  // gone sender's label is known.
  void saw(const std::vector<network::DeviceReading>& readings);
  // Opens the dialog over `parent` (or replaces the open one) with the plan for these
  // readings and their routes. `finished` is called on the UI thread after a repair.
  void open(const std::string& parent, std::vector<network::DeviceReading> readings,
            const std::vector<network::Route>& routes, std::function<void()> finished);
  // "Repair": carries out the plan on the window's background runner.
  void repair();
  void close();

  const View& view() const { return view_; }

 private:
  tk::Interp& tcl() { return host_.tcl(); }
  void show_row(std::size_t step);
  void show_summary();

  WindowHost& host_;
  View view_;
  network::KnownSenderLabels known_;
  std::function<void()> finished_;
};
