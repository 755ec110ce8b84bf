// The "Add Receivers" workflows: the sender-type watcher, the sending device's sender
// list and query, the "Source Info" window and the creation of a receiver.
#include <stdexcept>

#include "api/orvo_module.h"
#include "api/sdp_text.h"
#include "api/stream_layout.h"
#include "app/action_support.h"
#include "app/orvo_gui.h"

namespace {

// The sending device is named by typed text: nothing goes to it unless it reads as an
// IP address.
void require_ip_address(const std::string& text) {
  if (!orvo_module::is_ip_address(text)) {
    throw orvo_module::ArgumentError("the sending device's address is not an IP address: \"" + text + "\"");
  }
}

}  // namespace

// --- sender-type watcher -------------------------------------------------------------

void OrvoGui::check_protocol_option() {
  ui().every(waits.protocol_watcher, [this] { protocol_watcher_cycle(); });
}

void OrvoGui::protocol_watcher_cycle() {
  if (active_tab.get() != "Add Receivers") return;
  const PageWidgets& p = pages;
  auto placed = [this](const std::string& path) { return tcl().call({"winfo", "manager", path}) == "grid"; };
  auto forget = [&](const std::string& path) {
    if (placed(path)) tcl().call({"grid", "forget", path});
  };
  auto set_state = [this](const std::string& path, const char* state) {
    if (tcl().call({path, "cget", "-state"}) != state) tcl().call({path, "configure", "-state", state});
  };
  const std::string protocol = tcl().get_var(p.protocol);
  if (protocol == "from sdp") {
    forget(p.dst_senderinfo_label);
    forget(p.dst_senderinfo_frame);
    forget(p.change_senderinfo_button);
    if (!placed(p.dst_sdp_label)) {
      tcl().call({"grid", p.dst_sdp_label, "-row", "8", "-column", "1", "-sticky", "ne", "-padx", "2"});
    }
    if (!placed(p.dst_sdp_frame)) {
      tcl().call({"grid", p.dst_sdp_frame, "-row", "8", "-column", "2", "-columnspan", "2", "-sticky", "nsew",
                  "-pady", "1", "-padx", "0"});
    }
    if (!placed(p.browse_sdp_button)) {
      tcl().call({"grid", p.browse_sdp_button, "-row", "8", "-column", "4", "-sticky", "new", "-pady", "1",
                  "-padx", "0"});
    }
    return;
  }
  forget(p.dst_sdp_label);
  forget(p.dst_sdp_frame);
  forget(p.browse_sdp_button);
  if (!placed(p.dst_senderinfo_label)) {
    tcl().call({"grid", p.dst_senderinfo_label, "-row", "8", "-column", "1", "-sticky", "e", "-padx", "2"});
  }
  if (!placed(p.dst_senderinfo_frame)) {
    tcl().call({"grid", p.dst_senderinfo_frame, "-row", "8", "-column", "2", "-columnspan", "2", "-sticky", "nsew",
                "-pady", "1", "-padx", "0"});
  }
  if (!placed(p.change_senderinfo_button)) {
    tcl().call({"grid", p.change_senderinfo_button, "-row", "8", "-column", "4", "-columnspan", "1", "-sticky",
                "nsew", "-pady", "1", "-padx", "0"});
  }
  set_state(p.dst_senderinfo_field, "disabled");
  set_state(p.change_senderinfo_button, protocol == "manual" ? "normal" : "disabled");
}

// --- the sending device's senders ------------------------------------------------------

namespace {

// The session for reads of the sending device: the connected device's, or a fresh one
// when no connection has made one yet.
std::shared_ptr<orvo_module::HttpSession> reading_session(const std::shared_ptr<orvo_module::HttpSession>& s) {
  return s ? s : std::make_shared<orvo_module::HttpSession>();
}

// The sender list's entries are the labels of the device that filled it. When the address
// field names another device now, a label chosen in the list may not be the sender meant
// (two devices may both have a "Desk 1"): the action refuses rather than guess.
std::string stale_list_text(const std::string& list_address) {
  return "The sender list shows the senders of " + list_address +
         ", not of the address now entered. Press \"View Senders\" to list its senders.";
}

}  // namespace

