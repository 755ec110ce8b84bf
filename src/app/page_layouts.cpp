// The tab pages' layouts: which widgets each page places, and where.
#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "app/action_support.h"
#include "api/model_values.h"
#include "app/orvo_gui.h"

namespace {

// Grid placement with the page conventions: captions at the right edge with 2 pixels of
// margin, inputs and buttons stretched with 1 pixel of vertical margin, headers at the
// left edge.
struct Layout {
  // The window owner whose tcl() runs every placement; it is held by reference, so a Layout must
  // not outlive it.
  OrvoGui& g;

  // Builds one Tk grid command from the path, the cell and then the options in the order given;
  // for example grid(".x", 2, 1, {"-sticky", "e"}) runs "grid .x -row 2 -column 1 -sticky e".
  // Gridding a widget that is already placed moves it to the new cell.
  void grid(const std::string& path, int row, int column, std::initializer_list<std::string> options) {
    tk::Words w{"grid", path, "-row", std::to_string(row), "-column", std::to_string(column)};
    w.insert(w.end(), options);
    g.tcl().call(w);
  }
  // The margin defaults to 2 pixels; the transport rows of Add Senders pass "4" to line up with
  // their wider inputs.
  void caption(const std::string& path, int row, int column, const std::string& padx = "2") {
    grid(path, row, column, {"-sticky", "e", "-padx", padx});
  }
  // "nsew" makes the widget fill every cell it spans; span sets how many columns that is, starting
  // at column.
  void input(const std::string& path, int row, int column, int span = 1, const std::string& padx = "0") {
    grid(path, row, column, {"-columnspan", std::to_string(span), "-sticky", "nsew", "-pady", "1", "-padx", padx});
  }
  // Headers hug the left edge of their span, so a two-column header starts over the caption
  // column.
  void header(const std::string& path, int row, int column, int span = 1) {
    grid(path, row, column, {"-columnspan", std::to_string(span), "-sticky", "w"});
  }
};

}  // namespace

