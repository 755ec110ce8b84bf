// The field watcher of the real window, driven through its own timer: for each case the
// governed widgets are first put into the opposite state, so a passing case shows the
// watcher itself deciding them.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <thread>

#include "gui_fixture.h"

namespace {

using testsupport::GuiTest;
using namespace std::chrono_literals;

// One case of the rules table. `type` left as nullopt means no device type is set. `setup` runs
// after the page is built to set flags, clear fields or change the selection. `enabled` lists only
// the widgets this case checks: true means the watcher must leave the widget "normal", false means
// "disabled".
struct Row {
  std::string name;
  std::string tab;                    // active tab text; its page is laid out
  std::optional<std::string> type;    // device type
  bool online;
  // Runs after build_ui and before the governed widgets are flipped, so the watcher sees its
  // changes on its next tick; an empty function is skipped.
  std::function<void()> setup;        // busy flags, emptied fields, selection...
  std::vector<std::pair<std::string, bool>> enabled;  // widget -> expected enabled
};

// Shared helpers that read and write Tk widgets through the fixture's tcl() call, plus reset() and
// run(), which drive one table row each.
class FieldWatcher : public GuiTest {
 protected:
  const PageWidgets& p() { return gui_->pages; }
  // The state is forced to normal first because a disabled Tk entry ignores delete and insert.
  // Then the whole text (0 to end) is replaced, so an empty value leaves the field blank.
  void set_field(const std::string& field, const std::string& value) {
    tcl({field, "configure", "-state", "normal"});
    tcl({field, "delete", "0", "end"});
    tcl({field, "insert", "0", value});
  }
  // Returns the widget's -state option, compared by run() with "normal" or "disabled".
  std::string state(const std::string& path) { return tcl({path, "cget", "-state"}); }
  // Maps visible tab text to the key build_ui expects by scanning the (text, path, key) triples of
  // tab_table(); an unknown tab text yields an empty key.
  std::string page_key(const std::string& tab) {
    for (const auto& [text, path, key] : gui_->tab_table())
      if (text == tab) return key;
    return {};
  }

  // Every required field of every page filled, nothing selected, no flag set.
  void reset() {
    // set_all_flags() is followed by two explicit clears because, as EmptyFieldFlagAndSetAllFlags
    // shows, it leaves are_ports_being_viewed and is_ip_being_changed set.
    gui_->set_all_flags();
    gui_->flags.are_ports_being_viewed = false;
    gui_->flags.is_ip_being_changed = false;
    const PageWidgets& w = p();
    // Each row starts from these values, so a row that empties one field tests only that field's
    // rule.
    const std::pair<std::string, std::string> values[] = {
        {w.src_label_field, "Mix"}, {w.src_startport_field, "1"}, {w.src_width_field, "8"},
        {w.src_dscp_field, "34"}, {w.src_ttl_field, "64"}, {w.src_ptype_field, "97"},
        {w.src_multicast_pri_field, "239.1.1.1"}, {w.src_multicast_sec_field, "239.1.2.1"},
        {w.src_udp_pri_field, "5004"}, {w.src_udp_sec_field, "5006"}, {w.dst_label_field, "In"},
        {w.dst_startport_field, "1"}, {w.dst_width_field, "8"}, {w.dst_linkoffset_field, "2000"},
        {w.advertised_ip, ""}, {w.remove_uuid_field, "8a4f"}, {w.update_field, "v"}, {w.domain_field, "0"},
        {w.priority1_field, "128"}, {w.priority2_field, "128"}, {w.pri_announce_timeout_field, "3"},
        {w.sec_announce_timeout_field, "3"}};
    for (const auto& [field, value] : values) set_field(field, value);
    for (int n : PageWidgets::nic_numbers) {
      NicFields f = w.nic(n);
      set_field(f.ip_field, "10.0.0." + std::to_string(n + 1));
      set_field(f.mask_field, "255.255.255.0");
      set_field(f.gw_field, "10.0.0.254");
    }
    // The list is refilled with two entries and its selection cleared; the rules test's select()
    // then picks index 1.
    tcl({w.advertised_sources_list, "delete", "0", "end"});
    tcl({w.advertised_sources_list, "insert", "end", "Desk A", "Desk B"});
    tcl({w.advertised_sources_list, "selection", "clear", "0", "end"});
    // Default protocol for the receivers page; rows override it through the protocol(...) setup.
    gui_->tcl().set_var(w.protocol, "morvek_hca");
    gui_->tcl().set_var(w.remove_sender_receiver, "0");
    // Direction starts as sender; the "sessions receiver direction" row switches it.
    gui_->sender_receiver.set("sender");
  }

