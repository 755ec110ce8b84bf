// The tab pages' forms: every page widget with its caption, look, value at start and
// options, and the commands of the page buttons.
#include <cctype>
#include <stdexcept>

#include "app/orvo_gui.h"
#include "client/new_stream_defaults.h"

// Paths depend only on the number; for example, nic(2) gives ".main_frame.nic_2_ip_label" and the
// matching field paths. That is why build_ui and create_page_widgets find the same widgets for the
// same number.
NicFields PageWidgets::nic(int number) const {
  std::string n = std::to_string(number);
  std::string base = ".main_frame.nic_" + n;
  return {base + "_ip_label", base + "_ip_field", base + "_mask_label", base + "_mask_field",
          base + "_gw_label", base + "_gw_field"};
}

namespace {

// The dropdown choices of a new stream, as the menus show them.
std::vector<std::string> packet_time_texts() {
  // Decimal text, the same form std::to_string gives the default packet time, so the default
  // matches one menu value exactly.
  std::vector<std::string> out;
  for (long long t : new_stream::packet_times) out.push_back(std::to_string(t));
  return out;
}
// Copies every NIC choice into a vector of strings, in order.
std::vector<std::string> nic_choice_texts() { return {new_stream::nic_choices.begin(), new_stream::nic_choices.end()}; }

// Builders for the kinds of page widget, each with its look.
struct Forms {
  // Both references must outlive the Forms object; the theme supplies every colour used below.
  OrvoGui& g;
  const Theme& t;

  // Runs the word list as one Tcl command and returns its result text.
  std::string call(const tk::Words& words) { return g.tcl().call(words); }

