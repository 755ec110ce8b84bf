// The Network window against morvek-sim: its button, the Devices table with every state,
// sorting and the list following the device bar, a route made through the grid (and the
// exact record it sends), the Routes list, and closing that ends every read.
#include <gtest/gtest.h>

#include <fstream>

#include "api/orvo_module.h"
#include "api/stream_creation.h"
#include "gui_fixture.h"
#include "monitor/monitor_window.h"
#include "network/find_devices.h"
#include "network/network_window.h"
#include "sim_process.h"

namespace {

using namespace std::chrono_literals;
using orvo_test::SimDeviceSpec;
using orvo_test::SimProcess;
using Json = nlohmann::ordered_json;

class NetworkWindow : public testsupport::GuiTest {
 protected:
  void SetUp() override {
    auto_start_ = false;
    GuiTest::SetUp();
  }

  // Starts the window with these devices listed; the Network window reads every round
  // `round` (the tool's is 5 s).
  void start_with(const std::vector<std::pair<std::string, std::string>>& devices,
                  std::chrono::milliseconds round = 5000ms) {
    DeviceList list;
    for (const auto& [name, address] : devices) list.push_back({name, address});
    save_device_list(dir_ / "devices.json", list);
    Waits waits = testsupport::fast_waits();
    waits.network_round = round;
    waits.network_poll = 50ms;
    gui_ = new OrvoGui(OrvoGui::Start::build_only, waits);
    wait_for_device_list();
    ASSERT_TRUE(pump_until([&] { return gui_->device_list.size() == devices.size(); }));
  }

  const ::NetworkWindow::View& w() { return gui_->network_window().view(); }

  void open() {
    press(w().button);
    ASSERT_EQ(tcl({"winfo", "exists", w().window}), "1");
  }

