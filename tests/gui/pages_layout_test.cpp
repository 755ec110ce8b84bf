// The page layouts of the real window, read back from the grid: which widgets each page
// places, in which row and column, by device type and SSM capability.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "gui_fixture.h"

namespace {

using testsupport::GuiTest;

// Holds one widget path and the placement it is expected to have.
struct Cell {
  std::string path;
  std::string where;  // "row,column" or "row,column+span" for a widget spanning columns
};

class PageLayouts : public GuiTest {
 protected:
  // "row,column" (with "+span" when it spans more than one column), or "" when unplaced.
  std::string cell(const std::string& path) {
    if (tcl({"winfo", "manager", path}) != "grid") return "";
    // "grid info" returns a dict of options: row 2, column 2 and -columnspan 2 give "2,2+2", and a
    // span of 1 gives just "2,1".
    std::string info = tcl({"grid", "info", path});
    std::string where = tcl({"dict", "get", info, "-row"}) + "," + tcl({"dict", "get", info, "-column"});
    std::string span = tcl({"dict", "get", info, "-columnspan"});
    if (span != "1") where += "+" + span;
    return where;
  }
  // build_ui reads both the device type and the SSM capability, so both are set before the page
  // named by `key` is rebuilt; nullopt stands for no type.
  void layout(const std::optional<std::string>& type, const std::string& key, bool ssm = false) {
    gui_->type.set(type);
    gui_->ssm_capability = ssm;
    gui_->build_ui(key);
  }
  void expect_cells(const std::vector<Cell>& cells, const std::string& context) {
    // The context string names the case in each failure message, because the same cell lists are
    // checked under several layouts.
    for (const auto& c : cells) EXPECT_EQ(cell(c.path), c.where) << context << ": " << c.path;
  }
  // Every widget placed directly in the page area.
  std::set<std::string> placed() {
    std::set<std::string> out;
    // Only the direct grid slaves of the page area are returned; widgets gridded inside a frame,
    // such as the settings frames' contents, are not included.
    std::string slaves = tcl({"grid", "slaves", OrvoGui::main_frame});
    int n = std::stoi(tcl({"llength", slaves}));
    for (int i = 0; i < n; ++i) out.insert(tcl({"lindex", slaves, std::to_string(i)}));
    return out;
  }
};

TEST_F(PageLayouts, AddSendersByDeviceType) {
  const PageWidgets& p = gui_->pages;
  const std::vector<Cell> common = {
      {p.src_header, "1,1+2"},           {p.src_label_label, "2,1"},        {p.src_label_field, "2,2+2"},
      {p.src_startport_label, "3,1"},    {p.src_startport_field, "3,2+2"},  {p.src_width_field, "4,2+2"},
      {p.codec_label, "5,1"},            {p.l24_radio, "5,2"},              {p.l32_radio, "5,2"},
      {p.src_pri_label, "8,2"},          {p.src_sec_label, "8,3"},          {p.src_multicast_label, "9,1"},
      {p.src_multicast_pri_field, "9,2"}, {p.src_multicast_sec_field, "9,3"}, {p.src_udp_pri_field, "10,2"},
      {p.src_udp_sec_field, "10,3"},     {p.create_source_button, "12,2+2"}};

  // The start-up layout: no device type.
  expect_cells(common, "no type");
  // With no type, the payload type sits at 2,4–2,5, DSCP and TTL take rows 6 and 7, and the ptime
  // and NIC dropdowns are left unplaced.
  expect_cells({{p.src_ptype_label, "2,4"}, {p.src_ptype_field, "2,5"}, {p.src_dscp_label, "6,1"},
                {p.src_dscp_field, "6,2+2"}, {p.src_ttl_label, "7,1"}, {p.src_ttl_field, "7,2+2"},
                {p.src_select_ptime_dropdown, ""}, {p.src_nic_dropdown, ""}, {p.src_nic_label, ""}},
               "no type");
  // Both codec radios share cell 5,2; sticky "w" and "e" keep one at the left edge and the other
  // at the right.
  EXPECT_EQ(tcl({"dict", "get", tcl({"grid", "info", p.l24_radio}), "-sticky"}), "w");
  EXPECT_EQ(tcl({"dict", "get", tcl({"grid", "info", p.l32_radio}), "-sticky"}), "e");
  EXPECT_EQ(tcl({"dict", "get", tcl({"grid", "info", p.src_label_label}), "-sticky"}), "e");
  EXPECT_EQ(tcl({"dict", "get", tcl({"grid", "info", p.src_udp_pri_field}), "-padx"}), "4");

  // With this type, DSCP, TTL and payload type move to columns 4–5 on rows 2–4, and that frees
  // rows 6 and 7 for the ptime and NIC dropdowns.
  layout("Plexo I/O", "add_senders");
  expect_cells(common, "Plexo I/O");
  expect_cells({{p.src_dscp_label, "2,4"}, {p.src_dscp_field, "2,5"}, {p.src_ttl_label, "3,4"},
                {p.src_ttl_field, "3,5"}, {p.src_ptype_label, "4,4"}, {p.src_ptype_field, "4,5"},
                {p.src_ptime_label, "6,1"}, {p.src_select_ptime_dropdown, "6,2+2"}, {p.src_nic_label, "7,1"},
                {p.src_nic_dropdown, "7,2+2"}},
               "Plexo I/O");

  // Back to a type without NIC choice: the dropdowns go again.
  layout("Tolva-X Core", "add_senders");
  // Rebuilding for another type puts DSCP back at 6,2+2 and ungrids the two dropdowns, so a layout
  // does not keep widgets that an earlier one placed.
  expect_cells({{p.src_dscp_field, "6,2+2"}, {p.src_select_ptime_dropdown, ""}, {p.src_nic_dropdown, ""}},
               "Tolva-X Core");
}

TEST_F(PageLayouts, AddReceiversWithAndWithoutSsm) {
  const PageWidgets& p = gui_->pages;
  // The advertised IP field and the populate button share 4,6, and the SDP frame stays unplaced
  // under the start sender type.
  const std::vector<Cell> common = {
      {p.dst_header, "1,1+2"},          {p.dst_label_field, "2,2+3"},     {p.dst_startport_field, "3,2+3"},
      {p.advertised_ip_label, "3,6"},   {p.dst_width_field, "4,2+3"},     {p.advertised_ip, "4,6"},
      {p.populate_list_button, "4,6"},  {p.dst_linkoffset_label, "5,1"},  {p.dst_linkoffset_field, "5,2+3"},
      {p.advertised_sources_frame, "5,6"}, {p.protocol_label, "7,1"},    {p.protocol_dropdown, "7,2+3"},
      {p.dst_senderinfo_label, "8,1"},  {p.dst_senderinfo_frame, "8,2+2"}, {p.change_senderinfo_button, "8,4"},
      {p.create_dest_button, "11,2+3"}, {p.advertised_sources_button, "11,6"}, {p.dst_sdp_frame, ""}};

  layout(std::nullopt, "add_receivers", false);
  expect_cells(common, "no SSM");
  // Without SSM, a spacer fills 2,5 where the SSM label would go, and a spacer spanning three
  // columns fills row 6 where the NIC label and dropdown go with SSM.
  expect_cells({{p.ssm_spacer, "2,5"}, {p.ssm_label, ""}, {p.ssm_true_radio, ""}, {p.ssm_false_radio, ""},
                {p.dst_nic_spacer, "6,1+3"}, {p.dst_nic_dropdown, ""}},
               "no SSM");
  // A rowspan of 6 from row 5 covers rows 5 to 10 and ends just above the create button on row 11.
  EXPECT_EQ(tcl({"dict", "get", tcl({"grid", "info", p.advertised_sources_frame}), "-rowspan"}), "6");

  // A later change of the capability shows only when the page is laid out again.
  gui_->ssm_capability = true;
  // The flag alone changes nothing on screen: the radio stays unplaced until layout runs.
  EXPECT_EQ(cell(p.ssm_true_radio), "");
  layout("Zephon Core", "add_receivers", true);
  expect_cells(common, "SSM");
  expect_cells({{p.ssm_spacer, ""}, {p.ssm_label, "2,5"}, {p.ssm_true_radio, "2,6"}, {p.ssm_false_radio, "2,6"},
                {p.dst_nic_spacer, ""}, {p.dst_nic_label, "6,1"}, {p.dst_nic_dropdown, "6,2+3"}},
               "SSM");
}

TEST_F(PageLayouts, InterfacesByDeviceType) {
  const PageWidgets& p = gui_->pages;
  struct Case {
    std::string type;
    std::vector<Cell> cells;
  };
  // Builds the cells of one NIC block: a header spanning two columns at (row, column), then IP,
  // mask and gateway on the next three rows, with labels in `column` and fields in `column + 1`;
  // block(h, 0, 5, 3) gives "5,3+2", then "6,3"/"6,4" down to "8,3"/"8,4".
  auto block = [&](const std::string& header, int nic, int row, int column) {
    // The NIC index picks the fields and the header is passed separately; one case below puts NICs
    // 5 and 6 under the same two headers that other types use for NICs 0 and 1.
    NicFields f = p.nic(nic);
    std::string r = std::to_string(row), c = std::to_string(column), c2 = std::to_string(column + 1);
    return std::vector<Cell>{{header, r + "," + c + "+2"},
                             {f.ip_label, std::to_string(row + 1) + "," + c},
                             {f.ip_field, std::to_string(row + 1) + "," + c2},
                             {f.mask_label, std::to_string(row + 2) + "," + c},
                             {f.mask_field, std::to_string(row + 2) + "," + c2},
                             {f.gw_label, std::to_string(row + 3) + "," + c},
                             {f.gw_field, std::to_string(row + 3) + "," + c2}};
  };
  // Concatenates the blocks in order into one list of cells.
  auto join = [](std::initializer_list<std::vector<Cell>> parts) {
    std::vector<Cell> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  };
  // Four NICs take two rows of blocks with the update button on row 9; two-NIC types and the
  // one-NIC type put it on row 5.
  const Case cases[] = {
      {"Plexo I/O", join({block(p.nic_5_header, 0, 1, 1), block(p.nic_6_header, 1, 1, 3),
                          block(p.nic_2_header, 2, 5, 1), block(p.nic_3_header, 3, 5, 3),
                          {{p.update_nics_button, "9,1+4"}}})},
      {"SG Analogue 48x16 I/O", join({block(p.nic_5_header, 0, 1, 1), block(p.nic_6_header, 1, 1, 3),
                                      {{p.update_nics_button, "5,1+4"}}})},
      {"Solid Grid I/O", join({block(p.nic_5_header, 5, 1, 1), block(p.nic_6_header, 6, 1, 3),
                               {{p.update_nics_button, "5,1+4"}}})},
      {"Voxa Panel", join({block(p.nic_5_header, 0, 1, 1), {{p.update_nics_button, "5,1+4"}}})},
  };
  for (const auto& c : cases) {
    layout(c.type, "interfaces");
    expect_cells(c.cells, c.type);
    // Nothing else is placed.
    EXPECT_EQ(placed().size(), c.cells.size()) << c.type;
  }
}

TEST_F(PageLayouts, InterfacesWithoutATypeIsEmptyAndZephonKeepsThePage) {
  const PageWidgets& p = gui_->pages;
  // The pane is seeded so the checks can show that an empty Interfaces layout leaves the terminal
  // alone.
  gui_->update_terminal("kept");
  layout(std::nullopt, "interfaces");
  EXPECT_TRUE(placed().empty());
  EXPECT_EQ(gui_->terminal_text(), "kept");

  // Laying out Sessions first gives the page area something that the following rebuild can keep or
  // replace.
  layout(std::nullopt, "sessions");
  gui_->set_active_tab("Interfaces");
  // Under this type, asking for the Interfaces page while its tab is active switches the active
  // tab to Settings instead of placing NIC fields.
  layout("Zephon Core", "interfaces");
  EXPECT_EQ(gui_->active_tab.get(), "Settings");
  EXPECT_EQ(cell(p.remove_uuid_field), "2,4+3");  // the page area keeps what it showed
  // No NIC field gets placed.
  EXPECT_EQ(cell(p.nic_5_ip_field), "");
}

TEST_F(PageLayouts, SessionsAndSettings) {
  const PageWidgets& p = gui_->pages;
  layout(std::nullopt, "sessions");
  expect_cells({{p.sess_header, "1,1+2"}, {p.stream_header, "1,3+2"}, {p.remove_uuid_label, "2,3"},
                {p.remove_uuid_field, "2,4+3"}, {p.view_senders_button, "3,1+2"}, {p.remove_sender_radio, "3,4"},
                {p.remove_receiver_radio, "3,5"}, {p.view_receivers_button, "4,1+2"},
                {p.query_stream_button, "4,4"}, {p.get_sdp_button, "4,5"}, {p.monitor_stream_button, "4,6"},
                {p.remove_stream_button, "5,4+2"},
                {p.stream_parameter_dropdown, "6,4+2"}, {p.update_field, "7,4+2"},
                {p.update_stream_button, "8,4+2"}, {p.remove_all_sources_button, "9,4+2"},
                {p.remove_all_destinations_button, "10,4+2"}, {p.src_label_field, ""}},
               "sessions");
  // A -padx of 50 on the left-hand buttons keeps the session column apart from the stream column.
  EXPECT_EQ(tcl({"dict", "get", tcl({"grid", "info", p.view_senders_button}), "-padx"}), "50");

  // Settings grids only three frames directly; the cells checked after that are read relative to
  // their own frame.
  layout(std::nullopt, "settings");
  EXPECT_EQ(placed(), (std::set<std::string>{p.sync_frame, p.global_frame, p.diag_frame}));
  expect_cells({{p.sync_frame, "1,1"}, {p.global_frame, "1,2"}, {p.diag_frame, "1,3"},
                {p.domain_field, "3,2+2"}, {p.true_radio, "6,2"}, {p.false_radio, "6,3"},
                {p.pri_sync_int_dropdown, "8,2"}, {p.sec_announce_int_dropdown, "9,3"},
                {p.sec_announce_timeout_field, "10,3"}, {p.apply_config_button, "11,2+2"},
                {p.select_ptime_dropdown, "2,2+2"}, {p.change_global_button, "4,2+2"},
                {p.running_levels_header, "5,1+2"}, {p.change_running_levels_button, "10,2+2"},
                {p.view_hardware_info_button, "4,1"}, {p.diag_spacer, "7,1+5"}, {p.reboot_button, "10,1"}},
               "settings");
}

TEST_F(PageLayouts, LayingOutTwiceGivesOneEnterBehaviour) {
  const PageWidgets& p = gui_->pages;
  for (int i = 0; i < 3; ++i) {
    gui_->build_ui("add_senders");
    gui_->build_ui("add_receivers");
  }
  // "bind" with no script returns the bound script, and equality with the bare command shows one
  // binding after repeated builds rather than several appended ones.
  EXPECT_EQ(tcl({"bind", p.src_udp_sec_field, "<Return>"}), p.create_source_command);
  EXPECT_EQ(tcl({"bind", p.dst_linkoffset_field, "<Return>"}), p.create_dest_command);
  // Enter with letters in a port runs the command once: one report, not two.
  gui_->build_ui("add_senders");
  // The primary port field starts empty here, so the field now holds "x", which is not a whole
  // number.
  tcl({p.src_udp_pri_field, "insert", "0", "x"});
  tcl({"update"});
  tcl({"focus", "-force", p.src_udp_sec_field});
  tcl({"event", "generate", p.src_udp_sec_field, "<Return>", "-when", "now"});
  std::string shown = gui_->terminal_text();
  EXPECT_EQ(shown.find("ERROR!"), 0u) << shown;
  // Searching from position 1 finds no second "ERROR!", so the pane holds one report.
  EXPECT_EQ(shown.find("ERROR!", 1), std::string::npos);
}

// The window shows every control whole: for every page under each device type that
// changes its layout, and for device lists of 0, 6 and 40 entries (the last with names of
// 31 characters), every mapped widget lies inside the window, the terminal pane keeps ten
// lines, and every device button can be scrolled fully into the bar's view.
TEST_F(PageLayouts, EveryControlInsideTheWindow) {
  // Runs the Tcl words and parses the result as an int; std::stoi throws if the result is not a
  // number.
  auto number = [&](std::initializer_list<std::string_view> words) { return std::stoi(tcl(words)); };
  struct Variant {
    std::string page;
    std::optional<std::string> type;
    bool ssm;
    // The sender type selects which sender row the Add Receivers page shows, so two variants set
    // it.
    std::string protocol;  // the "Sender Type", which switches the sender row of "Add Receivers"
  };
  // Each page appears once with no type, plus once for each type or SSM setting that changes its
  // layout.
  const Variant variants[] = {
      {"add_senders", std::nullopt, false, ""},
      {"add_senders", "Plexo I/O", false, ""},
      {"add_receivers", std::nullopt, false, "morvek_hca"},
      {"add_receivers", "Zephon Core", true, "morvek_hca"},
      {"add_receivers", "Plexo I/O", true, "from sdp"},
      {"sessions", std::nullopt, false, ""},
      {"settings", std::nullopt, false, ""},
      {"interfaces", "Plexo I/O", false, ""},
      {"interfaces", "SG Analogue 48x16 I/O", false, ""},
      {"interfaces", "Voxa Panel", false, ""},
      {"interfaces", "Tolva-X Core", false, ""},
  };
  // Each name starts "Device N " and is padded with letters chosen by its current length mod 26,
  // then cut to `name_length`, with a minimum of 1; for length 12, "Device 1 " (9 characters)
  // gains "JKL".
  auto devices = [](int count, size_t name_length) {
    DeviceList list;
    for (int i = 0; i < count; ++i) {
      std::string name = "Device " + std::to_string(i + 1) + " ";
      while (name.size() < name_length) name += static_cast<char>('A' + name.size() % 26);
      list.push_back({name.substr(0, std::max(name_length, size_t{1})), "10.9.0." + std::to_string(i + 1)});
    }
    return list;
  };
  struct Lists {
    std::string what;
    DeviceList list;
  };
  // The lists are empty, six short names, and forty long ones, so the device bar is checked both
  // with and without overflow.
  const Lists lists[] = {{"no devices", {}},
                         {"the six demo devices",
                          {{"Core A", "127.0.0.2"}, {"Plexo 1", "127.0.0.3"}, {"Grid 48x16", "127.0.0.4"},
                           {"Combo Box", "127.0.0.5"}, {"Zephon", "127.0.0.6"}, {"Panel 7", "127.0.0.7"}}},
                         {"40 devices of 31 characters", devices(40, 31)}};
  // Confirms that the generator reached the full 31 characters, so the widest case is really
  // tested.
  ASSERT_EQ(lists[2].list[39].name.size(), 31u);

  // Every mapped widget under `w`, with the part of it that lies outside the window.
  std::function<void(const std::string&, std::vector<std::string>&)> outside = [&](const std::string& w,
                                                                                  std::vector<std::string>& out) {
    std::string children = tcl({"winfo", "children", w});
    int n = number({"llength", children});
    for (int i = 0; i < n; ++i) {
      std::string c = tcl({"lindex", children, std::to_string(i)});
      // Widgets in another toplevel, such as a dialog, are skipped together with their whole
      // subtree, because the `continue` also bypasses the recursive call.
      if (tcl({"winfo", "toplevel", c}) != ".") continue;
      if (tcl({"winfo", "ismapped", c}) == "1") {
        // Positions are taken relative to the main window; a widget is reported when its offset is
        // negative or it reaches past the window's width or height.
        int x = number({"winfo", "rootx", c}) - number({"winfo", "rootx", "."});
        int y = number({"winfo", "rooty", c}) - number({"winfo", "rooty", "."});
        int cw = number({"winfo", "width", c}), ch = number({"winfo", "height", c});
        if (x < 0 || y < 0 || x + cw > number({"winfo", "width", "."}) || y + ch > number({"winfo", "height", "."})) {
          out.push_back(c + " at " + std::to_string(x) + "," + std::to_string(y) + " size " + std::to_string(cw) +
                        "x" + std::to_string(ch));
        }
      }
      // Recursion runs whether or not `c` is mapped, so every descendant in the main window is
      // visited.
      outside(c, out);
    }
  };
  // This is the pane font's line height in pixels; the pane must be at least ten of these tall.
  const int line = number({"font", "metrics", tcl({OrvoGui::term_text, "cget", "-font"}), "-linespace"});

  for (const auto& l : lists) {
    gui_->device_list = l.list;
    // The device buttons are rebuilt once per list, before every page variant is laid out against
    // them.
    gui_->update_device_buttons();
    for (const auto& v : variants) {
      // As a tab press does: the active tab first, then the page.
      for (const auto& [text, path, key] : gui_->tab_table()) {
        if (key == v.page) gui_->set_active_tab(text);
      }
      // The sender type is set before the layout, and after it the watcher cycle runs once so the
      // sender row shows that type without waiting for the watcher.
      if (!v.protocol.empty()) gui_->tcl().set_var(gui_->pages.protocol, v.protocol);
      layout(v.type, v.page, v.ssm);
      if (!v.protocol.empty()) gui_->protocol_watcher_cycle();
      // "update" computes the geometry before any winfo reads.
      tcl({"update"});
      const std::string context = l.what + ", " + v.page + " with " + v.type.value_or("no type") +
                                  (v.protocol.empty() ? "" : ", sender type " + v.protocol);
      std::vector<std::string> out;
      outside(".", out);
      EXPECT_TRUE(out.empty()) << context << ": " << testing::PrintToString(out);
      EXPECT_GE(number({"winfo", "height", OrvoGui::term_text}), 10 * line) << context;
    }
    // The window may be at most 1280 pixels wide, the width of the screen that the test X server
    // is started with.
    EXPECT_LE(number({"winfo", "width", "."}), 1280) << l.what;

    // Every device button and its remove button, and "+", can be brought whole into view.
    const std::string bar = OrvoGui::device_frame;
    std::string region = tcl({bar, "cget", "-scrollregion"});
    // A scrollregion is "x1 y1 x2 y2", so index 3 is its bottom edge; the floor of 1 keeps the
    // division below from dividing by zero when the region is empty.
    const int total = std::max(1, number({"lindex", region, "3"}));
    std::string items = tcl({bar, "find", "all"});
    // Each device has a button and a remove button, and "+" adds one more item, so forty devices
    // give 81 items.
    ASSERT_EQ(number({"llength", items}), static_cast<int>(2 * l.list.size() + 1)) << l.what;
    for (int i = 0; i < number({"llength", items}); ++i) {
      std::string item = tcl({"lindex", items, std::to_string(i)});
      std::string w = tcl({bar, "itemcget", item, "-window"});
      // Moving to the item's y divided by the region height brings its top into view; an item at y
      // 600 in a region 1200 high gives moveto 0.5.
      tcl({bar, "yview", "moveto", std::to_string(number({"lindex", tcl({bar, "coords", item}), "1"}) /
                                                  static_cast<double>(total))});
      tcl({"update"});
      // Offsets are taken relative to the bar, so the whole button has to fall within the bar's
      // visible width and height.
      int top = number({"winfo", "rooty", w}) - number({"winfo", "rooty", bar});
      int left = number({"winfo", "rootx", w}) - number({"winfo", "rootx", bar});
      EXPECT_EQ(tcl({"winfo", "ismapped", w}), "1") << l.what << ": " << w;
      EXPECT_TRUE(top >= 0 && top + number({"winfo", "height", w}) <= number({"winfo", "height", bar}) &&
                  left >= 0 && left + number({"winfo", "width", w}) <= number({"winfo", "width", bar}))
          << l.what << ": " << w << " at " << left << "," << top;
    }
    // The bar is scrolled back to the top so the next list starts from the same view.
    tcl({bar, "yview", "moveto", "0"});
  }
}

}  // namespace