  // The order is needed. reset, then type, connection and tab, then build_ui for that page's key,
  // then the row's setup. Only after all that are the widgets flipped to the opposite of each
  // expectation, so nothing the earlier steps configure can leave a widget already matching.
  void run(const Row& row) {
    SCOPED_TRACE(row.name);
    reset();
    gui_->type.set(row.type);
    gui_->online = row.online;
    gui_->set_active_tab(row.tab);
    gui_->build_ui(page_key(row.tab));
    if (row.setup) row.setup();
    // Expected enabled is written as "disabled" and expected disabled as "normal", so a passing
    // check proves the watcher changed it.
    for (const auto& [path, on] : row.enabled) tcl({path, "configure", "-state", on ? "disabled" : "normal"});
    auto all_match = [&] {
      for (const auto& [path, on] : row.enabled)
        if (state(path) != (on ? "normal" : "disabled")) return false;
      return true;
    };
    // pump_until runs the UI event loop, letting the watcher's timer fire, until every listed
    // widget matches or 3 seconds pass. On timeout the failure lists each widget still wrong with
    // its expected state, and SCOPED_TRACE adds the row name.
    if (!pump_until(all_match, 3s)) {
      std::ostringstream out;
      for (const auto& [path, on] : row.enabled)
        if (state(path) != (on ? "normal" : "disabled")) out << path << " should be " << (on ? "enabled" : "disabled") << "; ";
      ADD_FAILURE() << out.str();
    }
  }
};

// Drives the rules one row at a time through run(); each row's name says the condition it sets up.
TEST_F(FieldWatcher, RulesByPageTypeConnectionFlagsAndFields) {
  const PageWidgets& w = p();
  BusyFlags& f = gui_->flags;
  // Returns a setup closure that clears one field; `field` is captured by value because the
  // closure is stored in the table and runs later.
  auto empty = [this](const std::string& field) { return [this, field] { set_field(field, ""); }; };
  // Selects index 1 of the two-entry list that reset() loads.
  auto select = [this, &w] { tcl({w.advertised_sources_list, "selection", "set", "1"}); };
  // Returns a setup closure that sets the protocol variable to `value`; the rows pass string
  // literals, so the stored pointer stays valid.
  auto protocol = [this, &w](const char* value) { return [this, &w, value] { gui_->tcl().set_var(w.protocol, value); }; };
  // Stream buttons of the Sessions page, expected to move together in several rows.
  const std::vector<std::string> stream = {w.remove_stream_button, w.query_stream_button, w.get_sdp_button,
                                           w.update_stream_button};
  // Diagnostic buttons of the Settings page, grouped the same way.
  const std::vector<std::string> diagnostic = {w.view_hardware_info_button, w.view_sync_info_button,
                                               w.view_ports_button, w.view_hca_log, w.view_fw_ver,
                                               w.reboot_button};
  // Builds one (widget, expectation) pair per path, all with the same expectation.
  auto all = [](const std::vector<std::string>& paths, bool on) {
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& path : paths) out.emplace_back(path, on);
    return out;
  };
  // Concatenates two expectation lists; `a` is taken by value, so the caller's lists are not
  // changed.
  auto plus = [](std::vector<std::pair<std::string, bool>> a, std::vector<std::pair<std::string, bool>> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };

