#pragma once
// "Snapshots..." of the Network window: saves the streams and routes of every listed
// device as the window last read them in one snapshot file (docs/snapshots.md), compares
// such a file with the network as the window reads it now, the differences in a list
// coloured by kind, and applies one: the plan listed, confirmed, carried out, and the
// result of every step listed. The file is written and read, the network read for the
// plan and the plan carried out on the background runner; the comparison and the apply
// are the code `orvo snapshot diff` and `orvo snapshot apply` run.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/window_host.h"
#include "client/network.h"
#include "client/snapshot.h"
#include "client/snapshot_apply.h"

class SnapshotsDialog {
 public:
  struct View {
    std::string window = ".network_snapshots";
    std::string note = ".network_snapshots.note";
    std::string buttons = ".network_snapshots.buttons";
    std::string save_button = ".network_snapshots.buttons.save_button";
    std::string compare_button = ".network_snapshots.buttons.compare_button";
    std::string apply_button = ".network_snapshots.buttons.apply_button";
    // "Remove extra streams": the apply's prune, off at every opening.
    std::string prune_check = ".network_snapshots.buttons.prune_check";
    std::string prune_variable = "::network_snapshots_prune";
    std::string close_button = ".network_snapshots.buttons.close_button";
    std::string list = ".network_snapshots.list";  // a treeview: device, kind, stream, detail
    std::string status_label = ".network_snapshots.status";
    // What the list shows: every difference of the last comparison, a row each, in the
    // order of the snapshot's devices; the rows' tags are the kinds ("missing", "extra",
    // "changed", "route", "unread", "settings").
    std::vector<snapshot::DeviceDifferences> differences;
    std::string compared_file;  // the file of the last comparison, "" before one
    // The last apply: its plan (with each step's result once carried out), and where it
    // is. The list then shows the plan's steps, or their results, a row each, tagged with
    // the plan word or the result ("not done" as "not-done").
    std::optional<snapshot::ApplyPlan> apply;
    std::string applied_file;
    bool applying = false;  // reading, planning or carrying out now
    bool applied = false;   // the plan of `apply` was carried out
  };

  // `readings` gives the window's current reading of every listed device (UI thread).
  // `reread` asks the window to read the network again at once (after an apply).
  SnapshotsDialog(WindowHost& host, std::string parent,
                  std::function<const std::vector<network::DeviceReading>&()> readings,
                  std::function<void()> reread = {});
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
  // "Apply...": the snapshot in `path` read and checked, the network read and the plan
  // listed; confirmed with OK, it is carried out and each step's result listed, and the
  // window reads the network again. A file that is not a snapshot (or of a newer
  // version) or that names a device the list does not hold is said and nothing is sent.
  void apply_from(const std::string& path);

  const View& view() const { return view_; }

  // The colour of a kind of difference in the list.
  static const char* kind_colour(snapshot::DifferenceKind kind);
  // A difference's row: device ("name (address)"), kind, stream, detail.
  static std::vector<std::string> difference_row(const snapshot::DeviceDifferences& device,
                                                 const snapshot::Difference& difference);
  // An apply step's row: device, plan word (or the result once carried out), stream, note
  // (or the result's detail).
  static std::vector<std::string> apply_row(const snapshot::DeviceApply& device, const snapshot::ApplyStep& step,
                                            bool carried_out);

 private:
  tk::Interp& tcl() { return host_.tcl(); }
  void show_status(const std::string& text);
  void show_differences();
  void show_apply();
  void carry_out_apply(unsigned long opening);
  void set_buttons(const char* state);
  // True while this opening of the dialog is the one a piece of background work started in.
  bool still_open(unsigned long opening);

  WindowHost& host_;
  std::string parent_;
  std::function<const std::vector<network::DeviceReading>&()> readings_;
  std::function<void()> reread_;
  View view_;
  unsigned long opening_ = 0;  // counts the openings; a result for an older one is not shown
  bool carrying_out_ = false;  // an apply sends now: the dialog stays until its results are in
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // for the UI thread's delayed calls
};
