/*
 * Names every Tk widget of the tool's pages and every Tcl global variable that holds a dropdown or
 * radio choice, as plain strings, so the code that builds, lays out and reads the pages shares one
 * spelling of each. Widget members are dotted Tk paths whose leading segments name the parent, so
 * a widget inside sync_frame, global_frame or diag_frame can only be created after that frame.
 * Variable members start with "::", the Tcl global namespace. NicFields and nic() gather the six
 * names of one interface, and nic_numbers lists which interfaces have them.
 */
#pragma once
// The widgets of the five tab pages (Tk path names), and the PTP interval maps.
//
// Every widget is created once at start-up as a child of the page area ".main_frame"
// (the Settings page inside its three panels) and lives for the whole run; laying out a
// page only places and unplaces them, so typed values survive page changes.
//
// Dropdowns and radio groups keep their value in a Tcl global variable of ours, named
// here beside the widget (e.g. `src_ptime` for `src_select_ptime_dropdown`). Read and write
// them on the UI thread with `tcl().get_var(name)` / `tcl().set_var(name, value)`.
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/settings_values.h"

// One interface's three fields and their captions on the Interfaces page.
struct NicFields {
  // Each _label member is the caption beside the entry named by the _field member after it; the
  // pairs are IP address, mask and gateway.
  std::string ip_label, ip_field, mask_label, mask_field, gw_label, gw_field;
};

// Every member has a default initialiser, so a default-constructed PageWidgets already holds all
// the names; only create_source_command and create_dest_command start empty. Copying one copies
// the names only, since the widgets themselves live in Tk.
struct PageWidgets {
  // --- Add Senders ---------------------------------------------------------------
  std::string src_header = ".main_frame.src_header";
  std::string src_label_label = ".main_frame.src_label_label";
  std::string src_label_field = ".main_frame.src_label_field";
  std::string src_startport_label = ".main_frame.src_startport_label";
  std::string src_startport_field = ".main_frame.src_startport_field";
  std::string src_width_label = ".main_frame.src_width_label";
  std::string src_width_field = ".main_frame.src_width_field";
  std::string src_dscp_label = ".main_frame.src_dscp_label";
  std::string src_dscp_field = ".main_frame.src_dscp_field";
  std::string src_ttl_label = ".main_frame.src_ttl_label";
  std::string src_ttl_field = ".main_frame.src_ttl_field";
  std::string src_ptype_label = ".main_frame.src_ptype_label";
  std::string src_ptype_field = ".main_frame.src_ptype_field";
  std::string codec_label = ".main_frame.codec_label";
  // Both codec radios write to the variable codec, 0 for l24_radio and 1 for l32_radio. Read the
  // choice from codec, not from the radio paths.
  std::string l24_radio = ".main_frame.l24_radio";  // value 0
  std::string l32_radio = ".main_frame.l32_radio";  // value 1
  std::string codec = "::orvo_var_codec";
  // The sender packet time has its own variable, src_ptime, kept apart from the global ptime on
  // the Settings page, so a choice in one leaves the other unchanged.
  std::string src_ptime_label = ".main_frame.src_ptime_label";
  std::string src_select_ptime_dropdown = ".main_frame.src_select_ptime_dropdown";
  std::string src_ptime = "::orvo_var_src_ptime";
  std::string src_nic_label = ".main_frame.src_nic_label";
  // The interface picked for a new sender is read from src_nic; this path is only the widget that
  // sets it.
  std::string src_nic_dropdown = ".main_frame.src_nic_dropdown";
  std::string src_nic = "::orvo_var_src_nic";
  // src_pri_label and src_sec_label head the primary and secondary columns; the multicast and UDP
  // rows below each have one field per column.
  std::string src_pri_label = ".main_frame.src_pri_label";
  std::string src_sec_label = ".main_frame.src_sec_label";
  std::string src_multicast_label = ".main_frame.src_multicast_label";
  std::string src_multicast_pri_field = ".main_frame.src_multicast_pri_field";
  std::string src_multicast_sec_field = ".main_frame.src_multicast_sec_field";
  std::string src_udp_label = ".main_frame.src_udp_label";
  std::string src_udp_pri_field = ".main_frame.src_udp_pri_field";
  std::string src_udp_sec_field = ".main_frame.src_udp_sec_field";
  std::string create_source_button = ".main_frame.create_source_button";