  // The pairs of rows show the rules by contrast. A TTL holding one space counts as filled while
  // an empty one does not. An emptied start port blocks creation for one type but drops out of the
  // rule for another. Only specific busy flags hold a button, and some rows check that other flags
  // do not.
  const std::vector<Row> rows = {
      // --- Add Senders
      {"senders offline", "Add Senders", std::nullopt, false, {}, {{w.create_source_button, false}}},
      {"senders online, filled", "Add Senders", std::nullopt, true, {},
       {{w.create_source_button, true}, {w.src_startport_field, true}, {w.src_nic_dropdown, false},
        {w.src_select_ptime_dropdown, false}, {w.dst_nic_dropdown, false}}},
      {"senders TTL empty", "Add Senders", std::nullopt, true, empty(w.src_ttl_field), {{w.create_source_button, false}}},
      {"senders TTL a space", "Add Senders", std::nullopt, true, [this, &w] { set_field(w.src_ttl_field, " "); },
       {{w.create_source_button, true}}},
      {"senders secondary UDP empty", "Add Senders", std::nullopt, true, empty(w.src_udp_sec_field),
       {{w.create_source_button, false}}},
      {"senders creating", "Add Senders", std::nullopt, true, [&f] { f.is_src_being_created = true; },
       {{w.create_source_button, false}}},
      {"senders other flags do not hold it", "Add Senders", std::nullopt, true,
       [&f] { f.is_dest_being_created = true; f.is_sync_being_set = true; }, {{w.create_source_button, true}}},
      {"senders Zephon: empty start port drops out", "Add Senders", "Zephon Core", true, empty(w.src_startport_field),
       {{w.create_source_button, true}, {w.src_startport_field, false}, {w.dst_startport_field, false},
        {w.src_nic_dropdown, true}, {w.src_select_ptime_dropdown, true}, {w.dst_nic_dropdown, true}}},
      {"senders Plexo: empty start port holds it", "Add Senders", "Plexo I/O", true, empty(w.src_startport_field),
       {{w.create_source_button, false}, {w.src_startport_field, true}, {w.src_nic_dropdown, true}}},
      {"senders Selka2 and Tolva-X fix the start port", "Add Senders", "Selka2 IP Gateway", true, {},
       {{w.src_startport_field, false}, {w.dst_startport_field, false}, {w.src_nic_dropdown, false}}},
      {"senders Tolva-X", "Add Senders", "Tolva-X Core", false, {},
       {{w.src_startport_field, false}, {w.create_source_button, false}}},
      // --- Add Receivers
      {"receivers offline, selected", "Add Receivers", std::nullopt, false, select,
       {{w.create_dest_button, false}, {w.advertised_sources_button, true}}},
      {"receivers hca, nothing selected", "Add Receivers", std::nullopt, true, {},
       {{w.create_dest_button, false}, {w.advertised_sources_button, false}}},
      {"receivers hca, selected", "Add Receivers", std::nullopt, true, select,
       {{w.create_dest_button, true}, {w.advertised_sources_button, true}}},
      {"receivers from sdp, empty SDP box", "Add Receivers", std::nullopt, true, protocol("from sdp"),
       {{w.create_dest_button, true}, {w.advertised_sources_button, false}}},
      {"receivers manual", "Add Receivers", std::nullopt, true, protocol("manual"), {{w.create_dest_button, true}}},
      {"receivers none", "Add Receivers", std::nullopt, true, protocol("none"), {{w.create_dest_button, true}}},
      {"receivers link offset empty", "Add Receivers", std::nullopt, true,
       [&] { protocol("none")(); set_field(w.dst_linkoffset_field, ""); }, {{w.create_dest_button, false}}},
      {"receivers creating", "Add Receivers", std::nullopt, true, [&] { select(); f.is_dest_being_created = true; },
       {{w.create_dest_button, false}, {w.advertised_sources_button, true}}},
      {"receivers querying does not hold Query Sender", "Add Receivers", std::nullopt, true,
       [&] { select(); f.is_src_being_queried = true; }, {{w.advertised_sources_button, true}}},
      {"receivers Zephon: empty start port drops out", "Add Receivers", "Zephon Core", true,
       [&] { protocol("none")(); set_field(w.dst_startport_field, ""); },
       {{w.create_dest_button, true}, {w.dst_startport_field, false}, {w.dst_nic_dropdown, true}}},
      // --- Sessions
      {"sessions offline", "Sessions", std::nullopt, false, {},
       plus(all(stream, false), all({w.view_senders_button, w.remove_all_sources_button, w.view_receivers_button,
                                     w.remove_all_destinations_button}, false))},
      {"sessions online", "Sessions", std::nullopt, true, {},
       plus(all(stream, true), all({w.view_senders_button, w.remove_all_sources_button, w.view_receivers_button,
                                    w.remove_all_destinations_button, w.remove_sender_radio}, true))},
      {"sessions receiver direction", "Sessions", std::nullopt, true, [this] { gui_->sender_receiver.set("receiver"); },
       {{w.get_sdp_button, false}, {w.query_stream_button, true}, {w.remove_stream_button, true},
        {w.update_stream_button, true}}},
      {"sessions UUID empty", "Sessions", std::nullopt, true, empty(w.remove_uuid_field),
       plus(all(stream, false), {{w.view_senders_button, true}, {w.view_receivers_button, true}})},
      {"sessions value empty", "Sessions", std::nullopt, true, empty(w.update_field),
       {{w.update_stream_button, false}, {w.query_stream_button, true}, {w.get_sdp_button, true}}},
      {"sessions sender being created", "Sessions", std::nullopt, true, [&f] { f.is_src_being_created = true; },
       plus(all(stream, false), {{w.view_senders_button, true}, {w.remove_all_destinations_button, true}})},
      {"sessions stream flags do not hold the stream buttons", "Sessions", std::nullopt, true,
       [&f] { f.is_str_being_removed = true; f.is_str_being_viewed = true; f.is_str_being_updated = true; },
       all(stream, true)},
      {"sessions Voxa Panel", "Sessions", "Voxa Panel", true, {},
       {{w.view_senders_button, false}, {w.remove_all_sources_button, false}, {w.view_receivers_button, true},
        {w.remove_all_destinations_button, true}, {w.remove_sender_radio, false}, {w.query_stream_button, true}}},
      // --- Interfaces
      {"interfaces Plexo filled", "Interfaces", "Plexo I/O", true, {}, {{w.update_nics_button, true}}},
      {"interfaces Plexo, Eth 4 gateway empty", "Interfaces", "Plexo I/O", true, empty(w.nic_3_gw_field),
       {{w.update_nics_button, false}}},
      {"interfaces unplaced fields are not required", "Interfaces", "Solid Grid I/O", true,
       [&] { set_field(w.nic_0_ip_field, ""); set_field(w.nic_1_gw_field, ""); }, {{w.update_nics_button, true}}},
      {"interfaces placed field empty", "Interfaces", "Solid Grid I/O", true, empty(w.nic_6_mask_field),
       {{w.update_nics_button, false}}},
      {"interfaces being set", "Interfaces", "SG Analogue 48x16 I/O", true,
       [&f] { f.is_interfaces_being_set = true; }, {{w.update_nics_button, false}}},
      {"interfaces offline", "Interfaces", "Voxa Panel", false, {}, {{w.update_nics_button, false}}},
      {"interfaces no type", "Interfaces", std::nullopt, true, {}, {{w.update_nics_button, false}}},
      // --- Settings
      {"settings offline", "Settings", std::nullopt, false, {},
       plus(all(diagnostic, false), {{w.apply_config_button, false}, {w.change_global_button, false},
                                     {w.change_running_levels_button, false}, {w.select_ptime_dropdown, true}})},
      {"settings online", "Settings", std::nullopt, true, {},
       plus(all(diagnostic, true), {{w.apply_config_button, true}, {w.change_global_button, true},
                                    {w.change_running_levels_button, true}, {w.sec_sync_int_dropdown, true},
                                    {w.sec_announce_int_dropdown, true}, {w.sec_announce_timeout_field, true}})},
      {"settings domain empty", "Settings", std::nullopt, true, empty(w.domain_field),
       {{w.apply_config_button, false}, {w.reboot_button, true}}},
      {"settings second announce timeout empty", "Settings", "Tolva-X Core", true,
       empty(w.sec_announce_timeout_field), {{w.apply_config_button, false}}},
      {"settings rebooting: all but the packet-time Update", "Settings", "Tolva-X Core", true,
       [&f] { f.is_sync_being_set = true; },
       plus(all(diagnostic, false), {{w.apply_config_button, false}, {w.change_running_levels_button, false},
                                     {w.change_global_button, true}})},
      {"settings rebooting, Plexo", "Settings", "Plexo I/O", true, [&f] { f.is_sync_being_set = true; },
       {{w.change_global_button, false}, {w.select_ptime_dropdown, false}, {w.reboot_button, false}}},
      {"settings Zephon", "Settings", "Zephon Core", true, {},
       {{w.change_global_button, false}, {w.select_ptime_dropdown, false}, {w.change_running_levels_button, true},
        {w.apply_config_button, true}}},
      {"settings Voxa Panel: eth2 timeout drops out", "Settings", "Voxa Panel", true,
       empty(w.sec_announce_timeout_field),
       {{w.apply_config_button, true}, {w.sec_announce_timeout_field, false}, {w.sec_sync_int_dropdown, false},
        {w.sec_announce_int_dropdown, false}, {w.select_ptime_dropdown, false}, {w.change_global_button, true},
        {w.remove_sender_radio, false}}},
      {"settings other busy flags do not hold the buttons", "Settings", std::nullopt, true,
       [&f] { f.is_global_being_set = true; f.is_hw_being_viewed = true; f.is_log_being_viewed = true; },
       plus(all(diagnostic, true), {{w.change_global_button, true}, {w.apply_config_button, true}})},
  };
  // Rows run one after another in the same window. Each run() starts with reset(), so fields,
  // flags, list selection, protocol and direction from one row do not reach the next.
  for (const auto& row : rows) run(row);
}