  // The Devices table's rows as shown, top to bottom.
  std::vector<std::vector<std::string>> rows() {
    std::vector<std::vector<std::string>> out;
    const std::string ids = tcl({w().devices_tree, "children", ""});
    const int n = std::stoi(tcl({"llength", ids}));
    for (int i = 0; i < n; ++i) {
      const std::string values = tcl({w().devices_tree, "item", tcl({"lindex", ids, std::to_string(i)}), "-values"});
      std::vector<std::string> row;
      const int cells = std::stoi(tcl({"llength", values}));
      for (int c = 0; c < cells; ++c) row.push_back(tcl({"lindex", values, std::to_string(c)}));
      out.push_back(row);
    }
    return out;
  }
  // The row of a device, by its address; empty when it has none.
  std::vector<std::string> row_of(const std::string& address) {
    for (auto& row : rows()) {
      if (row.size() > 1 && row[1] == address) return row;
    }
    return {};
  }
  // The state, without what the row adds about what could not be read.
  std::string state_of(const std::string& address) {
    auto row = row_of(address);
    return row.size() > 2 ? row[2].substr(0, row[2].find("; ")) : "";
  }
  std::vector<std::vector<std::string>> route_rows() {
    std::vector<std::vector<std::string>> out;
    const std::string ids = tcl({w().routes_tree, "children", ""});
    const int n = std::stoi(tcl({"llength", ids}));
    for (int i = 0; i < n; ++i) {
      const std::string values = tcl({w().routes_tree, "item", tcl({"lindex", ids, std::to_string(i)}), "-values"});
      std::vector<std::string> row;
      for (int c = 0; c < 5; ++c) row.push_back(tcl({"lindex", values, std::to_string(c)}));
      out.push_back(row);
    }
    return out;
  }
  void show_page(const std::string& frame) {
    tcl({w().notebook, "select", frame});
    pump_for(50ms);
  }
  // Clicks the grid's body at the middle of a cell, as the pointer would.
  void click_cell(std::size_t row, std::size_t column) {
    const auto& g = w().geometry;
    const long x = static_cast<long>(column) * g.cell_width + g.cell_width / 2;
    const long y = static_cast<long>(row) * g.cell_height + g.cell_height / 2;
    EXPECT_TRUE(pump_until([&] { return tcl({"winfo", "ismapped", w().grid_body}) == "1"; }));
    tcl({"update"});
    tcl({"::orvo_network_grid_xview", "moveto", "0"});
    tcl({"::orvo_network_grid_yview", "moveto", "0"});
    tcl({"event", "generate", w().grid_body, "<Button-1>", "-x", std::to_string(x), "-y", std::to_string(y)});
    pump_for(20ms);
  }
  // The grid column of a device's sender, and the row of a receiving device.
  std::optional<std::size_t> column_of(const std::string& address, const std::string& uuid) {
    const auto& m = w().grid;
    for (std::size_t i = 0; i < m.columns.size(); ++i) {
      if (w().readings[m.columns[i].device].entry.address == address && m.columns[i].sender_uuid == uuid) return i;
    }
    return std::nullopt;
  }
  std::optional<std::size_t> row_of_device(const std::string& address) {
    const auto& m = w().grid;
    for (std::size_t i = 0; i < m.rows.size(); ++i) {
      if (w().readings[m.rows[i]].entry.address == address) return i;
    }
    return std::nullopt;
  }
  // Waits until the grid has a row for the receiving device and a column for the sender.
  bool wait_for_cell(const std::string& receiving, const std::string& sending, const std::string& sender,
                     std::optional<std::size_t>& row, std::optional<std::size_t>& column) {
    return pump_until([&] {
      row = row_of_device(receiving);
      column = column_of(sending, sender);
      return row && column;
    }, 20s);
  }
  std::string field(const std::string& path) { return tcl({path, "get"}); }
  std::string status() { return tcl({w().status_label, "cget", "-text"}); }
};

TEST_F(NetworkWindow, TheStatusBarButtonOpensOneWindowAlsoWithoutADevice) {
  start_with({});
  // At the bar's right end, after the status texts.
  EXPECT_EQ(tcl({w().button, "cget", "-text"}), "Network");
  EXPECT_EQ(tcl({"winfo", "parent", w().button}), OrvoGui::status_frame);
  pump_until([&] { return tcl({"winfo", "ismapped", w().button}) == "1"; });
  tcl({"update", "idletasks"});
  const int right = std::stoi(tcl({"winfo", "x", w().button})) + std::stoi(tcl({"winfo", "width", w().button}));
  EXPECT_GE(right + 2, std::stoi(tcl({"winfo", "width", OrvoGui::status_frame})));
  EXPECT_GT(std::stoi(tcl({"winfo", "x", w().button})),
            std::stoi(tcl({"winfo", "x", gui_->status.sync_status})) + std::stoi(tcl({"winfo", "width", gui_->status.sync_status})) - 1);
  // The status bar still fits the window's minimum width.
  const std::string minsize = tcl({"wm", "minsize", "."});
  EXPECT_LE(std::stoi(tcl({"winfo", "reqwidth", OrvoGui::status_frame})), std::stoi(tcl({"lindex", minsize, "0"})));

  open();
  EXPECT_EQ(tcl({"wm", "title", w().window}), "Network");
  EXPECT_FALSE(gui_->online.load());
  EXPECT_TRUE(rows().empty());
  // A second press raises the open window: still one.
  press(w().button);
  int windows = 0;
  const std::string children = tcl({"winfo", "children", "."});
  for (int i = 0, n = std::stoi(tcl({"llength", children})); i < n; ++i) {
    const std::string child = tcl({"lindex", children, std::to_string(i)});
    if (tcl({"winfo", "toplevel", child}) == child && tcl({"wm", "title", child}) == "Network") ++windows;
  }
  EXPECT_EQ(windows, 1);
}

TEST_F(NetworkWindow, RowsShowEveryStateAndFollowTheDeviceList) {
  SimProcess sim(std::vector<SimDeviceSpec>{{"KM7110", {}, ""},
                                            {"KM7140", {}, ""},
                                            {"KM7110", {"status=503:/morvek/hardware"}, ""},
                                            {"KM7110", {"html:/morvek"}, ""}});
  sim.make_sender(0, "Stage", 5004);
  const std::string silent = orvo_test::random_loopback_address();
  start_with({{"[exec rm -rf ~]", sim.address(0)},
              {"{", sim.address(1)},
              {"Broken", sim.address(2)},
              {"Web page", sim.address(3)},
              {"Unplugged", silent}});
  open();
  ASSERT_TRUE(pump_until([&] {
    return state_of(sim.address(0)) == "online" && state_of(sim.address(1)) == "online" &&
           state_of(sim.address(2)) == "error 503" && state_of(sim.address(3)) == "not a Morvek device" &&
           state_of(silent) == "no answer";
  }, 30s)) << state_of(sim.address(0)) << " | " << state_of(sim.address(2)) << " | " << state_of(sim.address(3))
           << " | " << state_of(silent);
  // List order; names with Tcl's own characters are shown as they are.
  auto shown = rows();
  ASSERT_EQ(shown.size(), 5u);
  EXPECT_EQ(shown[0][0], "[exec rm -rf ~]");
  EXPECT_EQ(shown[1][0], "{");
  EXPECT_EQ(shown[0][3], "Tolva-X Combo I/O");
  EXPECT_EQ(shown[1][3], "Plexo I/O");
  EXPECT_EQ(shown[0][6], "1");  // senders
  EXPECT_EQ(shown[0][7], "0");  // receivers
  EXPECT_FALSE(shown[0][4].empty()) << "clock";
  EXPECT_EQ(shown[0][8].substr(shown[0][8].size() - 2), " s");
  EXPECT_EQ(shown[4][6], "");

  // Selecting a row shows its state and clock whole in the status line, however narrow
  // their columns are.
  tcl({w().devices_tree, "selection", "set", "d4"});
  pump_for(20ms);
  EXPECT_EQ(status(), "Unplugged (" + silent + "): " + shown[4][2]) << status();
  EXPECT_NE(shown[4][2].find("; hardware: "), std::string::npos) << shown[4][2];
  tcl({w().devices_tree, "selection", "set", "d0"});
  pump_for(20ms);
  EXPECT_EQ(status(), "[exec rm -rf ~] (" + sim.address(0) + "): online; clock " + shown[0][4]) << status();

  // A click on a heading sorts on it; a second click turns the order round.
  const std::string sort_by_name = tcl({w().devices_tree, "heading", "name", "-command"});
  gui_->tcl().call({sort_by_name});
  std::vector<std::string> names;
  for (auto& row : rows()) names.push_back(row[0]);
  EXPECT_EQ(names, (std::vector<std::string>{"[exec rm -rf ~]", "Broken", "Unplugged", "Web page", "{"}));
  gui_->tcl().call({sort_by_name});
  EXPECT_EQ(rows().front()[0], "{");

  // The list changes show at once.
  gui_->remove_device({"Broken", sim.address(2)});
  ASSERT_TRUE(pump_until([&] { return row_of(sim.address(2)).empty(); }, 2s));
  EXPECT_EQ(rows().size(), 4u);
  gui_->device_list.push_back({"Late", sim.address(2)});
  gui_->update_device_buttons();
  EXPECT_EQ(rows().size(), 5u);
  EXPECT_EQ(row_of(sim.address(2))[0], "Late");
}

TEST_F(NetworkWindow, DoubleClickOnARowConnectsLikeTheDeviceButton) {
  SimProcess sim(std::vector<SimDeviceSpec>{{"KM7110", {}, ""}, {"KM7140", {}, ""}});
  start_with({{"One", sim.address(0)}, {"Two", sim.address(1)}});
  open();
  ASSERT_TRUE(pump_until([&] { return state_of(sim.address(1)) == "online"; }, 20s));
  tcl({"update"});
  const std::string bbox = tcl({w().devices_tree, "bbox", "d1"});
  ASSERT_FALSE(bbox.empty());
  const int x = std::stoi(tcl({"lindex", bbox, "0"})) + 5, y = std::stoi(tcl({"lindex", bbox, "1"})) + 3;
  // Two clicks in quick succession.
  for (int click = 0; click < 2; ++click) {
    for (const char* event : {"<ButtonPress-1>", "<ButtonRelease-1>"}) {
      tcl({"event", "generate", w().devices_tree, event, "-x", std::to_string(x), "-y", std::to_string(y)});
    }
  }
  // The sequence has ended when the device bar is enabled again on its last message.
  ASSERT_TRUE(pump_until([&] {
    return gui_->terminal_text() == "Successfully connected to " + sim.address(1) &&
           tcl({OrvoGui::add_device_button, "cget", "-state"}) == "normal" && gui_->online.load();
  }, 30s)) << gui_->terminal_text();
  EXPECT_EQ(gui_->ip.get(), sim.address(1));
  EXPECT_EQ(gui_->type.get(), "Plexo I/O");
  EXPECT_TRUE(gui_->online.load());
}

TEST_F(NetworkWindow, ARouteMadeInTheGridSendsTheReceiverRecordAndShowsUp) {
  SimProcess sim(std::vector<SimDeviceSpec>{{"KM7110", {}, ""}, {"KM7110", {}, ""}});
  const std::string sender = sim.make_sender(0, "Stage {mix}", 5004);
  // The receiving device: its packet time gives the link offset; output ports 1 and 2
  // are taken by a receiver already there.
  sim.patch_state("/hardware/packettime", 1000, 1);
  Json output = sim.state(1)["morvek"]["output"];
  ASSERT_TRUE(output.is_object() && output.contains("1") && output.contains("2")) << output.dump();
  sim.patch_state("/output/1/ioport/username", "Taken", 1);
  sim.patch_state("/output/2/ioport/username", "Taken", 1);
  start_with({{"Desk", sim.address(0)}, {"Stage", sim.address(1)}}, 300ms);
  open();
  // "Monitor" with no sender chosen yet says how to choose one.
  press(w().monitor_button);
  EXPECT_EQ(status(), "Choose a sender first: click its heading in the Routing Grid.");
  show_page(w().grid_frame);
  std::optional<std::size_t> row, column;
  ASSERT_TRUE(wait_for_cell(sim.address(1), sim.address(0), sender, row, column));
  EXPECT_EQ(w().grid.cells.size(), 0u);

  click_cell(*row, *column);
  ASSERT_EQ(tcl({"winfo", "exists", w().route_dialog}), "1");
  EXPECT_EQ(tcl({"wm", "title", w().route_dialog}), "Route...");
  const std::string d = w().route_dialog;
  EXPECT_EQ(field(d + ".label_field"), "Stage {mix}");
  EXPECT_EQ(field(d + ".width_field"), "2");
  EXPECT_EQ(field(d + ".startport_field"), "3");
  ASSERT_TRUE(pump_until([&] { return field(d + ".linkoffset_field") == "20000"; }, 10s))
      << field(d + ".linkoffset_field");
  const std::size_t puts_before = sim.requests_to(1, "/morvek/receivers/").size();
  press(d + ".buttons.create_button");
  ASSERT_TRUE(pump_until([&] { return status().rfind("Destination stream created: ", 0) == 0; }, 20s)) << status();

  // The exact record: a reference to the sender, ports 3 and 4, the default NICs.
  orvo_module::HttpSession http;
  const std::string host = orvo_module::get_hostname(sim.address(0), http);
  std::vector<orvo_test::LoggedRequest> puts;
  for (const auto& r : sim.requests_to(1, "/morvek/receivers/")) {
    if (r.method == "PUT") puts.push_back(r);
  }
  ASSERT_EQ(puts.size(), 1u) << puts_before;
  const std::string uuid = puts[0].path.substr(std::string("/morvek/receivers/").size());
  EXPECT_EQ(status(), "Destination stream created: " + orvo_module::base_url(sim.address(1)) + "/morvek/receivers/" + uuid);
  const auto ssm = http.get(orvo_module::base_url(sim.address(1)) + "/morvek/hardware/limits/supportssourcespecificmulticast");
  const std::string expected =
      "{\"nics\": [5, 6], \"locked\": false, \"username\": \"Stage {mix}\", \"ports\": [[3], [4]], "
      "\"samplerate\": 48000, \"linkoffset\": 20000, \"enabled\": true, \"sender\": {\"protocol\": \"morvek_hca\", "
      "\"hostname\": \"" + host + "\", \"url\": \"/morvek/senders/" + sender + "\"}" +
      (Json::parse(ssm.body) == true ? ", \"ssm\": false" : "") + "}";
  EXPECT_EQ(puts[0].body, expected);

  // The grid and Routes follow.
  ASSERT_TRUE(pump_until([&] { return w().grid.cells.count({*row, *column}) == 1; }, 10s));
  EXPECT_FALSE(w().grid.cells.at({*row, *column}).broken);
  EXPECT_NE(tcl({w().grid_body, "find", "withtag", "ok"}), "");
  // The pointer on the cell names its receiver.
  const auto& g = w().geometry;
  tcl({"event", "generate", w().grid_body, "<Motion>", "-x", std::to_string(*column * g.cell_width + 5), "-y",
       std::to_string(*row * g.cell_height + 5)});
  EXPECT_EQ(tcl({w().grid_frame + ".info", "cget", "-text"}), "Stage takes Desk: Stage {mix} in \"Stage {mix}\" (ok)");
  show_page(w().routes_frame);
  ASSERT_TRUE(pump_until([&] { return !route_rows().empty(); }, 5s));
  EXPECT_EQ(route_rows()[0], (std::vector<std::string>{"Stage", "Stage {mix}", route_rows()[0][2],
                                                       "Desk: Stage {mix}", "ok"}));
  // "Broken only" hides it; a filter that matches nothing too.
  press(w().broken_only_check);
  EXPECT_EQ(gui_->tcl().get_var(w().broken_only), "1");
  EXPECT_TRUE(route_rows().empty());
  press(w().broken_only_check);
  EXPECT_EQ(route_rows().size(), 1u);
  tcl({w().routes_filter_field, "insert", "0", "nothing like it"});
  gui_->network_window().show_routes();
  EXPECT_TRUE(route_rows().empty());

  // A filled cell lists its receiver; "Remove" asks first, and removes it after OK.
  show_page(w().grid_frame);
  click_cell(*row, *column);
  ASSERT_EQ(tcl({"winfo", "exists", w().receivers_dialog}), "1");
  EXPECT_EQ(tcl({w().receivers_dialog + ".list", "get", "0"}), "Stage {mix} (ok)");
  press(w().receivers_dialog + ".buttons.show_button");
  ASSERT_TRUE(pump_until([&] {
    return tcl({w().receivers_dialog + ".record", "get", "1.0", "end"}).find("label: Stage {mix}") != std::string::npos;
  }, 10s)) << tcl({w().receivers_dialog + ".record", "get", "1.0", "end"});
  std::vector<std::string> asked;
  gui_->confirm_dialog = [&](const std::string&, const std::string& message) {
    asked.push_back(message);
    return asked.size() > 1;  // Cancel first, then OK
  };
  press(w().receivers_dialog + ".buttons.remove_button");
  EXPECT_EQ(asked.size(), 1u);
  pump_for(200ms);
  for (const auto& r : sim.requests_to(1, "/morvek/receivers/")) EXPECT_NE(r.method, "DELETE");
  press(w().receivers_dialog + ".buttons.remove_button");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1], "Remove the receiver \"Stage {mix}\" from Stage?");
  ASSERT_TRUE(pump_until([&] { return w().grid.cells.empty() && status() == "Receiver \"Stage {mix}\" removed from Stage"; }, 10s))
      << status();

  // "Monitor" watches the sender chosen in the grid, from its record as read.
  press(w().monitor_button);
  ASSERT_EQ(gui_->monitor_windows().windows().size(), 1u);
  EXPECT_EQ(tcl({"wm", "title", gui_->monitor_windows().windows().begin()->second->path}), "Monitor - Stage {mix}");
  gui_->monitor_windows().close(gui_->monitor_windows().windows().begin()->first);
}