  void caption(const std::string& path, const std::string& text) {
    call({"label", path, "-text", text, "-background", t.label_bg, "-foreground", t.label_fg});
  }
  void header(const std::string& path, const std::string& text) {
    // Headers use a 14-point default font and are aligned left.
    call({"label", path, "-text", text, "-font", "TkDefaultFont 14", "-anchor", "w", "-justify", "left",
          "-background", t.label_bg, "-foreground", t.label_fg});
  }
  // A label of four spaces holds some space; a width, when given, is in characters.
  void spacer(const std::string& path, const std::string& width = {}) {
    tk::Words w{"label", path, "-text", "    ", "-background", t.label_bg, "-foreground", t.label_fg};
    if (!width.empty()) w.insert(w.end(), {"-width", width});
    call(w);
  }
  // An empty string for value, width or disabled_bg leaves that setting alone. The value is
  // inserted at index 0 only after the entry exists, and disabledbackground shows only while the
  // entry is disabled.
  void field(const std::string& path, const std::string& value = {}, const std::string& width = {},
             const std::string& disabled_bg = {}) {
    tk::Words w{"entry",       path,       "-borderwidth",        "0",      "-background", t.entry_bg,
                "-foreground", t.entry_fg, "-insertbackground", t.entry_fg};
    if (!width.empty()) w.insert(w.end(), {"-width", width});
    if (!disabled_bg.empty()) w.insert(w.end(), {"-disabledbackground", disabled_bg});
    call(w);
    if (!value.empty()) call({path, "insert", "0", value});
  }
  // A text box: the text widget `text_path` with its scroll bar, inside `frame`.
  void text_box(const std::string& frame, const std::string& text_path, const std::string& width,
                const std::string& height) {
    call({"frame", frame, "-background", t.label_bg, "-borderwidth", "0", "-highlightthickness", "0"});
    // The scroll bar is always the child ".scroll" of the frame, so each frame can hold only one.
    std::string scroll = frame + ".scroll";
    call({"text", text_path, "-width", width, "-height", height, "-borderwidth", "0", "-highlightthickness", "0",
          "-background", t.entry_bg, "-foreground", t.entry_fg, "-insertbackground", t.entry_fg,
          "-yscrollcommand", scroll + " set"});
    call({"scrollbar", scroll, "-orient", "vertical", "-command", text_path + " yview"});
    call({"grid", text_path, "-row", "0", "-column", "0", "-sticky", "nsew"});
    call({"grid", scroll, "-row", "0", "-column", "1", "-sticky", "ns"});
    call({"grid", "columnconfigure", frame, "0", "-weight", "1"});
    call({"grid", "rowconfigure", frame, "0", "-weight", "1"});
  }
  // The variable is set before the menubutton exists, so the button shows the value from the
  // start; an empty value shows nothing until the variable is set. The menu at path + ".menu" is
  // created right after the button that names it.
  void dropdown(const std::string& path, const std::string& variable, const std::string& value,
                const std::vector<std::string>& options, const std::string& width = {}) {
    g.tcl().set_var(variable, value);
    tk::Words w{"menubutton", path, "-textvariable", variable, "-menu", path + ".menu", "-indicatoron", "1",
                "-direction", "flush", "-relief", "flat", "-borderwidth", "0", "-highlightthickness", "0",
                "-takefocus", "0", "-anchor", "w", "-background", t.entry_bg, "-foreground", t.entry_fg,
                "-activebackground", t.entry_bg, "-activeforeground", t.entry_fg};
    if (!width.empty()) w.insert(w.end(), {"-width", width});
    call(w);
    call({"menu", path + ".menu", "-tearoff", "0", "-relief", "flat", "-borderwidth", "0", "-activeborderwidth",
          "0", "-background", t.entry_bg, "-foreground", t.entry_fg, "-activebackground", t.button_bg,
          "-activeforeground", t.entry_fg});
    // Fills the menu, replacing any entries already in it.
    g.set_dropdown_options(path, variable, options);
  }
  // The button shows as selected while variable equals value; the command, if given, runs when the
  // user picks it.
  void radio(const std::string& path, const std::string& text, const std::string& variable,
             const std::string& value, const std::string& command = {}) {
    tk::Words w{"radiobutton", path, "-text", text, "-variable", variable, "-value", value,
                "-background", t.checkbox_bg, "-foreground", t.checkbox_fg, "-activebackground",
                t.checkbox_activebg, "-activeforeground", t.checkbox_activefg, "-selectcolor",
                t.checkbox_select, "-borderwidth", "0", "-highlightthickness", "0"};
    if (!command.empty()) w.insert(w.end(), {"-command", command});
    call(w);
  }
  // Width, when given, is in characters of the button text.
  void button(const std::string& path, const std::string& text, const std::string& command,
              const std::string& width = {}) {
    tk::Words w{"button", path, "-text", text, "-borderwidth", "0", "-background", t.button_bg, "-foreground",
                t.button_fg, "-highlightbackground", t.button_highlight, "-command", command};
    if (!width.empty()) w.insert(w.end(), {"-width", width});
    call(w);
  }
  // A plain frame coloured like the captions, used to hold one settings panel.
  void panel(const std::string& path) {
    call({"frame", path, "-background", t.label_bg, "-borderwidth", "0", "-highlightthickness", "0"});
  }
};

}  // namespace

// Deletes every entry and adds one radiobutton entry per option, in order, each writing its own
// label into variable, so a pick changes both the variable and the menubutton text. An empty list
// leaves an empty menu; a repeated option appears twice.
void OrvoGui::set_dropdown_options(const std::string& dropdown, const std::string& variable,
                                   const std::vector<std::string>& options) {
  std::string menu = dropdown + ".menu";
  tcl().call({menu, "delete", "0", "end"});
  for (const auto& option : options) {
    tcl().call({menu, "add", "radiobutton", "-label", option, "-variable", variable, "-value", option});
  }
}