void OrvoGui::get_advertised_list() {
  const PageWidgets& p = pages;
  const bool on_tab = active_tab.get() == "Add Receivers";
  const std::shared_ptr<orvo_module::HttpSession> device_session = session.get();
  const std::string sending = ui().get<std::string>([&] {
    tcl().call({p.advertised_sources_list, "delete", "0", "end"});
    sender_list_address.reset();
    if (on_tab) tcl().call({p.advertised_sources_button, "configure", "-state", "disabled"});
    return tcl().call({p.advertised_ip, "get"});
  });
  if (!on_tab || !ip.get()) return;
  if (!orvo_module::is_ip_address(sending)) return;
  std::optional<orvo_module::LabelMap> senders =
      orvo_module::get_sender_uuids(sending, *reading_session(device_session));
  if (!senders) return;
  // The list is emptied again as it is filled, so that two reads that overlap never leave
  // a mix of two devices' labels: it holds one device's senders, and names that device.
  ui().run([&] {
    tcl().call({p.advertised_sources_list, "delete", "0", "end"});
    for (const auto& entry : *senders) tcl().call({p.advertised_sources_list, "insert", "end", entry.first});
    sender_list_address = sending;
  });
}

void OrvoGui::query_advertised_source(const std::string& selected_source) {
  const PageWidgets& p = pages;
  const std::optional<std::string> address = ip.get();
  const std::shared_ptr<orvo_module::HttpSession> device_session = session.get();
  set_all_flags();
  flags.is_src_being_queried = true;
  // The sending device's address is read once; the query is made there.
  const auto [sending, list_address] = ui().get<std::pair<std::string, std::optional<std::string>>>([&] {
    tcl().call({p.advertised_sources_button, "configure", "-state", "disabled"});
    return std::pair{tcl().call({p.advertised_ip, "get"}), sender_list_address};
  });
  update_terminal("Querying source, please wait...");

  if (list_address && *list_address != sending) {
    update_terminal(stale_list_text(*list_address));
  } else {
    require_ip_address(sending);
    auto http = reading_session(device_session);
    std::optional<orvo_module::LabelMap> senders = orvo_module::get_sender_uuids(sending, *http);
    if (!senders || senders->empty()) return;  // the waiting message and the flag stay

    auto found = senders->find(selected_source);
    if (found != senders->end()) {
      std::string text;
      for (const std::string& line : orvo_module::get_single_stream_info(sending, *http, found->second, "senders")) {
        text += line + "\n";
      }
      show_if_current(address, device_session, "query_advertised_source", text);
    }
  }
  flags.is_src_being_queried = false;
  ui().run([&] { tcl().call({p.advertised_sources_button, "configure", "-state", "normal"}); });
}

// --- "Source Info" window ---------------------------------------------------------------