TEST_F(NetworkWindow, RouteRefusesWhatCreateReceiverRefuses) {
  // "Route..." checks a new receiver's values by the rules every way of making a stream
  // uses: each refusal names the field and nothing is written to the device.
  SimProcess sim(std::vector<SimDeviceSpec>{{"KM7110", {}, ""}, {"KM7110", {}, ""}});
  const std::string sender = sim.make_sender(0, "Stage", 5004);
  start_with({{"Desk", sim.address(0)}, {"Stage", sim.address(1)}}, 300ms);
  open();
  show_page(w().grid_frame);
  std::optional<std::size_t> row, column;
  ASSERT_TRUE(wait_for_cell(sim.address(1), sim.address(0), sender, row, column));
  struct Case {
    const char* field;
    const char* typed;
    const char* refusal;  // how the status line starts
  };
  const Case cases[] = {
      {"label_field", "Stage Mics|", "the receiver's label: "},
      {"label_field", "", "the receiver's label: "},
      {"startport_field", "500", "the receiver's port: "},
      {"width_field", "0", "The channel width must be 1 or more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " = " + c.typed);
    click_cell(*row, *column);
    const std::string d = w().route_dialog;
    ASSERT_EQ(tcl({"winfo", "exists", d}), "1");
    ASSERT_TRUE(pump_until([&] { return field(d + ".linkoffset_field") != ""; }, 10s));
    tcl({d + "." + c.field, "delete", "0", "end"});
    tcl({d + "." + c.field, "insert", "0", c.typed});
    press(d + ".buttons.create_button");
    ASSERT_TRUE(pump_until([&] { return status().rfind(c.refusal, 0) == 0; }, 20s)) << status();
  }
  for (const auto& r : sim.requests_to(1, "/morvek/receivers/")) EXPECT_NE(r.method, "PUT") << r.path;
}

TEST_F(NetworkWindow, ClosingEndsEveryReadAndNoRequestFollows) {
  // One device answers its senders only after 3 s, so a read is under way at the close.
  SimProcess sim(std::vector<SimDeviceSpec>{{"KM7110", {}, ""}, {"KM7110", {"delay=3000:/morvek/senders"}, ""}});
  start_with({{"Quick", sim.address(0)}, {"Slow", sim.address(1)}}, 200ms);
  open();
  ASSERT_TRUE(pump_until([&] { return state_of(sim.address(0)) == "online"; }, 20s));
  ASSERT_TRUE(pump_until([&] { return !sim.requests_to(1, "/morvek/senders").empty(); }, 10s));
  const auto start = std::chrono::steady_clock::now();
  const std::string close = tcl({"wm", "protocol", w().window, "WM_DELETE_WINDOW"});
  gui_->tcl().call({close});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_EQ(tcl({"winfo", "exists", w().window}), "0");
  EXPECT_EQ(w().reader, nullptr);
  const std::size_t seen = sim.requests().size();
  pump_for(1500ms);
  EXPECT_EQ(sim.requests().size(), seen);
  // Opening again reads again.
  open();
  ASSERT_TRUE(pump_until([&] { return sim.requests().size() > seen; }, 10s));
}

TEST_F(NetworkWindow, FoundDevicesAreAddedToTheListAndSaved) {
  // Two devices in a /29 of their own, one of them listed already.
  const std::string base = orvo_test::random_loopback_address();
  const std::string prefix = base.substr(0, base.rfind('.') + 1);
  SimProcess sim(std::vector<SimDeviceSpec>{{"KM7110", {}, prefix + "2"}, {"KM7140", {}, prefix + "5"}});
  start_with({{"Known", sim.address(0)}});
  open();
  press(w().find_button);
  const auto& f = gui_->network_window().find_devices().view();
  ASSERT_EQ(tcl({"winfo", "exists", f.window}), "1");
  tcl({f.range_field, "insert", "0", "300.1.1.1/24"});
  press(f.scan_button);
  EXPECT_NE(tcl({f.status_label, "cget", "-text"}), "");
  EXPECT_EQ(tcl({f.results_tree, "children", ""}), "");
  tcl({f.range_field, "delete", "0", "end"});
  tcl({f.range_field, "insert", "0", prefix + "0/29"});
  press(f.scan_button);
  ASSERT_TRUE(pump_until([&] { return tcl({f.scan_button, "cget", "-state"}) == "normal"; }, 20s));
  const std::string progress = tcl({f.progress_label, "cget", "-text"});
  const std::string total = tcl({f.progress, "cget", "-maximum"});
  EXPECT_EQ(progress, total + " of " + total + " addresses asked, 2 Morvek devices found");
  EXPECT_EQ(tcl({f.progress, "cget", "-value"}), total);
  const std::string ids = tcl({f.results_tree, "children", ""});
  ASSERT_EQ(tcl({"llength", ids}), "2");
  EXPECT_EQ(tcl({"lindex", tcl({f.results_tree, "item", "f0", "-values"}), "4"}), "listed");
  EXPECT_EQ(tcl({"lindex", tcl({f.results_tree, "item", "f1", "-values"}), "0"}), sim.address(1));
  tcl({f.results_tree, "selection", "set", ids});
  press(f.add_button);
  ASSERT_EQ(gui_->device_list.size(), 2u);
  EXPECT_EQ(gui_->device_list[1].address, sim.address(1));
  EXPECT_EQ(gui_->device_list[1], network::entry_for(f.found[1], {gui_->device_list[0]}));
  // Saved like "+" saves, and shown in the table at once.
  ASSERT_TRUE(pump_until([&] {
    try {
      return load_device_list(dir_ / "devices.json").list == gui_->device_list;
    } catch (...) {
      return false;
    }
  }));
  EXPECT_EQ(row_of(sim.address(1)).at(0), gui_->device_list[1].name);
  // Adding again adds nothing.
  press(f.add_button);
  EXPECT_EQ(gui_->device_list.size(), 2u);
}

}  // namespace