// Creates every page widget once; build_ui later places and unplaces them. The button callbacks
// read the widget values when clicked and hand the work, with copies of those values, to threaded.
void OrvoGui::create_page_widgets() {
  PageWidgets& p = pages;
  Forms f{*this, theme_};
  // Returns the current text of an entry.
  auto get = [this](const std::string& field) { return tcl().call({field, "get"}); };
  // A button command that starts `action` as a task.
  auto task = [this](std::function<void()> action, const std::string& name) {
    return tcl().callback([this, action, name] { threaded(action, name); }, name);
  };

  // --- Add Senders ---------------------------------------------------------------
  f.header(p.src_header, "Sender");
  f.caption(p.src_label_label, "Label");
  f.field(p.src_label_field);
  f.caption(p.src_startport_label, "Starting port");
  // Given label_bg as its disabled background, so the start port field blends with the captions
  // while disabled.
  f.field(p.src_startport_field, "", "", theme_.label_bg);
  f.caption(p.src_width_label, "Channel Width");
  f.field(p.src_width_field, std::to_string(new_stream::width));
  f.caption(p.src_dscp_label, "DSCP");
  f.field(p.src_dscp_field, std::to_string(new_stream::dscp));
  f.caption(p.src_ttl_label, "TTL");
  f.field(p.src_ttl_field, std::to_string(new_stream::ttl));
  f.caption(p.src_ptype_label, "Payload Type");
  f.field(p.src_ptype_field, std::to_string(new_stream::payload_type));
  f.caption(p.codec_label, "Codec");
  // Set before the radios are made, so L24 (value "0") starts selected.
  tcl().set_var(p.codec, "0");
  f.radio(p.l24_radio, "L24", p.codec, "0");
  // The trailing spaces widen the radio, which moves its label left in the shared cell where
  // build_ui sticks it to the right.
  f.radio(p.l32_radio, "Morvek32    ", p.codec, "1");
  f.caption(p.src_ptime_label, "Packet Time");
  f.dropdown(p.src_select_ptime_dropdown, p.src_ptime, std::to_string(new_stream::packet_time), packet_time_texts());
  f.caption(p.src_nic_label, "NICs (pri/sec)");
  f.dropdown(p.src_nic_dropdown, p.src_nic, std::string(new_stream::nic_choice), nic_choice_texts());
  f.caption(p.src_pri_label, "Primary");
  f.caption(p.src_sec_label, "Secondary");
  f.caption(p.src_multicast_label, "Transport IP");
  f.field(p.src_multicast_pri_field);
  f.field(p.src_multicast_sec_field);
  f.caption(p.src_udp_label, "UDP Port");
  f.field(p.src_udp_pri_field);
  f.field(p.src_udp_sec_field);
  // Stored in pages so the "Create Sender" button and the Return binding that build_ui adds run
  // the same command. The text values are read when the command runs, and copies go to the task.
  p.create_source_command = tcl().callback(
      [this, get] {
        const PageWidgets& w = pages;
        std::string label = get(w.src_label_field);
        std::string transport1 = get(w.src_multicast_pri_field);
        std::string transport2 = get(w.src_multicast_sec_field);
        long long port1 = parse_whole_number(get(w.src_udp_pri_field));
        long long port2 = parse_whole_number(get(w.src_udp_sec_field));
        // "1" maps to "Morvek32"; any other value, including an empty one, maps to "L24".
        std::string codec = tcl().get_var(w.codec) == "1" ? "Morvek32" : "L24";
        // The copies taken by [=] keep the task from reading any widget after it starts.
        threaded([=, this] { create_source(label, transport1, transport2, port1, port2, codec); },
                 "create_source");
      },
      "create_source_button");
  f.button(p.create_source_button, "Create Sender", p.create_source_command);

  // --- Add Receivers -------------------------------------------------------------
  f.header(p.dst_header, "Receiver");
  f.caption(p.dst_label_label, "Label");
  f.field(p.dst_label_field);
  f.caption(p.dst_startport_label, "Starting port");
  f.field(p.dst_startport_field, "", "", theme_.label_bg);
  f.caption(p.dst_width_label, "Channel Width");
  f.field(p.dst_width_field, std::to_string(new_stream::width));
  f.caption(p.dst_linkoffset_label, "Link Offset");
  f.field(p.dst_linkoffset_field, std::to_string(new_stream::link_offset));
  f.caption(p.dst_nic_label, "NICs (pri/sec)");
  f.dropdown(p.dst_nic_dropdown, p.dst_nic, std::string(new_stream::nic_choice), nic_choice_texts());
  f.spacer(p.dst_nic_spacer);
  f.caption(p.protocol_label, "Sender Type");
  f.dropdown(p.protocol_dropdown, p.protocol, "morvek_hca", {"morvek_hca", "from sdp", "manual", "none"});
  f.caption(p.dst_senderinfo_label, "Sender Info");
  f.text_box(p.dst_senderinfo_frame, p.dst_senderinfo_field, "20", "5");
  // Disabled, so the user cannot type in it directly; "Change Info" is the way to edit it.
  tcl().call({p.dst_senderinfo_field, "configure", "-state", "disabled"});
  f.button(p.change_senderinfo_button, "Change Info", tcl().callback([this] {
             // Opens manual entry only while no source window exists, so repeated clicks open at
             // most one.
             if (!source_window) manual_source_entry(theme_);
           }, "change_senderinfo_button"), "10");
  f.caption(p.dst_sdp_label, "Source SDP");
  // Anchored top right, so the caption lines up with the top of the five-line box beside it.
  tcl().call({p.dst_sdp_label, "configure", "-anchor", "ne"});
  f.text_box(p.dst_sdp_frame, p.dst_sdp_field, "30", "5");
  f.button(p.browse_sdp_button, "Browse...", tcl().callback([this] { browse_announced_streams(); },
           "browse_sdp_button"), "10");
  f.caption(p.ssm_label, "SSM");
  tcl().set_var(p.ssm, "0");
  f.radio(p.ssm_true_radio, "True", p.ssm, "1");
  // The 50 trailing spaces widen the "False" radio.
  f.radio(p.ssm_false_radio, "False" + std::string(50, ' '), p.ssm, "0");
  f.spacer(p.ssm_spacer);
  f.caption(p.advertised_ip_label, "Enter Sending Device IP:");
  f.field(p.advertised_ip, "", "28", theme_.disabled_bg);
  f.button(p.populate_list_button, "View Senders", task([this] { get_advertised_list(); }, "get_advertised_list"));
  f.panel(p.advertised_sources_frame);
  // Browse mode allows only one selected item, and -exportselection 0 keeps that selection when
  // text is selected in another widget. The list and its scroll bar drive each other, like the
  // text boxes above.
  tcl().call({"listbox", p.advertised_sources_list, "-width", "39", "-height", "6", "-selectmode", "browse",
              "-exportselection", "0", "-activestyle", "none", "-highlightthickness", "0", "-borderwidth", "0",
              "-background", theme_.entry_bg, "-foreground", theme_.entry_fg, "-selectbackground",
              theme_.list_selection, "-yscrollcommand", p.advertised_sources_scroll + " set"});
  tcl().call({"scrollbar", p.advertised_sources_scroll, "-orient", "vertical", "-command",
              p.advertised_sources_list + " yview"});
  // Both go in row 0 of their master, and the scroll bar stretches only vertically.
  tcl().call({"grid", p.advertised_sources_list, "-row", "0", "-column", "0", "-sticky", "nsew"});
  tcl().call({"grid", p.advertised_sources_scroll, "-row", "0", "-column", "1", "-sticky", "ns"});
  f.button(p.advertised_sources_button, "Query Sender", tcl().callback([this] {
             const std::string& list = pages.advertised_sources_list;
             std::string selection = tcl().call({list, "curselection"});
             // Without a selection, the callback throws and no query task starts.
             if (selection.empty()) throw std::runtime_error("no sender is selected in the list");
             // curselection gives a list of indices; only the first is used.
             std::string index = tcl().call({"lindex", selection, "0"});
             std::string selected = tcl().call({list, "get", index});
             threaded([this, selected] { query_advertised_source(selected); }, "query_advertised_source");
           }, "advertised_sources_button"));
  p.create_dest_command = tcl().callback(
      [this, get] {
        std::string label = get(pages.dst_label_field);
        bool ssm = tcl().get_var(pages.ssm) == "1";
        threaded([this, label, ssm] { create_dest(label, ssm); }, "create_dest");
      },
      "create_dest_button");
  f.button(p.create_dest_button, "Create Receiver", p.create_dest_command);

  // --- Sessions ------------------------------------------------------------------
  // The direction value of the radio group: 0 sender, 1 receiver.
  auto direction = [this] { return static_cast<int>(parse_whole_number(tcl().get_var(pages.remove_sender_receiver))); };
  f.header(p.sess_header, "Sessions");
  f.spacer(p.sess_spacer);
  f.button(p.view_senders_button, "View Senders", task([this] { view_sources(); }, "view_sources"));
  f.button(p.view_receivers_button, "View Receivers", task([this] { view_destinations(); }, "view_destinations"));
  f.header(p.stream_header, "Manage Stream");
  f.caption(p.remove_uuid_label, "UUID");
  f.field(p.remove_uuid_field, "", "38");
  // Set before the radios are made, so "Sender" starts selected.
  tcl().set_var(p.remove_sender_receiver, "0");
  // Picking a direction also starts a task with the chosen word, "sender" or "receiver".
  f.radio(p.remove_sender_radio, "Sender", p.remove_sender_receiver, "0",
          task([this] { change_sender_receiver("sender"); }, "change_sender_receiver"));
  f.radio(p.remove_receiver_radio, "Receiver", p.remove_sender_receiver, "1",
          task([this] { change_sender_receiver("receiver"); }, "change_sender_receiver"));
  // The UUID and the direction are read at click time and copied into the task.
  f.button(p.query_stream_button, "Query Stream", tcl().callback([this, get, direction] {
             std::string uuid = get(pages.remove_uuid_field);
             int radio = direction();
             threaded([this, uuid, radio] { view_stream_details(uuid, radio); }, "view_stream_details");
           }, "query_stream_button"));
  f.button(p.get_sdp_button, "Get SDP", tcl().callback([this, get] {
             std::string uuid = get(pages.remove_uuid_field);
             threaded([this, uuid] { view_sdp(uuid); }, "view_sdp");
           }, "get_sdp_button"));
  f.button(p.monitor_stream_button, "Monitor", tcl().callback([this, get] {
             std::string uuid = get(pages.remove_uuid_field);
             threaded([this, uuid] { monitor_stream(uuid); }, "monitor_stream");
           }, "monitor_stream_button"));
  f.button(p.remove_stream_button, "Remove Stream", tcl().callback([this, get, direction] {
             std::string uuid = get(pages.remove_uuid_field);
             int radio = direction();
             threaded([this, uuid, radio] { remove_stream(uuid, radio); }, "remove_stream");
           }, "remove_stream_button"));
  f.caption(p.stream_parameter_label, "Parameter");
  // The list of parameters that "Update Stream" can change; it starts at "Label".
  f.dropdown(p.stream_parameter_dropdown, p.stream_parameter, "Label",
             {"Label", "Primary Transport IP", "Secondary Transport IP", "Primary UDP Port", "Secondary UDP Port",
              "Codec", "Packet Time", "DSCP", "TTL"});
  f.caption(p.update_label, "Value");
  f.field(p.update_field);
  f.button(p.update_stream_button, "Update Stream", tcl().callback([this, get, direction] {
             std::string uuid = get(pages.remove_uuid_field);
             int radio = direction();
             threaded([this, uuid, radio] { update_stream(uuid, radio); }, "update_stream");
           }, "update_stream_button"));
  f.button(p.remove_all_sources_button, "Remove All Senders",
           tcl().callback([this] { remove_all_streams("senders"); }, "remove_all_sources_button"));
  f.button(p.remove_all_destinations_button, "Remove All Receivers",
           tcl().callback([this] { remove_all_streams("receivers"); }, "remove_all_destinations_button"));

  // --- Settings: PTP Settings panel --------------------------------------------------
  f.panel(p.sync_frame);
  f.header(p.sync_label, "PTP Settings");
  f.caption(p.domain_label, "Domain");
  f.field(p.domain_field);
  f.caption(p.priority1_label, "Priority1");
  f.field(p.priority1_field);
  f.caption(p.priority2_label, "Priority2");
  f.field(p.priority2_field);
  f.caption(p.slave_only_label, "Slave Only");
  tcl().set_var(p.slave_only, "0");
  f.radio(p.true_radio, "True", p.slave_only, "1");
  f.radio(p.false_radio, "False", p.slave_only, "0");
  f.caption(p.eth1_label, "eth1");
  f.caption(p.eth2_label, "eth2");
  // The sync and announce dropdowns start empty and show a value only once their variable is set.
  const std::vector<std::string> sync_options{"7.8125ms", "15.625ms", "31.250ms", "62.500ms", "125ms",
                                              "250ms",    "500ms",    "1s",       "2s",       "4s",
                                              "8s",       "32s",      "64s",      "128s"};
  const std::vector<std::string> announce_options{"250ms", "500ms", "1s", "2s", "4s", "8s"};
  f.caption(p.sync_int_label, "Sync Interval");
  // Dropdown widths here are seven characters.
  f.dropdown(p.pri_sync_int_dropdown, p.pri_sync_int, "", sync_options, "7");
  f.dropdown(p.sec_sync_int_dropdown, p.sec_sync_int, "", sync_options, "7");
  f.caption(p.announce_int_label, "Announce Interval");
  f.dropdown(p.pri_announce_int_dropdown, p.pri_announce_int, "", announce_options, "7");
  f.dropdown(p.sec_announce_int_dropdown, p.sec_announce_int, "", announce_options, "7");
  f.caption(p.announce_timeout_label, "Announce Timeout");
  // Nine characters wide, with the label background shown while disabled.
  f.field(p.pri_announce_timeout_field, "", "9", theme_.label_bg);
  f.field(p.sec_announce_timeout_field, "", "9", theme_.label_bg);
  f.button(p.apply_config_button, "Update",
           task([this] { update_sync_domain_priority(); }, "update_sync_domain_priority"));

  // --- Settings: Global Settings panel --------------------------------------------------
  f.panel(p.global_frame);
  f.header(p.global_header, "Global Settings");
  f.caption(p.ptime_label, "Packet Time (\u03BCS)");
  // The caption is "Packet Time (μS)"; the choices are the numbers shown, with no unit attached.
  f.dropdown(p.select_ptime_dropdown, p.ptime, "", {"125", "250", "1000"}, "7");
  f.button(p.change_global_button, "Update", task([this] { update_hw_info(); }, "update_hw_info"));
  f.header(p.running_levels_header, "Running Levels");
  f.caption(p.operatinglevel_label, "Analogue levels at 0dBFS");
  f.dropdown(p.select_operatinglevel_dropdown, p.operatinglevel, "",
             {"15 dBu", "18 dBu", "20 dBu", "22 dBu", "24 dBu", "28 dBu"}, "7");
  f.caption(p.headroom_label, "Mic input headroom");
  f.dropdown(p.select_headroom_dropdown, p.headroom, "",
             {"20 dB", "22 dB", "24 dB", "26 dB", "28 dB", "30 dB", "32 dB", "34 dB", "36 dB"}, "7");
  f.button(p.change_running_levels_button, "Update",
           task([this] { update_running_levels(); }, "update_running_levels"));
  // Set to an empty string; no widget made in this function uses this variable.
  tcl().set_var(p.impedance, "");

  // --- Settings: Diagnostic panel ----------------------------------------------------
  f.panel(p.diag_frame);
  f.header(p.diag_header, "Diagnostic");
  f.button(p.view_hardware_info_button, "Hardware Info", task([this] { view_hardware_info(); }, "view_hardware_info"), "20");
  f.button(p.view_sync_info_button, "PTP Info", task([this] { view_sync_info(); }, "view_sync_info"), "20");
  f.button(p.view_ports_button, "View Internal Ports", task([this] { view_internal_ports(); }, "view_internal_ports"), "20");
  f.spacer(p.diag_spacer, "20");
  f.button(p.view_hca_log, "View Log", task([this] { read_hca_log(); }, "read_hca_log"), "20");
  f.button(p.view_fw_ver, "Firmware Info", task([this] { read_fw_ver(); }, "read_fw_ver"), "20");
  // Unlike the other diagnostic buttons, reboot runs directly in the callback and is not passed to
  // threaded.
  f.button(p.reboot_button, "Reboot", tcl().callback([this] { reboot(); }, "reboot_button"), "20");

  // --- Interfaces ------------------------------------------------------------------
  f.header(p.nic_5_header, "Eth 1");
  f.header(p.nic_6_header, "Eth 2");
  f.header(p.nic_2_header, "Eth 3");
  f.header(p.nic_3_header, "Eth 4");
  // build_ui places the fields of numbers 0 to 3, 5 and 6, so each of them has to be in
  // nic_numbers, or gridding them fails because the widget does not exist.
  for (int n : PageWidgets::nic_numbers) {
    NicFields nic = p.nic(n);
    f.caption(nic.ip_label, "Address");
    f.field(nic.ip_field);
    f.caption(nic.mask_label, "Subnet Mask");
    f.field(nic.mask_field);
    f.caption(nic.gw_label, "Gateway");
    f.field(nic.gw_field);
  }
  // The one "Update" button for every NIC block runs update_nics as a task.
  f.button(p.update_nics_button, "Update", task([this] { update_nics(); }, "update_nics"));
}