  // --- Add Receivers -------------------------------------------------------------
  std::string dst_header = ".main_frame.dst_header";
  std::string dst_label_label = ".main_frame.dst_label_label";
  std::string dst_label_field = ".main_frame.dst_label_field";
  std::string dst_startport_label = ".main_frame.dst_startport_label";
  std::string dst_startport_field = ".main_frame.dst_startport_field";
  std::string dst_width_label = ".main_frame.dst_width_label";
  std::string dst_width_field = ".main_frame.dst_width_field";
  std::string dst_linkoffset_label = ".main_frame.dst_linkoffset_label";
  std::string dst_linkoffset_field = ".main_frame.dst_linkoffset_field";
  std::string dst_nic_label = ".main_frame.dst_nic_label";
  std::string dst_nic_dropdown = ".main_frame.dst_nic_dropdown";
  std::string dst_nic = "::orvo_var_dst_nic";
  std::string dst_nic_spacer = ".main_frame.dst_nic_spacer";  // row 6 when no NIC choice
  std::string protocol_label = ".main_frame.protocol_label";
  std::string protocol_dropdown = ".main_frame.protocol_dropdown";
  std::string protocol = "::orvo_var_protocol";
  // The two text boxes: `_field` is the text widget (read and write it), `_frame` holds it
  // with its scroll bar and is what the grid places (row 8, columns 2 to 3).
  std::string dst_senderinfo_label = ".main_frame.dst_senderinfo_label";
  // Each text widget is a child of its _frame, so gridding or removing the frame moves the text
  // and its scroll bar together; grid the _frame path, never the _field path.
  std::string dst_senderinfo_frame = ".main_frame.dst_senderinfo_frame";
  // While a Tk text widget is disabled it ignores inserts and deletes, so code that fills the
  // sender info must set its state to normal first and may disable it again afterwards.
  std::string dst_senderinfo_field = ".main_frame.dst_senderinfo_frame.text";  // disabled
  std::string change_senderinfo_button = ".main_frame.change_senderinfo_button";
  std::string dst_sdp_label = ".main_frame.dst_sdp_label";
  std::string dst_sdp_frame = ".main_frame.dst_sdp_frame";
  // Read the SDP text from this inner text path; dst_sdp_frame holds no text of its own.
  std::string dst_sdp_field = ".main_frame.dst_sdp_frame.text";
  std::string browse_sdp_button = ".main_frame.browse_sdp_button";  // row 8, column 4 with "from sdp"
  std::string ssm_label = ".main_frame.ssm_label";
  std::string ssm_true_radio = ".main_frame.ssm_true_radio";    // value 1
  std::string ssm_false_radio = ".main_frame.ssm_false_radio";  // value 0
  // get_var returns text, so compare the SSM choice with "1" and "0", not with numbers.
  std::string ssm = "::orvo_var_ssm";
  std::string ssm_spacer = ".main_frame.ssm_spacer";  // row 2, column 5 without SSM
  std::string advertised_ip_label = ".main_frame.advertised_ip_label";
  std::string advertised_ip = ".main_frame.advertised_ip";
  std::string populate_list_button = ".main_frame.populate_list_button";
  std::string advertised_sources_frame = ".main_frame.advertised_sources_frame";
  // The list and its scroll bar are children of advertised_sources_frame, so the layout places
  // only that frame.
  std::string advertised_sources_list = ".main_frame.advertised_sources_frame.list";
  std::string advertised_sources_scroll = ".main_frame.advertised_sources_frame.scroll";
  std::string advertised_sources_button = ".main_frame.advertised_sources_button";
  std::string create_dest_button = ".main_frame.create_dest_button";