// Only places widgets that create_page_widgets has already made; a page key matching no branch
// leaves .main_frame empty once the previous page is forgotten. The device type is read once, so
// the whole page follows a single type even if it changes meanwhile.
void OrvoGui::build_ui(const std::string& page_key) {
  // An empty optional means no device type is known; comparing it with a string gives false, so
  // every type test below fails for it.
  const std::optional<std::string> device_type = type.get();
  // This check runs before the previous page is unplaced, so returning here leaves the current
  // page visible.
  if (page_key == "interfaces" && device_type == "Zephon Core") {
    // That type has no interface page: the page area keeps what it shows.
    set_active_tab("Settings");
    return;
  }

  // Unplace the previous page; the widgets keep their values.
  tcl().eval_trusted("foreach w [grid slaves .main_frame] {grid forget $w}");

  // Only widget paths are read from pages; gridding a path whose widget was never created fails in
  // Tk.
  const PageWidgets& p = pages;
  Layout l{*this};
  // On these two types, DSCP, TTL and payload type move to columns 4 and 5, and the packet time
  // and NIC dropdowns appear in rows 6 and 7.
  const bool nic_choice = is_one_of(device_type, {"Zephon Core", "Plexo I/O"});

  // Column 1 holds captions; columns 2 and 3 hold inputs, and a span of 2 fills both.
  if (page_key == "add_senders") {
    l.header(p.src_header, 1, 1, 2);
    l.caption(p.src_label_label, 2, 1);
    l.input(p.src_label_field, 2, 2, 2);
    l.caption(p.src_startport_label, 3, 1);
    l.input(p.src_startport_field, 3, 2, 2);
    l.caption(p.src_width_label, 4, 1);
    l.input(p.src_width_field, 4, 2, 2);
    l.caption(p.codec_label, 5, 1);
    // The two codec radios share cell (5, 2), one stuck to the left edge and one to the right, so
    // both fit in one cell.
    l.grid(p.l24_radio, 5, 2, {"-sticky", "w"});
    l.grid(p.l32_radio, 5, 2, {"-sticky", "e"});
    if (nic_choice) {
      l.caption(p.src_dscp_label, 2, 4);
      l.input(p.src_dscp_field, 2, 5);
      l.caption(p.src_ttl_label, 3, 4);
      l.input(p.src_ttl_field, 3, 5);
      l.caption(p.src_ptype_label, 4, 4);
      l.input(p.src_ptype_field, 4, 5);
      l.caption(p.src_ptime_label, 6, 1);
      l.input(p.src_select_ptime_dropdown, 6, 2, 2);
      l.caption(p.src_nic_label, 7, 1);
      l.input(p.src_nic_dropdown, 7, 2, 2);
    } else {
      l.caption(p.src_ptype_label, 2, 4);
      l.input(p.src_ptype_field, 2, 5);
      l.caption(p.src_dscp_label, 6, 1);
      l.input(p.src_dscp_field, 6, 2, 2);
      l.caption(p.src_ttl_label, 7, 1);
      l.input(p.src_ttl_field, 7, 2, 2);
    }
    // These captions head the Primary column 2 and the Secondary column 3 used by rows 9 and 10.
    l.grid(p.src_pri_label, 8, 2, {"-padx", "4"});
    l.grid(p.src_sec_label, 8, 3, {"-padx", "4"});
    l.caption(p.src_multicast_label, 9, 1, "4");
    l.input(p.src_multicast_pri_field, 9, 2, 1, "4");
    l.input(p.src_multicast_sec_field, 9, 3, 1, "4");
    l.caption(p.src_udp_label, 10, 1, "4");
    l.input(p.src_udp_pri_field, 10, 2, 1, "4");
    l.input(p.src_udp_sec_field, 10, 3, 1, "4");
    // Row 11 is left empty, which leaves a gap above the button.
    l.input(p.create_source_button, 12, 2, 2);
    // `bind` replaces the field's script, so laying out again leaves one behaviour.
    tcl().call({"bind", p.src_udp_sec_field, "<Return>", p.create_source_command});
  } else if (page_key == "add_receivers") {
    l.header(p.dst_header, 1, 1, 2);
    l.caption(p.dst_label_label, 2, 1);
    l.input(p.dst_label_field, 2, 2, 3);
    // With SSM, its radios share cell (2, 6) left and right; without it, a spacer still occupies
    // column 5, so the columns keep some width.
    if (ssm_capability) {
      l.caption(p.ssm_label, 2, 5);
      l.grid(p.ssm_true_radio, 2, 6, {"-sticky", "w"});
      l.grid(p.ssm_false_radio, 2, 6, {"-sticky", "e"});
    } else {
      l.grid(p.ssm_spacer, 2, 5, {"-padx", "5"});
    }
    l.caption(p.dst_startport_label, 3, 1);
    l.input(p.dst_startport_field, 3, 2, 3);
    l.grid(p.advertised_ip_label, 3, 6, {"-sticky", "w"});
    l.caption(p.dst_width_label, 4, 1);
    l.input(p.dst_width_field, 4, 2, 3);
    // The field and "View Senders" share a cell; the field's right margin keeps the
    // button's room beside it, so the button never covers what is typed.
    const std::string beside = std::to_string(std::stoi(tcl().call({"winfo", "reqwidth", p.populate_list_button})) + 2);
    // For example, a button that asks for 90 pixels gives beside = "92" and padx the Tcl list "2
    // 92": 2 pixels on the left and 92 on the right. std::stoi throws if winfo does not return a
    // number.
    l.grid(p.advertised_ip, 4, 6, {"-sticky", "w", "-padx", tcl().call({"list", "2", beside}), "-pady", "1"});
    l.grid(p.populate_list_button, 4, 6, {"-sticky", "e", "-pady", "1"});
    l.caption(p.dst_linkoffset_label, 5, 1);
    l.input(p.dst_linkoffset_field, 5, 2, 3);
    // The sender list panel spans rows 5 to 10 of column 6, beside the form rows.
    l.grid(p.advertised_sources_frame, 5, 6, {"-rowspan", "6", "-sticky", "nsew", "-padx", "2", "-pady", "1"});
    if (nic_choice) {
      l.caption(p.dst_nic_label, 6, 1);
      l.input(p.dst_nic_dropdown, 6, 2, 3);
    } else {
      // Without the NIC dropdown, a spacer across columns 1 to 3 keeps row 6 from collapsing, so
      // the rows below stay in place.
      l.grid(p.dst_nic_spacer, 6, 1, {"-columnspan", "3"});
    }
    l.caption(p.protocol_label, 7, 1);
    l.input(p.protocol_dropdown, 7, 2, 3);
    l.caption(p.dst_senderinfo_label, 8, 1);
    // The sender info box spans columns 2 and 3, and its "Change Info" button takes column 4.
    l.input(p.dst_senderinfo_frame, 8, 2, 2);
    l.input(p.change_senderinfo_button, 8, 4);
    // This function places nothing in rows 9 and 10 of this page.
    l.input(p.create_dest_button, 11, 2, 3);
    l.input(p.advertised_sources_button, 11, 6);
    // Return in the link offset field runs the same command as "Create Receiver"; bind replaces
    // any earlier script, so repeated layouts keep one binding.
    tcl().call({"bind", p.dst_linkoffset_field, "<Return>", p.create_dest_command});
  } else if (page_key == "sessions") {
    l.header(p.sess_header, 1, 1, 2);
    l.header(p.stream_header, 1, 3, 2);
    l.grid(p.sess_spacer, 2, 1, {"-columnspan", "2"});
    l.caption(p.remove_uuid_label, 2, 3);
    l.input(p.remove_uuid_field, 2, 4, 3);
    // The 50-pixel side margins narrow the button inside its two-column span.
    l.grid(p.view_senders_button, 3, 1, {"-columnspan", "2", "-sticky", "nsew", "-pady", "1", "-padx", "50"});
    l.grid(p.remove_sender_radio, 3, 4, {"-sticky", "w"});
    l.grid(p.remove_receiver_radio, 3, 5, {"-sticky", "w"});
    l.grid(p.view_receivers_button, 4, 1, {"-columnspan", "2", "-sticky", "nsew", "-pady", "1", "-padx", "50"});
    l.input(p.query_stream_button, 4, 4);
    l.input(p.get_sdp_button, 4, 5);
    l.input(p.monitor_stream_button, 4, 6);
    l.input(p.remove_stream_button, 5, 4, 2);
    l.caption(p.stream_parameter_label, 6, 3);
    l.input(p.stream_parameter_dropdown, 6, 4, 2);
    l.caption(p.update_label, 7, 3);
    l.input(p.update_field, 7, 4, 2);
    l.input(p.update_stream_button, 8, 4, 2);
    l.input(p.remove_all_sources_button, 9, 4, 2);
    l.input(p.remove_all_destinations_button, 10, 4, 2);
  } else if (page_key == "settings") {
    // The three panels sit side by side in row 1. Tk grids each widget into its parent by default,
    // so the rows and columns that follow count within whatever parent each path names.
    l.grid(p.sync_frame, 1, 1, {"-sticky", "nsew", "-padx", "1", "-pady", "1"});
    l.grid(p.global_frame, 1, 2, {"-sticky", "nsew", "-padx", "1", "-pady", "1"});
    l.grid(p.diag_frame, 1, 3, {"-sticky", "nsew", "-padx", "1", "-pady", "1"});
    // PTP Settings panel.
    auto cap = [&](const std::string& path, int row, int column) {
      l.grid(path, row, column, {"-sticky", "e", "-padx", "4"});
    };
    auto in = [&](const std::string& path, int row, int column, int span = 1) {
      l.grid(path, row, column, {"-columnspan", std::to_string(span), "-sticky", "nsew", "-pady", "1", "-padx", "4"});
    };
    // Row 2 is left empty under the panel header.
    l.grid(p.sync_label, 1, 1, {"-columnspan", "2", "-sticky", "w", "-padx", "4"});
    cap(p.domain_label, 3, 1);
    in(p.domain_field, 3, 2, 2);
    cap(p.priority1_label, 4, 1);
    in(p.priority1_field, 4, 2, 2);
    cap(p.priority2_label, 5, 1);
    in(p.priority2_field, 5, 2, 2);
    cap(p.slave_only_label, 6, 1);
    l.grid(p.true_radio, 6, 2, {"-padx", "4"});
    l.grid(p.false_radio, 6, 3, {"-padx", "4"});
    l.grid(p.eth1_label, 7, 2, {"-padx", "4"});
    l.grid(p.eth2_label, 7, 3, {"-padx", "4"});
    cap(p.sync_int_label, 8, 1);
    in(p.pri_sync_int_dropdown, 8, 2);
    in(p.sec_sync_int_dropdown, 8, 3);
    cap(p.announce_int_label, 9, 1);
    in(p.pri_announce_int_dropdown, 9, 2);
    in(p.sec_announce_int_dropdown, 9, 3);
    cap(p.announce_timeout_label, 10, 1);
    in(p.pri_announce_timeout_field, 10, 2);
    in(p.sec_announce_timeout_field, 10, 3);
    in(p.apply_config_button, 11, 2, 2);
    // Global Settings panel.
    auto update = [&](const std::string& path, int row) {
      l.grid(path, row, 2, {"-columnspan", "2", "-sticky", "nsew", "-pady", "4", "-padx", "4"});
    };
    l.grid(p.global_header, 1, 1, {"-columnspan", "2", "-sticky", "w", "-padx", "4"});
    cap(p.ptime_label, 2, 1);
    in(p.select_ptime_dropdown, 2, 2, 2);
    // Row 3 is skipped, leaving a gap between the dropdown and its button.
    update(p.change_global_button, 4);
    l.grid(p.running_levels_header, 5, 1, {"-columnspan", "2", "-sticky", "w", "-padx", "4"});
    cap(p.operatinglevel_label, 6, 1);
    in(p.select_operatinglevel_dropdown, 6, 2, 2);
    cap(p.headroom_label, 7, 1);
    in(p.select_headroom_dropdown, 7, 2, 2);
    update(p.change_running_levels_button, 10);
    // Diagnostic panel.
    l.header(p.diag_header, 1, 1);
    l.input(p.view_hardware_info_button, 4, 1);
    l.input(p.view_sync_info_button, 5, 1);
    l.input(p.view_ports_button, 6, 1);
    l.grid(p.diag_spacer, 7, 1, {"-columnspan", "5"});
    l.input(p.view_hca_log, 8, 1);
    l.input(p.view_fw_ver, 9, 1);
    l.input(p.reboot_button, 10, 1);
  } else if (page_key == "interfaces") {
    // With no device type nothing is known about the interfaces: the page stays empty
    // (and its "Update" disabled, see the field watcher).
    if (!device_type) return;
    // For example, block(h, 1, 5, 3) puts the header at row 5, column 3, across two columns, then
    // address, mask and gateway in rows 6 to 8, with captions in column 3 and fields in column 4.
    auto block = [&](const std::string& header, int nic, int row, int column) {
      l.header(header, row, column, 2);
      NicFields f = p.nic(nic);
      l.caption(f.ip_label, row + 1, column);
      l.input(f.ip_field, row + 1, column + 1);
      l.caption(f.mask_label, row + 2, column);
      l.input(f.mask_field, row + 2, column + 1);
      l.caption(f.gw_label, row + 3, column);
      l.input(f.gw_field, row + 3, column + 1);
    };
    // Row 5 lies just below one tier of blocks (rows 1 to 4); the Plexo branch stacks two tiers
    // (rows 1 to 8), so its button moves to row 9.
    int update_row = 5;
    // The exact "Plexo I/O" test comes first, so that type never reaches the substring test below.
    if (*device_type == "Plexo I/O") {
      block(p.nic_5_header, 0, 1, 1);
      block(p.nic_6_header, 1, 1, 3);
      block(p.nic_2_header, 2, 5, 1);
      block(p.nic_3_header, 3, 5, 3);
      update_row = 9;
    } else if (device_type->find("SG") != std::string::npos) {
      block(p.nic_5_header, 0, 1, 1);
      block(p.nic_6_header, 1, 1, 3);
    } else if (*device_type == "Voxa Panel") {
      block(p.nic_5_header, 0, 1, 1);
    } else {
      // Every other type shows the fields of NIC numbers 5 and 6, whereas the branches above use
      // numbers 0 to 3.
      block(p.nic_5_header, 5, 1, 1);
      block(p.nic_6_header, 6, 1, 3);
    }
    // The button spans four columns, the width of two side-by-side blocks.
    l.grid(p.update_nics_button, update_row, 1, {"-columnspan", "4", "-sticky", "nsew", "-pady", "3"});
  }
}