void OrvoGui::manual_source_entry(const Theme& t) {
  const SourceInfoWidgets& s = source_info;
  const std::string& w = s.window;
  std::string platform = tcl().call({"string", "tolower", tcl().call({"set", "::tcl_platform(os)"}) + "-" +
                                                         tcl().call({"set", "::tcl_platform(osVersion)"})});
  bool wide = platform.find("windows-10") != std::string::npos || platform.find("windows-8") != std::string::npos;

  tcl().call({"toplevel", w, "-background", t.window_bg});
  source_window = w;
  tcl().call({"wm", "title", w, "Source Info"});
  tcl().call({"wm", "geometry", w, wide ? "320x260" : "240x240"});
  tcl().call({"wm", "resizable", w, "0", "0"});

  // Closing by the window manager forgets the window and stores nothing.
  auto set_to_none = [this] {
    if (source_window) tcl().call({"destroy", *source_window});
    source_window.reset();
  };
  tcl().call({"wm", "protocol", w, "WM_DELETE_WINDOW", tcl().callback(set_to_none, "source_window close")});

  tcl().call({"label", w + ".heading", "-text", "Source Info", "-font", "TkDefaultFont 16", "-anchor", "w",
              "-background", t.label_bg, "-foreground", t.label_fg});
  tcl().call({"grid", w + ".heading", "-row", "1", "-column", "1", "-columnspan", "2", "-sticky", "w"});

  auto caption = [&](const std::string& name, const std::string& text, int row) {
    std::string path = w + "." + name;
    tcl().call({"label", path, "-text", text, "-anchor", "e", "-background", t.label_bg, "-foreground", t.label_fg});
    tcl().call({"grid", path, "-row", std::to_string(row), "-column", "1", "-sticky", "e", "-padx", "2"});
  };
  auto field = [&](const std::string& path, const std::string& text, int row) {
    tcl().call({"entry", path, "-borderwidth", "0", "-background", t.entry_bg, "-foreground", t.entry_fg,
                "-insertbackground", t.entry_fg, "-width", "12"});
    tcl().call({path, "insert", "0", text});
    tcl().call({"grid", path, "-row", std::to_string(row), "-column", "2", "-sticky", "nsew", "-pady", "1"});
  };
  auto dropdown = [&](const std::string& path, const std::string& variable, const std::string& value,
                      std::initializer_list<std::string_view> options, int row) {
    tk::Words words{"tk_optionMenu", path, variable};
    words.insert(words.end(), options.begin(), options.end());
    tcl().call(words);
    tcl().set_var(variable, value);
    tcl().call({path, "configure", "-borderwidth", "0", "-highlightthickness", "0", "-background", t.button_bg,
                "-foreground", t.button_fg, "-activebackground", t.button_bg, "-activeforeground", t.button_fg});
    tcl().call({path + ".menu", "configure", "-background", t.button_bg, "-foreground", t.button_fg});
    tcl().call({"grid", path, "-row", std::to_string(row), "-column", "2", "-sticky", "nsew", "-pady", "1"});
  };

  caption("addr1_label", "Transport IP 1", 2);
  field(s.addr1_field, sender_multicast_addr1.get(), 2);
  caption("addr2_label", "Transport IP 2", 3);
  field(s.addr2_field, sender_multicast_addr2.get(), 3);
  caption("udp1_label", "UDP Port Number 1", 4);
  field(s.udp1_field, sender_udp_port1.get(), 4);
  caption("udp2_label", "UDP Port Number 2", 5);
  field(s.udp2_field, sender_udp_port2.get(), 5);
  caption("width_label", "Width", 6);
  field(s.width_field, sender_width.get(), 6);
  caption("codec_label", "Codec", 7);
  dropdown(s.codec_dropdown, s.codec, "L24", {"L16", "L24", "Morvek32"}, 7);
  caption("ptime_label", "Packet Time (\u03BCS)", 8);
  std::string ptime_start =
      is_one_of(type.get(), {"Zephon Core", "Plexo I/O"}) ? std::string("125") : tcl().get_var(pages.ptime);
  dropdown(s.ptime_dropdown, s.ptime, ptime_start, {"125", "250", "1000"}, 8);
  caption("samplerate_label", "Sample Rate", 9);
  dropdown(s.samplerate_dropdown, s.samplerate, "48000", {"44100", "48000", "88200", "96000"}, 9);

  auto update = [this, set_to_none] {
    const SourceInfoWidgets& s = source_info;
    auto get = [this](const std::string& path) { return tcl().call({path, "get"}); };
    // set_variables: the eight texts, in the order of the rows.
    sender_multicast_addr1.set(get(s.addr1_field));
    sender_multicast_addr2.set(get(s.addr2_field));
    sender_udp_port1.set(get(s.udp1_field));
    sender_udp_port2.set(get(s.udp2_field));
    sender_width.set(get(s.width_field));
    sender_codec.set(tcl().get_var(s.codec));
    sender_ptime.set(tcl().get_var(s.ptime));
    sender_samplerate.set(tcl().get_var(s.samplerate));
    set_to_none();
    // update_info: the sender info block into the (otherwise disabled) "Sender Info" box.
    const std::string block = "M/C 1: " + sender_multicast_addr1.get() + "\nM/C 2: " + sender_multicast_addr2.get() +
                              "\nUDP 1: " + sender_udp_port1.get() + "\nUDP 2: " + sender_udp_port2.get() +
                              "\nWIDTH: " + sender_width.get() + "\nCODEC: " + sender_codec.get() +
                              "\nPTIME: " + sender_ptime.get() + " uS\nSAMPLE RATE: " + sender_samplerate.get() +
                              " Hz\nMEDIACLOCKOFFSET: 0";
    const std::string& box = pages.dst_senderinfo_field;
    tcl().call({box, "configure", "-state", "normal"});
    tcl().call({box, "delete", "1.0", "end"});
    tcl().call({box, "insert", "end", block});
    tcl().call({box, "configure", "-state", "disabled"});
  };
  tcl().call({"button", s.update_button, "-text", "Update", "-borderwidth", "0", "-background", t.button_bg,
              "-foreground", t.button_fg, "-highlightbackground", t.button_highlight, "-command",
              tcl().callback(update, "source_window update")});
  tcl().call({"grid", s.update_button, "-row", "10", "-column", "2", "-sticky", "nsew", "-pady", "1"});
  tcl().call({"raise", w});
}

