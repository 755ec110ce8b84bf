#pragma once
// "Snapshots..." of the Network window: saves the streams and routes of every listed
// device as the window last read them in one snapshot file (docs/snapshots.md), and
// compares such a file with the network as the window reads it now, the differences in
// a list coloured by kind. The file is written and read on the background runner; the
// comparison itself is the code `orvo snapshot diff` runs.
#include <functional>
#include <string>
#include <vector>

#include "app/window_host.h"
#include "client/network.h"
#include "client/snapshot.h"

class SnapshotsDialog {
 public:
  struct View {
    std::string window = ".network_snapshots";
    std::string note = ".network_snapshots.note";
    std::string buttons = ".network_snapshots.buttons";
    std::string save_button = ".network_snapshots.buttons.save_button";
    std::string compare_button = ".network_snapshots.buttons.compare_button";
    std::string close_button = ".network_snapshots.buttons.close_button";
    std::string list = ".network_snapshots.list";  // a treeview: device, kind, stream, detail
    std::string status_label = ".network_snapshots.status";
    // What the list shows: every difference of the last comparison, a row each, in the
    // order of the snapshot's devices; the rows' tags are the kinds ("missing", "extra",
    // "changed", "route", "unread", "settings").
    std::vector<snapshot::DeviceDifferences> differences;
    std::string compared_file;  // the file of the last comparison, "" before one
  };

  // `readings` gives the window's current reading of every listed device (UI thread).
  SnapshotsDialog(WindowHost& host, std::string parent,
                  std::function<const std::vector<network::DeviceReading>&()> readings);
  SnapshotsDialog(const SnapshotsDialog&) = delete;
  SnapshotsDialog& operator=(const SnapshotsDialog&) = delete;

  void open();   // opens the dialog, or raises the open one
  void close();
  // "Save...": the snapshot of the current reading written to `path`, whole or not at all.
  // Devices that did not answer are named and the save asks first whether to leave them
  // out. The file chosen in the save-file dialog comes here.
  void save_to(const std::string& path);
  // "Compare...": the differences between the snapshot in `path` and the current reading.
  void compare_with(const std::string& path);

  const View& view() const { return view_; }

  // The colour of a kind of difference in the list.
  static const char* kind_colour(snapshot::DifferenceKind kind);
  // A difference's row: device ("name (address)"), kind, stream, detail.
  static std::vector<std::string> difference_row(const snapshot::DeviceDifferences& device,
                                                 const snapshot::Difference& difference);

 private:
  tk::Interp& tcl() { return host_.tcl(); }
  void show_status(const std::string& text);
  void show_differences();
  // True while this opening of the dialog is the one a piece of background work started in.
  bool still_open(unsigned long opening);

  WindowHost& host_;
  std::string parent_;
  std::function<const std::vector<network::DeviceReading>&()> readings_;
  View view_;
  unsigned long opening_ = 0;  // counts the openings; a result for an older one is not shown
};