// Lays out each variant with the window withdrawn and keeps the widest window and the tallest
// main_frame. It then restores the device type, the SSM flag and the status texts, sets the
// minimum size and geometry, and shows the window.
void OrvoGui::fit_window_to_pages() {
  // Every page, under each device type and capability that changes its layout, and the
  // "Add Receivers" sender row in both of its forms.
  struct Variant {
    // One build_ui page key.
    const char* page;
    // The device type the variant is laid out under.
    std::optional<std::string> type;
    // The SSM capability the variant is laid out with.
    bool ssm;
    // When true, the "from sdp" sender row is laid out on top of the page.
    bool sdp_row;
  };
  // Each interfaces entry reaches a different branch of build_ui: an exact Plexo match, a name
  // containing "SG", "Voxa Panel", and one that falls through to the last branch.
  const Variant variants[] = {
      {"add_senders", std::nullopt, false, false},
      {"add_senders", "Plexo I/O", false, false},
      {"add_receivers", std::nullopt, false, false},
      {"add_receivers", "Plexo I/O", true, false},
      {"add_receivers", "Plexo I/O", true, true},
      {"sessions", std::nullopt, false, false},
      {"settings", std::nullopt, false, false},
      {"interfaces", "Plexo I/O", false, false},
      {"interfaces", "SG Analogue 48x16 I/O", false, false},
      {"interfaces", "Voxa Panel", false, false},
      {"interfaces", "Tolva-X Core", false, false},
  };
  // std::stoi throws std::invalid_argument if Tk answers with something that is not a number.
  auto number = [this](const tk::Words& words) { return std::stoi(tcl().call(words)); };
  // The loop overwrites the type and the SSM flag; both are saved here and put back after it.
  const std::optional<std::string> kept_type = type.get();
  const bool kept_ssm = ssm_capability;

  // The status bar at its widest: the longest device type and address it can show.
  std::string longest_type;
  // Longest by character count; on a tie, the first type found is kept.
  for (std::string_view t : models::device_types()) {
    if (t.size() > longest_type.size()) longest_type = t;
  }
  // The texts shown now are saved so they can be restored after measuring.
  const std::string shown_type = tcl().call({status.online_status, "cget", "-text"});
  const std::string shown_ip = tcl().call({status.device_ip, "cget", "-text"});
  tcl().call({status.online_status, "configure", "-text", longest_type});
  tcl().call({status.device_ip, "configure", "-text", "255.255.255.255"});

  // Withdrawn while the pages are tried, the window maps none of its widgets, so no
  // layout that is only measured is drawn; it maps once, at its opening size.
  tcl().call({"wm", "withdraw", "."});
  // 683 pixels is the smallest opening width, whatever the pages ask for.
  int width = 683, page_height = 0;
  const PageWidgets& p = pages;
  for (const auto& v : variants) {
    type.set(v.type);
    ssm_capability = v.ssm;
    build_ui(v.page);
    // The active tab and the protocol variable are set so the watcher behaves as on a user's pick,
    // then both are restored; the row it lays out stays placed for the measurement below.
    if (v.sdp_row) {
      // The sender-type watcher lays the row out, as it does when the user picks "from sdp".
      const std::string kept_tab = active_tab.get();
      const std::string kept_protocol = tcl().get_var(p.protocol);
      active_tab.set("Add Receivers");
      tcl().set_var(p.protocol, "from sdp");
      protocol_watcher_cycle();
      tcl().set_var(p.protocol, kept_protocol);
      active_tab.set(kept_tab);
    }
    // Makes Tk recompute the requested sizes of the new layout, so reqwidth and reqheight reflect
    // this variant.
    tcl().call({"update", "idletasks"});
    // Width is measured on the whole toplevel; height only on main_frame, because
    // height_below_device_bar adds the other parts.
    width = std::max(width, number({"winfo", "reqwidth", "."}));
    page_height = std::max(page_height, number({"winfo", "reqheight", main_frame}));
  }
  tcl().call({status.online_status, "configure", "-text", shown_type});
  tcl().call({status.device_ip, "configure", "-text", shown_ip});
  type.set(kept_type);
  ssm_capability = kept_ssm;

  opening_width_ = width;
  largest_page_height_ = page_height;
  // The device list may have been shown meanwhile: lay its bar out for this width.
  if (tcl().call({"winfo", "manager", add_device_button}).empty()) {
    fit_window_height();
  } else {
    flow_device_bar();
  }
  // Reads back the minimum height that the branch above left set; for example, "wm minsize ."
  // giving "683 640" makes lindex 1 yield 640.
  opening_height_ = std::stoi(tcl().call({"lindex", tcl().call({"wm", "minsize", "."}), "1"}));
  // Geometry is given as WIDTHxHEIGHT, for example "683x640".
  tcl().call({"wm", "geometry", ".", std::to_string(opening_width_) + "x" + std::to_string(opening_height_)});
  tcl().call({"wm", "deiconify", "."});
}