// Checks that the Query Sender button follows the list selection with the device offline and under
// another protocol. It also checks that widgets the watcher does not govern, or that belong to a
// page not shown, keep their state.
TEST_F(FieldWatcher, QuerySenderFollowsTheSelectionAndUngovernedButtonsStay) {
  const PageWidgets& w = p();
  reset();
  // Offline with nothing selected: the first wait expects Query Sender disabled.
  gui_->online = false;
  gui_->set_active_tab("Add Receivers");
  gui_->build_ui("add_receivers");
  auto query_state = [&] { return tcl({w.advertised_sources_button, "cget", "-state"}); };
  ASSERT_TRUE(pump_until([&] { return query_state() == "disabled"; }));
  // Selecting index 0 enables it even offline, matching the "receivers offline, selected" row.
  tcl({w.advertised_sources_list, "selection", "set", "0"});
  ASSERT_TRUE(pump_until([&] { return query_state() == "normal"; }));
  // The protocol changes before the selection is cleared, so the final disable shows the button
  // tracks the selection under protocol "none" as well.
  gui_->tcl().set_var(w.protocol, "none");
  tcl({w.advertised_sources_list, "selection", "clear", "0", "end"});
  ASSERT_TRUE(pump_until([&] { return query_state() == "disabled"; }));
  // "View Senders" of this page is not governed by the watcher.
  EXPECT_EQ(tcl({w.populate_list_button, "cget", "-state"}), "normal");

  // Buttons of a page not shown keep their state.
  gui_->online = true;
  // Add Senders and Add Receivers buttons are set to arbitrary states before switching to
  // Sessions; the later checks expect them unchanged.
  tcl({w.create_source_button, "configure", "-state", "disabled"});
  tcl({w.create_dest_button, "configure", "-state", "normal"});
  gui_->set_active_tab("Sessions");
  gui_->build_ui("sessions");
  // A Sessions widget turning normal shows the watcher has ticked for the new page. The extra 200
  // ms of pumping gives further ticks a chance to touch the other pages' buttons before they are
  // checked.
  ASSERT_TRUE(pump_until([&] { return tcl({w.view_receivers_button, "cget", "-state"}) == "normal"; }));
  pump_for(200ms);
  EXPECT_EQ(tcl({w.create_source_button, "cget", "-state"}), "disabled");
  EXPECT_EQ(tcl({w.create_dest_button, "cget", "-state"}), "normal");
}