// --- creating a receiver -------------------------------------------------------------------

void OrvoGui::create_dest(const std::string& label, bool ssm) {
  const PageWidgets& p = pages;
  // Everything the receiver is built from is taken now, once, together with the device it
  // goes to: the host-name read below can wait up to 10 seconds, during which the user may
  // edit the form or choose another device (whose connection resets the NIC choice, the
  // link offset and the sender list). The texts are read as numbers where they are used.
  const std::optional<std::string> address = ip.get();
  const std::shared_ptr<orvo_module::HttpSession> http = session.get();
  const std::optional<std::string> device_type = type.get();
  struct Form {
    std::string protocol, width, start, nic, linkoffset, settings_ptime, sdp;
    std::string sending;                       // the sending device's address
    std::optional<std::string> selected;       // the chosen entry of the sender list
    std::optional<std::string> list_address;   // the device whose senders the list shows
  };
  set_all_flags();
  flags.is_dest_being_created = true;
  const Form form = ui().get<Form>([&] {
    tcl().call({p.create_dest_button, "configure", "-state", "disabled"});
    auto field = [this](const std::string& path) { return tcl().call({path, "get"}); };
    Form f;
    f.protocol = tcl().get_var(p.protocol);
    f.width = field(p.dst_width_field);
    f.start = field(p.dst_startport_field);
    f.nic = tcl().get_var(p.dst_nic);
    f.linkoffset = field(p.dst_linkoffset_field);
    f.settings_ptime = tcl().get_var(p.ptime);
    // The field shows line breaks; the SDP is read with the CRLF line ends SDP writes.
    f.sdp = orvo_module::sdp_wire_text(tcl().call({p.dst_sdp_field, "get", "1.0", "end-1c"}));
    f.sending = field(p.advertised_ip);
    std::string selection = tcl().call({p.advertised_sources_list, "curselection"});
    if (!selection.empty()) {
      f.selected = tcl().call({p.advertised_sources_list, "get", tcl().call({"lindex", selection, "0"})});
    }
    f.list_address = sender_list_address;
    return f;
  });
  update_terminal("Attempting to create receiver, please wait...");

  if (!address || !http) throw std::runtime_error("no device is connected");
  // Every message after the first wait goes through show_if_current.
  auto show = [&](const std::string& text) { show_if_current(address, http, "create_dest", text); };
  auto finish = [&] {
    flags.is_dest_being_created = false;
    ui().run([&] { tcl().call({p.create_dest_button, "configure", "-state", "normal"}); });
  };
  const std::string& protocol = form.protocol;

  // Ports and NICs by the device type.
  const bool numbered = orvo_module::receiver_ports_numbered(device_type);
  long long width = parse_whole_number(form.width);
  long long start = numbered ? parse_whole_number(form.start) : 0;
  const std::vector<std::vector<long long>> ports = orvo_module::receiver_port_list(device_type, width, start);
  const std::vector<long long> nics =
      orvo_module::receiver_nics(device_type, orvo_module::takes_nic_choice(device_type) ? form.nic : std::string());

  const std::string& sending = form.sending;
  if (protocol == "morvek_hca" && form.list_address && *form.list_address != sending) {
    update_terminal(stale_list_text(*form.list_address));
    finish();
    return;
  }

  // The sending device's host name, for a sender of this family.
  std::optional<std::string> hostname;
  if (protocol == "morvek_hca") {
    bool reached = false;
    if (orvo_module::is_ip_address(sending)) {
      try {
        hostname = orvo_module::get_hostname(sending, *http);
        reached = true;
      } catch (const orvo_module::TransportError& e) {
        if (e.kind() == orvo_module::TransportError::Kind::other) throw;
      } catch (const orvo_module::ArgumentError&) {
        // An address the client cannot place in a URL: not reached either.
      }
    }
    if (!reached) show("Could not connect to sending device " + sending);
  }
  show("");

  long long linkoffset = 0;
  if (form.linkoffset.empty()) {
    linkoffset = form.settings_ptime == "1000" ? 20000 : 2000;
  } else {
    linkoffset = parse_whole_number(form.linkoffset);
  }

  if (sending == *address) {
    show("Cannot use a source from the same device!");
  } else {
    const std::string receiver_failed = "Error creating receiver, please check sender info is correct";
    std::string message;
    if (protocol == "morvek_hca") {
      if (!form.selected) throw std::runtime_error("no sender is selected in the list");
      const std::string& selected = *form.selected;
      require_ip_address(sending);
      std::optional<orvo_module::LabelMap> senders = orvo_module::get_sender_uuids(sending, *http);
      if (!senders) throw std::runtime_error(sending + " reported no sender collection");
      auto found = senders->find(selected);
      if (found == senders->end()) throw std::runtime_error("the sending device no longer lists \"" + selected + "\"");
      orvo_module::DestinationParams d;
      d.label = label;
      d.ports = ports;
      d.nics = nics;
      d.protocol = "morvek_hca";
      d.sender_hostname = hostname;
      d.sender_uid = found->second;
      d.linkoffset = linkoffset;
      d.orvo_source = true;
      d.ssm = ssm;
      message = orvo_module::orvo_create_destination(*address, *http, d);
    } else if (protocol == "from sdp") {
      orvo_module::DestinationSdpParams d;
      d.label = label;
      d.ports = ports;
      d.nics = nics;
      d.src_sdp = form.sdp;
      d.linkoffset = linkoffset;
      d.ssm = ssm;
      try {
        message = orvo_module::orvo_create_destination_sdp(*address, *http, d);
      } catch (const orvo_module::SdpUnreadable& e) {
        message = e.what();  // nothing was sent
      }
    } else {
      orvo_module::DestinationParams d;
      d.label = label;
      d.ports = ports;
      d.nics = nics;
      d.linkoffset = linkoffset;
      d.ssm = ssm;
      try {
        if (protocol == "manual") {
          d.orvo_source = false;
          d.sender_transportip1 = sender_multicast_addr1.get();
          d.sender_transportip2 = sender_multicast_addr2.get();
          d.sender_udp1 = parse_whole_number(sender_udp_port1.get());
          d.sender_udp2 = parse_whole_number(sender_udp_port2.get());
          d.sender_width = parse_whole_number(sender_width.get());
          d.sender_codec = sender_codec.get();
          d.sender_ptime = parse_whole_number(sender_ptime.get());
          d.sender_samplerate = parse_whole_number(sender_samplerate.get());
        } else {
          d.protocol = "morvek_hca";
          d.no_sender = true;
        }
        message = orvo_module::orvo_create_destination(*address, *http, d);
      } catch (const std::invalid_argument&) {
        message = receiver_failed;
      } catch (const std::out_of_range&) {
        message = receiver_failed;
      } catch (const orvo_module::NotJsonError&) {
        message = receiver_failed;
      }
    }
    show(message);
  }
  finish();
}
