// The page forms of the real window: values at start, looks that matter to the user, and
// what the page commands do with what is typed.
#include <gtest/gtest.h>

#include "gui_fixture.h"

namespace {

using testsupport::GuiTest;
using namespace std::chrono_literals;

class PageForms : public GuiTest {
 protected:
  // Returns the whole content of an entry through its "get" subcommand; text widgets need a range
  // instead, so the test calls them directly with "1.0" and "end-1c".
  std::string text(const std::string& field) { return tcl({field, "get"}); }
  // Radio buttons and dropdowns are checked through the Tcl variable they share rather than
  // through the widget, so a value set here is the value the page commands read.
  std::string var(const std::string& name) { return gui_->tcl().get_var(name); }
  // Clearing before inserting makes the field hold exactly `value`; an insert alone at index 0
  // would put "2" before a start value of "8" and leave "28".
  void set_field(const std::string& field, const std::string& value) {
    tcl({field, "delete", "0", "end"});
    tcl({field, "insert", "0", value});
  }
  // The caption a dropdown shows, which can be a value that none of its options carries (see the
  // "16s" check).
  std::string shown(const std::string& dropdown) { return tcl({dropdown, "cget", "-text"}); }
  std::vector<std::string> options(const std::string& dropdown) {
    std::vector<std::string> out;
    std::string menu = dropdown + ".menu";
    // "index end" on the dropdown's ".menu" child gives the last entry's index, so entries 0
    // through `last` are read inclusive; a three-entry menu gives 2 and three labels.
    int last = std::stoi(tcl({menu, "index", "end"}));
    for (int i = 0; i <= last; ++i) out.push_back(tcl({menu, "entrycget", std::to_string(i), "-label"}));
    return out;
  }
  // Fills every field that "Create Sender" needs, with good values.
  void fill_sender_form() {
    const PageWidgets& p = gui_->pages;
    set_field(p.src_label_field, "Mix A");
    set_field(p.src_startport_field, "1");
    set_field(p.src_multicast_pri_field, "239.1.1.1");
    set_field(p.src_multicast_sec_field, "239.1.2.1");
    set_field(p.src_udp_pri_field, "5004");
    set_field(p.src_udp_sec_field, "5006");
  }
  static std::string error_header() {
    // The pane after a failed page command starts with this line and a rule of 81 dashes; the
    // tests compare it with rfind(..., 0) == 0, which is a prefix check.
    return "ERROR! Check you have entered correct values and that you have a valid connection\n" +
           std::string(81, '-') + "\n";
  }
  // When there is no newline, rfind gives npos and npos + 1 wraps to 0, so the whole string is
  // returned; for "a\nb" the result is "b", and for text ending in a newline it is "".
  static std::string last_line(const std::string& s) { return s.substr(s.rfind('\n') + 1); }
};

// Nothing is connected here, so every value comes from the widgets as the window built them.
TEST_F(PageForms, StartValuesReadFromTheWidgets) {
  const PageWidgets& p = gui_->pages;
  // Add Senders
  EXPECT_EQ(text(p.src_label_field), "");
  EXPECT_EQ(text(p.src_startport_field), "");
  EXPECT_EQ(text(p.src_width_field), "8");
  EXPECT_EQ(text(p.src_dscp_field), "34");
  EXPECT_EQ(text(p.src_ttl_field), "64");
  EXPECT_EQ(text(p.src_ptype_field), "97");
  EXPECT_EQ(shown(p.src_select_ptime_dropdown), "125");
  EXPECT_EQ(shown(p.src_nic_dropdown), "0/1");
  // The codec variable "0" selects the L24 radio because that radio's -value is "0".
  EXPECT_EQ(var(p.codec), "0");
  EXPECT_EQ(tcl({p.l24_radio, "cget", "-text"}), "L24");
  EXPECT_EQ(tcl({p.l24_radio, "cget", "-value"}), "0");
  for (const auto& f : {p.src_multicast_pri_field, p.src_multicast_sec_field, p.src_udp_pri_field,
                        p.src_udp_sec_field})
    EXPECT_EQ(text(f), "") << f;
  // Add Receivers
  EXPECT_EQ(text(p.dst_width_field), "8");
  EXPECT_EQ(text(p.dst_linkoffset_field), "2000");
  EXPECT_EQ(shown(p.dst_nic_dropdown), "0/1");
  EXPECT_EQ(shown(p.protocol_dropdown), "morvek_hca");
  EXPECT_EQ(var(p.ssm), "0");
  EXPECT_EQ(tcl({p.ssm_false_radio, "cget", "-value"}), "0");
  // "end-1c" leaves out the trailing newline that a Tk text widget always keeps, so an empty box
  // reads as "".
  EXPECT_EQ(tcl({p.dst_senderinfo_field, "get", "1.0", "end-1c"}), "");
  EXPECT_EQ(tcl({p.dst_sdp_field, "get", "1.0", "end-1c"}), "");
  EXPECT_EQ(tcl({p.advertised_sources_list, "size"}), "0");
  // Sessions
  EXPECT_EQ(var(p.remove_sender_receiver), "0");
  EXPECT_EQ(tcl({p.remove_sender_radio, "cget", "-text"}), "Sender");
  EXPECT_EQ(tcl({p.remove_sender_radio, "cget", "-value"}), "0");
  EXPECT_EQ(shown(p.stream_parameter_dropdown), "Label");
  EXPECT_EQ(text(p.remove_uuid_field), "");
  EXPECT_EQ(text(p.update_field), "");
  // Settings and Interfaces: empty until a connection fills them.
  for (const auto& f : {p.domain_field, p.priority1_field, p.priority2_field, p.pri_announce_timeout_field,
                        p.sec_announce_timeout_field})
    EXPECT_EQ(text(f), "") << f;
  for (const auto& d : {p.pri_sync_int_dropdown, p.sec_sync_int_dropdown, p.pri_announce_int_dropdown,
                        p.sec_announce_int_dropdown, p.select_ptime_dropdown, p.select_operatinglevel_dropdown,
                        p.select_headroom_dropdown})
    EXPECT_EQ(shown(d), "") << d;
  EXPECT_EQ(var(p.slave_only), "0");
  EXPECT_EQ(var(p.impedance), "");
  // For each NIC number the page knows, the address, mask and gateway fields start empty.
  for (int n : PageWidgets::nic_numbers) {
    NicFields nic = p.nic(n);
    for (const auto& f : {nic.ip_field, nic.mask_field, nic.gw_field}) EXPECT_EQ(text(f), "") << f;
  }
  // Every page widget is a child of the page area.
  for (const auto& w : {p.src_label_field, p.create_dest_button, p.update_stream_button, p.sync_frame,
                        p.global_frame, p.diag_frame, p.update_nics_button})
    EXPECT_EQ(tcl({"winfo", "parent", w}).rfind(OrvoGui::main_frame, 0), 0u) << w;
}

TEST_F(PageForms, CaptionsOptionsAndLooks) {
  const PageWidgets& p = gui_->pages;
  const Theme& t = gui_->theme();
  // Captions are compared exactly, so trailing padding counts: four spaces after the 32-bit codec
  // caption and 50 after "False".
  const std::pair<std::string, std::string> captions[] = {
      {p.src_header, "Sender"},          {p.l32_radio, "Morvek32    "},
      {p.ssm_false_radio, "False" + std::string(50, ' ')},
      {p.advertised_ip_label, "Enter Sending Device IP:"},
      {p.create_source_button, "Create Sender"},   {p.create_dest_button, "Create Receiver"},
      {p.advertised_sources_button, "Query Sender"}, {p.change_senderinfo_button, "Change Info"},
      {p.remove_all_destinations_button, "Remove All Receivers"}, {p.ptime_label, "Packet Time (\u03BCS)"},
      {p.operatinglevel_label, "Analogue levels at 0dBFS"}, {p.view_ports_button, "View Internal Ports"},
      {p.nic_5_header, "Eth 1"},         {p.nic_6_header, "Eth 2"},
      {p.nic_2_header, "Eth 3"},         {p.nic_3_header, "Eth 4"},
      {p.src_nic_label, "NICs (pri/sec)"}, {p.sync_label, "PTP Settings"}};
  for (const auto& [path, caption] : captions) EXPECT_EQ(tcl({path, "cget", "-text"}), caption) << path;

  using V = std::vector<std::string>;
  EXPECT_EQ(options(p.src_select_ptime_dropdown), (V{"125", "250", "1000"}));
  EXPECT_EQ(options(p.src_nic_dropdown), (V{"0/1", "2/3", "4/5", "6/7"}));
  EXPECT_EQ(options(p.protocol_dropdown), (V{"morvek_hca", "from sdp", "manual", "none"}));
  EXPECT_EQ(options(p.pri_sync_int_dropdown).size(), 14u);  // "16s" is not offered
  EXPECT_EQ(options(p.sec_announce_int_dropdown), (V{"250ms", "500ms", "1s", "2s", "4s", "8s"}));
  EXPECT_EQ(options(p.select_headroom_dropdown).size(), 9u);
  EXPECT_EQ(options(p.stream_parameter_dropdown).front(), "Label");

  // A dropdown shows a value that is not among its options; choosing an entry sets it.
  gui_->tcl().set_var(p.pri_sync_int, "16s");
  EXPECT_EQ(shown(p.pri_sync_int_dropdown), "16s");
  // Invoking menu entry 1 runs the second option, which the options list above gives as "from
  // sdp", and it writes that value into the protocol variable.
  tcl({p.protocol_dropdown + ".menu", "invoke", "1"});
  EXPECT_EQ(var(p.protocol), "from sdp");

  // The sender information box is read-only; the list keeps its selection to itself.
  EXPECT_EQ(tcl({p.dst_senderinfo_field, "cget", "-state"}), "disabled");
  // With -exportselection 0, selecting a row does not take the display's selection;
  // ListSelectionLeavesTheTextSelectionAlone depends on this.
  EXPECT_EQ(tcl({p.advertised_sources_list, "cget", "-exportselection"}), "0");
  EXPECT_EQ(tcl({p.advertised_sources_list, "cget", "-selectmode"}), "browse");
  EXPECT_EQ(tcl({p.advertised_sources_list, "cget", "-selectbackground"}), t.list_selection);
  EXPECT_EQ(tcl({p.advertised_sources_list, "cget", "-activestyle"}), "none");
  // The two disabled fields use different backgrounds: the start port field uses the label colour,
  // and the advertised IP field uses the disabled colour.
  EXPECT_EQ(tcl({p.src_startport_field, "cget", "-disabledbackground"}), t.label_bg);
  EXPECT_EQ(tcl({p.advertised_ip, "cget", "-disabledbackground"}), t.disabled_bg);
  EXPECT_EQ(tcl({p.src_udp_pri_field, "cget", "-background"}), t.entry_bg);
  EXPECT_EQ(tcl({p.src_udp_pri_field, "cget", "-borderwidth"}), "0");
  EXPECT_EQ(tcl({p.create_source_button, "cget", "-background"}), t.button_bg);
}

TEST_F(PageForms, ListSelectionLeavesTheTextSelectionAlone) {
  const PageWidgets& p = gui_->pages;
  gui_->update_terminal("some output to copy");
  // The range 1.0 to 1.4 covers the first four characters, "some", and the next line makes the
  // pane the selection owner.
  tcl({OrvoGui::term_text, "tag", "add", "sel", "1.0", "1.4"});
  tcl({"selection", "own", OrvoGui::term_text});
  tcl({p.advertised_sources_list, "insert", "end", "one", "two"});
  tcl({p.advertised_sources_list, "selection", "set", "1"});
  // The selection still returns the pane's text after a list row is selected, while the list keeps
  // its own row 1 selected.
  EXPECT_EQ(tcl({"selection", "get"}), "some");
  EXPECT_EQ(tcl({p.advertised_sources_list, "curselection"}), "1");
}

TEST_F(PageForms, LettersInAUdpPortShowTheErrorAndStartNothing) {
  const PageWidgets& p = gui_->pages;
  // Setting `online` directly, without a device, lets the field watcher enable "Create Sender"
  // once the form is filled.
  gui_->online = true;
  fill_sender_form();
  // "50o4" has the letter o where a zero belongs, so it is not a whole number.
  set_field(p.src_udp_pri_field, "50o4");
  ASSERT_TRUE(pump_until([&] { return tcl({p.create_source_button, "cget", "-state"}) == "normal"; }));
  // The pane is seeded first so the checks that follow prove the press replaced it.
  gui_->update_terminal("before the press");
  press(p.create_source_button);
  std::string shown_text = gui_->terminal_text();
  EXPECT_EQ(shown_text.rfind(error_header(), 0), 0u) << shown_text;
  // The last line of the report names the exception type and quotes the text that failed to
  // convert.
  EXPECT_EQ(last_line(shown_text), "std::invalid_argument: not a whole number: '50o4'");
  EXPECT_FALSE(gui_->flags.is_src_being_created);
  // Nothing started: the report stays as it is.
  pump_for(300ms);
  // After 300 ms the pane is unchanged, so nothing asynchronous was started that could write a
  // later result.
  EXPECT_EQ(gui_->terminal_text(), shown_text);
  // The window stays usable.
  set_field(p.src_udp_pri_field, "5004");
  EXPECT_EQ(text(p.src_udp_pri_field), "5004");
}

TEST_F(PageForms, EnterInTheSecondaryPortWithAnEmptyPrimaryReportsTheConversion) {
  const PageWidgets& p = gui_->pages;
  set_field(p.src_udp_sec_field, "5006");
  // Enter acts even though "Create Sender" is disabled (no device connected).
  pump_until([&] { return tcl({p.create_source_button, "cget", "-state"}) == "disabled"; }, 2s);
  // "update" first lets pending window work finish so that the forced focus and the generated key
  // reach the field.
  tcl({"update"});
  tcl({"focus", "-force", p.src_udp_sec_field});
  // With "-when now" the Return is handled before generate returns, so the pane can be read on the
  // next line without pumping.
  tcl({"event", "generate", p.src_udp_sec_field, "<Return>", "-when", "now"});
  std::string shown_text = gui_->terminal_text();
  EXPECT_EQ(shown_text.rfind(error_header(), 0), 0u) << shown_text;
  // The empty primary port is what fails to convert, and it is reported as ''.
  EXPECT_EQ(last_line(shown_text), "std::invalid_argument: not a whole number: ''");
}

TEST_F(PageForms, TypedValuesSurviveAVisitToAnotherPage) {
  const PageWidgets& p = gui_->pages;
  set_field(p.src_label_field, "Desk 1");
  set_field(p.src_ttl_field, "12");
  // Codec value "1" selects the other radio, away from the start value "0".
  gui_->tcl().set_var(p.codec, "1");
  // The ptime variable drives the caption of the ptime dropdown that is checked after the return.
  gui_->tcl().set_var(p.src_ptime, "1000");
  press(gui_->tabs.sessions_tab);
  // An empty manager means the field is not gridded while another page shows, yet its text
  // survives, as the checks below show.
  EXPECT_EQ(tcl({"winfo", "manager", p.src_label_field}), "");
  set_field(p.remove_uuid_field, "abc");
  press(gui_->tabs.add_senders_tab);
  EXPECT_EQ(tcl({"winfo", "manager", p.src_label_field}), "grid");
  EXPECT_EQ(text(p.src_label_field), "Desk 1");
  EXPECT_EQ(text(p.src_ttl_field), "12");
  EXPECT_EQ(var(p.codec), "1");
  EXPECT_EQ(shown(p.src_select_ptime_dropdown), "1000");
  press(gui_->tabs.sessions_tab);
  EXPECT_EQ(text(p.remove_uuid_field), "abc");
}

}  // namespace