// Adds the status bar, the tab bar, the tallest page and a ten-line terminal. For example, a line
// spacing of 15, pady of 2, border of 1 and highlight of 0 give 150 + 4 + 2 + 0 = 156 pixels of
// terminal.
int OrvoGui::height_below_device_bar() {
  auto number = [this](const tk::Words& words) { return std::stoi(tcl().call(words)); };
  std::string font = tcl().call({term_text, "cget", "-font"});
  int terminal = 10 * number({"font", "metrics", font, "-linespace"}) + 2 * number({term_text, "cget", "-pady"}) +
                 2 * number({term_text, "cget", "-borderwidth"}) +
                 2 * number({term_text, "cget", "-highlightthickness"});
  return number({"winfo", "reqheight", status_frame}) + number({"winfo", "reqheight", tab_frame}) +
         largest_page_height_ + terminal;
}

// Sets the minimum size to the opening width and at least 600 pixels of height.
void OrvoGui::fit_window_height() {
  // The bar's configured -height option, not its requested height.
  int bar = std::stoi(tcl().call({device_frame, "cget", "-height"}));
  // Only when there are no device buttons and the "+" button is not placed; in that case the
  // configured height does not describe the bar yet.
  if (device_buttons_.empty() && tcl().call({"winfo", "manager", add_device_button}).empty()) {
    // The bar is not laid out yet: it will hold at least the "+" button.
    bar = std::stoi(tcl().call({"winfo", "reqheight", add_device_button}));
  }
  int height = std::max(600, bar + height_below_device_bar());
  tcl().call({"wm", "minsize", ".", std::to_string(opening_width_), std::to_string(height)});
}