  // --- Sessions ------------------------------------------------------------------
  std::string sess_header = ".main_frame.sess_header";
  std::string sess_spacer = ".main_frame.sess_spacer";
  std::string view_senders_button = ".main_frame.view_senders_button";
  std::string view_receivers_button = ".main_frame.view_receivers_button";
  std::string stream_header = ".main_frame.stream_header";
  std::string remove_uuid_label = ".main_frame.remove_uuid_label";
  std::string remove_uuid_field = ".main_frame.remove_uuid_field";
  std::string remove_sender_radio = ".main_frame.remove_sender_radio";      // value 0
  std::string remove_receiver_radio = ".main_frame.remove_receiver_radio";  // value 1
  std::string remove_sender_receiver = "::orvo_var_remove_sender_receiver";
  std::string query_stream_button = ".main_frame.query_stream_button";
  std::string get_sdp_button = ".main_frame.get_sdp_button";
  std::string monitor_stream_button = ".main_frame.monitor_stream_button";
  std::string remove_stream_button = ".main_frame.remove_stream_button";
  std::string stream_parameter_label = ".main_frame.stream_parameter_label";
  std::string stream_parameter_dropdown = ".main_frame.stream_parameter_dropdown";
  std::string stream_parameter = "::orvo_var_stream_parameter";
  std::string update_label = ".main_frame.update_label";
  std::string update_field = ".main_frame.update_field";
  std::string update_stream_button = ".main_frame.update_stream_button";
  std::string remove_all_sources_button = ".main_frame.remove_all_sources_button";
  std::string remove_all_destinations_button = ".main_frame.remove_all_destinations_button";

  // --- Settings: PTP Settings panel --------------------------------------------------
  std::string sync_frame = ".main_frame.sync_frame";
  std::string sync_label = ".main_frame.sync_frame.sync_label";  // header "PTP Settings"
  std::string domain_label = ".main_frame.sync_frame.domain_label";
  std::string domain_field = ".main_frame.sync_frame.domain_field";
  std::string priority1_label = ".main_frame.sync_frame.priority1_label";
  std::string priority1_field = ".main_frame.sync_frame.priority1_field";
  std::string priority2_label = ".main_frame.sync_frame.priority2_label";
  std::string priority2_field = ".main_frame.sync_frame.priority2_field";
  std::string slave_only_label = ".main_frame.sync_frame.slave_only_label";
  // These radio paths are named generically and write slave_only, unlike ssm_true_radio and
  // ssm_false_radio on the receiver page, which write ssm.
  std::string true_radio = ".main_frame.sync_frame.true_radio";    // value 1
  std::string false_radio = ".main_frame.sync_frame.false_radio";  // value 0
  std::string slave_only = "::orvo_var_slave_only";
  std::string eth1_label = ".main_frame.sync_frame.eth1_label";
  std::string eth2_label = ".main_frame.sync_frame.eth2_label";
  std::string sync_int_label = ".main_frame.sync_frame.sync_int_label";
  std::string pri_sync_int_dropdown = ".main_frame.sync_frame.pri_sync_int_dropdown";
  // Each PTP interval has a separate variable per column, pri_ and sec_, so the two are set and
  // read independently.
  std::string pri_sync_int = "::orvo_var_pri_sync_int";
  std::string sec_sync_int_dropdown = ".main_frame.sync_frame.sec_sync_int_dropdown";
  std::string sec_sync_int = "::orvo_var_sec_sync_int";
  std::string announce_int_label = ".main_frame.sync_frame.announce_int_label";
  std::string pri_announce_int_dropdown = ".main_frame.sync_frame.pri_announce_int_dropdown";
  std::string pri_announce_int = "::orvo_var_pri_announce_int";
  std::string sec_announce_int_dropdown = ".main_frame.sync_frame.sec_announce_int_dropdown";
  std::string sec_announce_int = "::orvo_var_sec_announce_int";
  std::string announce_timeout_label = ".main_frame.sync_frame.announce_timeout_label";
  // The announce timeouts are plain entries with no Tcl variable, so their values are read from
  // these widget paths directly.
  std::string pri_announce_timeout_field = ".main_frame.sync_frame.pri_announce_timeout_field";
  std::string sec_announce_timeout_field = ".main_frame.sync_frame.sec_announce_timeout_field";
  std::string apply_config_button = ".main_frame.sync_frame.apply_config_button";