// Checks that the watcher sets fields_empty when a required field is blank. Also checks that
// set_all_flags clears exactly the listed flags.
TEST_F(FieldWatcher, EmptyFieldFlagAndSetAllFlags) {
  const PageWidgets& w = p();
  reset();
  gui_->set_active_tab("Add Senders");
  gui_->build_ui("add_senders");
  set_field(w.src_label_field, "");
  // fields_empty is atomic and read with load(), so polling it from the test while the watcher
  // writes it is well defined.
  ASSERT_TRUE(pump_until([&] { return gui_->fields_empty.load(); }));
  set_field(w.src_label_field, "x");
  ASSERT_TRUE(pump_until([&] { return !gui_->fields_empty.load(); }));

  BusyFlags& f = gui_->flags;
  // The sixteen flags set_all_flags must clear; the two set just after are outside this list and
  // must survive.
  std::atomic<bool>* cleared[] = {
      &f.is_src_being_created, &f.is_src_being_queried, &f.is_dest_being_created, &f.is_str_being_updated,
      &f.is_str_being_removed, &f.is_str_being_viewed, &f.are_sources_being_viewed, &f.are_dests_being_viewed,
      &f.is_global_being_set, &f.is_running_levels_being_set, &f.is_sync_being_set, &f.is_interfaces_being_set,
      &f.is_hw_being_viewed, &f.is_sync_being_viewed, &f.is_log_being_viewed, &f.is_fw_being_viewed};
  for (auto* flag : cleared) *flag = true;
  f.are_ports_being_viewed = true;
  f.is_ip_being_changed = true;
  // From a worker, as actions do.
  std::thread([this] { gui_->set_all_flags(); }).join();
  for (auto* flag : cleared) EXPECT_FALSE(*flag);
  EXPECT_TRUE(f.are_ports_being_viewed);
  EXPECT_TRUE(f.is_ip_being_changed);
}

}  // namespace