  // --- Settings: Global Settings panel --------------------------------------------------
  std::string global_frame = ".main_frame.global_frame";
  std::string global_header = ".main_frame.global_frame.global_header";
  std::string ptime_label = ".main_frame.global_frame.ptime_label";
  std::string select_ptime_dropdown = ".main_frame.global_frame.select_ptime_dropdown";
  // The global packet time, separate from src_ptime on the Add Senders page.
  std::string ptime = "::orvo_var_ptime";
  std::string change_global_button = ".main_frame.global_frame.change_global_button";
  std::string running_levels_header = ".main_frame.global_frame.running_levels_header";
  std::string operatinglevel_label = ".main_frame.global_frame.operatinglevel_label";
  std::string select_operatinglevel_dropdown = ".main_frame.global_frame.select_operatinglevel_dropdown";
  std::string operatinglevel = "::orvo_var_operatinglevel";
  std::string headroom_label = ".main_frame.global_frame.headroom_label";
  std::string select_headroom_dropdown = ".main_frame.global_frame.select_headroom_dropdown";
  std::string headroom = "::orvo_var_headroom";
  std::string change_running_levels_button = ".main_frame.global_frame.change_running_levels_button";
  // The microphone impedance switch: a value of this panel shown nowhere (empty at start).
  std::string impedance = "::orvo_var_impedance";

  // --- Settings: Diagnostic panel ----------------------------------------------------
  std::string diag_frame = ".main_frame.diag_frame";
  std::string diag_header = ".main_frame.diag_frame.diag_header";
  std::string view_hardware_info_button = ".main_frame.diag_frame.view_hardware_info_button";
  std::string view_sync_info_button = ".main_frame.diag_frame.view_sync_info_button";
  std::string view_ports_button = ".main_frame.diag_frame.view_ports_button";
  std::string diag_spacer = ".main_frame.diag_frame.diag_spacer";
  std::string view_hca_log = ".main_frame.diag_frame.view_hca_log";
  std::string view_fw_ver = ".main_frame.diag_frame.view_fw_ver";
  std::string reboot_button = ".main_frame.diag_frame.reboot_button";

  // --- Interfaces ------------------------------------------------------------------
  std::string nic_5_header = ".main_frame.nic_5_header";  // "Eth 1"
  std::string nic_6_header = ".main_frame.nic_6_header";  // "Eth 2"
  std::string nic_2_header = ".main_frame.nic_2_header";  // "Eth 3"
  std::string nic_3_header = ".main_frame.nic_3_header";  // "Eth 4"
  std::string nic_0_ip_field = ".main_frame.nic_0_ip_field";
  std::string nic_0_mask_field = ".main_frame.nic_0_mask_field";
  std::string nic_0_gw_field = ".main_frame.nic_0_gw_field";
  std::string nic_1_ip_field = ".main_frame.nic_1_ip_field";
  std::string nic_1_mask_field = ".main_frame.nic_1_mask_field";
  std::string nic_1_gw_field = ".main_frame.nic_1_gw_field";
  std::string nic_2_ip_field = ".main_frame.nic_2_ip_field";
  std::string nic_2_mask_field = ".main_frame.nic_2_mask_field";
  std::string nic_2_gw_field = ".main_frame.nic_2_gw_field";
  std::string nic_3_ip_field = ".main_frame.nic_3_ip_field";
  std::string nic_3_mask_field = ".main_frame.nic_3_mask_field";
  std::string nic_3_gw_field = ".main_frame.nic_3_gw_field";
  std::string nic_5_ip_field = ".main_frame.nic_5_ip_field";
  std::string nic_5_mask_field = ".main_frame.nic_5_mask_field";
  std::string nic_5_gw_field = ".main_frame.nic_5_gw_field";
  std::string nic_6_ip_field = ".main_frame.nic_6_ip_field";
  std::string nic_6_mask_field = ".main_frame.nic_6_mask_field";
  std::string nic_6_gw_field = ".main_frame.nic_6_gw_field";
  std::string update_nics_button = ".main_frame.update_nics_button";

  // The Tcl commands of "Create Sender" and "Create Receiver", which Enter in the
  // secondary UDP port field and in "Link Offset" run too (set at start-up).
  std::string create_source_command;
  std::string create_dest_command;

  // The interface numbers that have fields, and the fields (with captions) of one of them.
  static constexpr std::array<int, 6> nic_numbers{0, 1, 2, 3, 5, 6};
  // Returns by value, so the caller gets its own copy of the six names.
  NicFields nic(int number) const;
};
