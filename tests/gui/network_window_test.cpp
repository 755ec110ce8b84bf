// The Network window against morvek-sim: its button, the Devices table with every state,
// sorting and the list following the device bar, a route made through the grid (and the
// exact record it sends), the Routes list, and closing that ends every read.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "api/orvo_module.h"
#include "api/stream_changes.h"
#include "api/stream_creation.h"
#include "client/event_log.h"
#include "gui_fixture.h"
#include "monitor/monitor_window.h"
#include "network/find_devices.h"
#include "network/network_window.h"
#include "network/repair_dialog.h"
#include "network/snapshots_dialog.h"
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

  // A receiver on `receiving` taking `sender` of `sending`, made through the API as
  // "Route..." makes it; its ports start at `start_port`.
  static void route(const SimProcess& sim, std::size_t receiving, std::size_t sending, const std::string& sender,
                    const std::string& label, int start_port) {
    network::RouteRequest request;
    request.receiving = {"receiving", sim.address(receiving)};
    request.sending = {"sending", sim.address(sending)};
    request.sender_uuid = sender;
    request.label = label;
    request.width = 2;
    request.start_port = start_port;
    orvo_module::HttpSession http;
    const network::RouteOutcome made = network::create_route(request, http);
    ASSERT_TRUE(made.created) << made.message;
  }
  static void remove_sender(const SimProcess& sim, std::size_t device, const std::string& uuid) {
    orvo_module::HttpSession http;
    orvo_module::orvo_remove(sim.address(device), http, uuid, "senders");
  }
  // The column of the grid whose heading names `title` whole, as its tip shows it.
  std::optional<std::size_t> column_titled(const std::string& title) {
    for (std::size_t i = 0; i < w().grid.columns.size(); ++i) {
      if (network_view::column_title(w().grid, i, w().readings) == title) return i;
    }
    return std::nullopt;
  }
  // A click on a column's heading, as the pointer would.
  void click_heading(std::size_t column) {
    const auto& g = w().geometry;
    tcl({"update"});
    tcl({"::orvo_network_grid_xview", "moveto", "0"});
    tcl({"event", "generate", w().grid_columns, "<Button-1>", "-x",
         std::to_string(static_cast<long>(column) * g.cell_width + g.cell_width / 2), "-y",
         std::to_string(g.group_heading_height + 20)});
    pump_for(20ms);
  }
  // The Routes list's row whose receiver is `label`, as its item id.
  std::string route_item(const std::string& label) {
    const std::string ids = tcl({w().routes_tree, "children", ""});
    for (int i = 0, n = std::stoi(tcl({"llength", ids})); i < n; ++i) {
      const std::string id = tcl({"lindex", ids, std::to_string(i)});
      if (tcl({"lindex", tcl({w().routes_tree, "item", id, "-values"}), "1"}) == label) return id;
    }
    return "";
  }
  std::string tip_text() {
    if (tcl({"winfo", "exists", w().heading_tip}) != "1" || tcl({"winfo", "ismapped", w().heading_tip}) != "1") return "";
    return tcl({w().heading_tip + ".text", "cget", "-text"});
  }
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
  // "Monitor" with nothing chosen yet says how to choose what it opens, on each page.
  press(w().monitor_button);
  EXPECT_EQ(status(), "Choose a route on the Routes tab or a sender in the Routing Grid; Monitor opens its stream.");
  show_page(w().grid_frame);
  EXPECT_EQ(status(), "");
  press(w().monitor_button);
  EXPECT_EQ(status(), "Choose a sender first: click its heading in the Routing Grid.");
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

TEST_F(NetworkWindow, RouteRefusesWhatCreateReceiverRefusesInTheDialogNamingTheField) {
  // "Route..." checks a new receiver's values by the rules every way of making a stream
  // uses: each refusal shows in the dialog, named by its field, the dialog stays open with
  // that field to mend, and nothing is written to the device. The device's own refusal
  // shows there too.
  SimProcess sim(std::vector<SimDeviceSpec>{{"KM7110", {}, ""}, {"KM7110", {"status=400:PUT/morvek/receivers"}, ""}});
  const std::string sender = sim.make_sender(0, "Stage", 5004);
  start_with({{"Desk", sim.address(0)}, {"Stage", sim.address(1)}}, 300ms);
  open();
  show_page(w().grid_frame);
  std::optional<std::size_t> row, column;
  ASSERT_TRUE(wait_for_cell(sim.address(1), sim.address(0), sender, row, column));
  struct Case {
    const char* field;
    const char* typed;
    const char* error;  // how the dialog's error line starts
  };
  const Case cases[] = {
      {"label_field", "Stage Mics|", "Label: 'Stage Mics|'"},
      {"label_field", "", "Label: "},
      {"startport_field", "500", "Starting port: "},
      {"startport_field", "x1", "Starting port: 'x1' is not a whole number"},
      {"width_field", "0", "Channel Width: The channel width must be 1 or more"},
      {"width_field", "two", "Channel Width: 'two' is not a whole number"},
      {"linkoffset_field", "5 ms", "Link Offset: '5 ms' is not a whole number"},
      {"linkoffset_field", "-1", "Link Offset: "},
      {"label_field", "Fine", "The device did not make the receiver: "},
  };
  click_cell(*row, *column);
  const std::string d = w().route_dialog;
  ASSERT_EQ(tcl({"winfo", "exists", d}), "1");
  // The link offset names its unit, as the packet time does.
  EXPECT_EQ(tcl({d + ".linkoffset_field_label", "cget", "-text"}), "Link Offset (\u03BCS)");
  ASSERT_TRUE(pump_until([&] { return field(d + ".linkoffset_field") != ""; }, 10s));
  const std::string offset = field(d + ".linkoffset_field");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " = " + c.typed);
    // Each case starts from the dialog's own values, but for the one field.
    for (const auto& [name, value] : {std::pair<std::string, std::string>{"label_field", "Stage"},
                                      {"startport_field", "1"}, {"width_field", "2"}, {"linkoffset_field", offset}}) {
      tcl({d + "." + name, "delete", "0", "end"});
      tcl({d + "." + name, "insert", "0", name == c.field ? c.typed : value});
    }
    press(d + ".buttons.create_button");
    ASSERT_TRUE(pump_until([&] {
      return tcl({d + ".buttons.create_button", "cget", "-state"}) == "normal" &&
             tcl({d + ".error", "cget", "-text"}).rfind(c.error, 0) == 0;
    }, 20s)) << tcl({d + ".error", "cget", "-text"});
    EXPECT_EQ(tcl({"winfo", "exists", d}), "1");
    // The field refused has the keyboard; the device's refusal names none.
    if (std::string(c.error).rfind("The device", 0) != 0) {
      EXPECT_EQ(tcl({"focus"}), d + "." + c.field);
    }
  }
  std::size_t puts = 0;
  for (const auto& r : sim.requests_to(1, "/morvek/receivers/")) puts += r.method == "PUT";
  EXPECT_EQ(puts, 1u) << "only the values that keep every rule reach the device";
}

// Every receiver of the Routes list that takes a source has one filled cell: a source no
// listed sender matches gets a column of its own, under its device or "unlisted", marked,
// and its cells are orange.
TEST_F(NetworkWindow, EveryRouteWithASourceFillsOneCellAndBrokenOnesAreOrange) {
  SimProcess sim(std::vector<SimDeviceSpec>{
      {"KM7110", {}, ""}, {"KM7110", {}, ""}, {"KM7110", {}, ""}, {"KM7110", {}, ""}});
  const std::string main = sim.make_sender(0, "Main", 5004, "239.30.1");
  const std::string temp = sim.make_sender(2, "Zephon Temp", 5006, "239.30.2");
  const std::string hidden = sim.make_sender(3, "Hidden", 5008, "239.30.3");
  route(sim, 1, 0, main, "Main", 1);
  route(sim, 1, 2, temp, "Zephon Temp", 3);
  route(sim, 0, 2, temp, "Temp", 1);
  route(sim, 1, 3, hidden, "Hidden", 5);  // its device is not listed
  remove_sender(sim, 2, temp);            // the sender is gone
  start_with({{"Desk", sim.address(0)}, {"Stage", sim.address(1)}, {"Combo Box", sim.address(2)}}, 300ms);
  open();
  show_page(w().grid_frame);
  auto taking = [&] {
    std::size_t n = 0;
    for (const auto& r : w().routes) n += r.state != network::RouteState::none;
    return n;
  };
  // Until every device has been read once, a route whose source device is still being read
  // has a column of another kind; wait for the reading in which the sender is known gone.
  const std::string gone_title = "Combo Box: sender " + temp + " (sender gone)";
  ASSERT_TRUE(pump_until([&] {
    return taking() == 4 && w().grid_drawn && w().grid.cells.size() >= 3 && column_titled(gone_title);
  }, 20s)) << taking();
  // Exactly one filled cell for each route that takes a source.
  std::map<std::size_t, int> cells_of;
  for (const auto& [place, cell] : w().grid.cells) {
    for (std::size_t i : cell.routes) ++cells_of[i];
  }
  for (std::size_t i = 0; i < w().routes.size(); ++i) {
    if (w().routes[i].state == network::RouteState::none) continue;
    EXPECT_EQ(cells_of[i], 1) << w().routes[i].receiver_label << ": " << w().routes[i].source;
  }
  // The gone sender's column is under its device and says what it is; the unlisted
  // source has one under "unlisted".
  const auto gone = column_titled(gone_title);
  ASSERT_TRUE(gone);
  EXPECT_EQ(w().grid.groups[network_view::group_of(w().grid, *gone)].name, "Combo Box");
  const auto stage = row_of_device(sim.address(1));
  ASSERT_TRUE(stage);
  ASSERT_EQ(w().grid.cells.count({*stage, *gone}), 1u);
  EXPECT_TRUE(w().grid.cells.at({*stage, *gone}).broken);
  std::optional<std::size_t> unlisted;
  for (std::size_t i = 0; i < w().grid.columns.size(); ++i) {
    if (w().grid.columns[i].kind == network_view::ColumnKind::unlisted) unlisted = i;
  }
  ASSERT_TRUE(unlisted);
  EXPECT_EQ(w().grid.groups[network_view::group_of(w().grid, *unlisted)].name, "unlisted");
  // Drawn: as many orange cells as broken ones (the gone sender twice, the unlisted
  // source once), and the columns' headings marked.
  const std::string orange = tcl({w().grid_body, "find", "withtag", "broken"});
  EXPECT_EQ(tcl({"llength", orange}), "3");
  EXPECT_EQ(tcl({w().grid_body, "itemcget", tcl({"lindex", orange, "0"}), "-fill"}), "#d9822b");
  EXPECT_EQ(tcl({"llength", tcl({w().grid_columns, "find", "withtag", "broken_heading"})}), "2");
  // The pointer on the gone cell says what it is.
  const auto& g = w().geometry;
  tcl({"event", "generate", w().grid_body, "<Motion>", "-x", std::to_string(*gone * g.cell_width + 5), "-y",
       std::to_string(*stage * g.cell_height + 5)});
  EXPECT_EQ(tcl({w().grid_frame + ".info", "cget", "-text"}),
            "Stage takes Combo Box: sender " + temp + " (sender gone) in \"Zephon Temp\" (sender gone)");
  // The Routes list agrees: the receivers with a source are the filled cells' routes.
  show_page(w().routes_frame);
  ASSERT_TRUE(pump_until([&] { return route_rows().size() == w().routes.size(); }, 5s));
  std::size_t with_source = 0;
  for (const auto& row : route_rows()) with_source += row[3] != "none";
  EXPECT_EQ(with_source, cells_of.size());
}

// A device heading over one sender is cut short; it is read whole in a tip, under the
// pointer and for the heading that has the keyboard.
TEST_F(NetworkWindow, HeadingsCutShortAreReadWholeOnHoverAndKeyboardFocus) {
  SimProcess sim(std::vector<SimDeviceSpec>{{"KM7110", {}, ""}, {"KM7110", {}, ""}});
  sim.make_sender(0, "A very long sender label indeed", 5004, "239.30.1");
  const std::string b = sim.make_sender(1, "Temp", 5006, "239.30.2");
  start_with({{"Desk", sim.address(0)}, {"Combo Box", sim.address(1)}}, 300ms);
  open();
  show_page(w().grid_frame);
  std::optional<std::size_t> row, combo;
  ASSERT_TRUE(wait_for_cell(sim.address(0), sim.address(1), b, row, combo));
  ASSERT_TRUE(pump_until([&] { return tcl({"winfo", "ismapped", w().grid_columns}) == "1"; }));
  tcl({"update"});
  // The heading as drawn is cut.
  bool cut = false;
  for (const std::string& item : {tcl({w().grid_columns, "find", "all"})}) {
    for (int i = 0, n = std::stoi(tcl({"llength", item})); i < n; ++i) {
      const std::string id = tcl({"lindex", item, std::to_string(i)});
      if (tcl({w().grid_columns, "type", id}) == "text" && tcl({w().grid_columns, "itemcget", id, "-text"}) == "C\u2026") {
        cut = true;
      }
    }
  }
  EXPECT_TRUE(cut);
  const auto& g = w().geometry;
  const std::string x = std::to_string(static_cast<long>(*combo) * g.cell_width + g.cell_width / 2);
  struct Case {
    int y;
    std::string whole;
  };
  const Case cases[] = {{g.group_heading_height / 2, "Combo Box"},
                        {g.group_heading_height + 30, "Combo Box: Temp"}};
  for (const Case& c : cases) {
    tcl({"event", "generate", w().grid_columns, "<Motion>", "-x", x, "-y", std::to_string(c.y)});
    EXPECT_TRUE(pump_until([&] { return tip_text() == c.whole; }, 2s)) << tip_text();
  }
  tcl({"event", "generate", w().grid_columns, "<Leave>"});
  EXPECT_TRUE(pump_until([&] { return tip_text().empty(); }, 2s));
  // The keyboard: Tab brings it to the headings, the arrows move along them.
  tcl({"focus", "-force", w().grid_columns});
  ASSERT_TRUE(pump_until([&] { return !tip_text().empty(); }, 5s));
  EXPECT_EQ(tip_text(), "Desk: A very long sender label indeed");
  for (std::size_t i = 0; i < *combo; ++i) tcl({"event", "generate", w().grid_columns, "<Right>"});
  EXPECT_TRUE(pump_until([&] { return tip_text() == "Combo Box: Temp"; }, 2s)) << tip_text();
  // Return chooses it.
  tcl({"event", "generate", w().grid_columns, "<Return>"});
  EXPECT_EQ(status(), "Sender chosen: Combo Box: Temp; Monitor opens its stream.");
  tcl({"focus", "-force", w().grid_body});
  EXPECT_TRUE(pump_until([&] { return tip_text().empty(); }, 2s));
}

// "Monitor" opens what is selected now, on the page in view, and says first what it opens
// or why it cannot; each page's status line speaks of that page, and a choice that no
// longer exists is forgotten.
TEST_F(NetworkWindow, MonitorFollowsTheSelectionAndStatusLinesFollowThePage) {
  SimProcess sim(std::vector<SimDeviceSpec>{{"KM7110", {}, ""}, {"KM7110", {}, ""}, {"KM7110", {}, ""}});
  const std::string main = sim.make_sender(0, "Main", 5004, "239.30.1");
  const std::string spare = sim.make_sender(0, "Spare", 5010, "239.30.4");
  const std::string temp = sim.make_sender(2, "Temp", 5006, "239.30.2");
  route(sim, 1, 0, main, "Main in", 1);
  route(sim, 1, 2, temp, "Temp in", 3);
  remove_sender(sim, 2, temp);
  start_with({{"Desk", sim.address(0)}, {"Stage", sim.address(1)}, {"Combo", sim.address(2)}}, 300ms);
  open();
  ASSERT_TRUE(pump_until([&] { return state_of(sim.address(1)) == "online"; }, 20s));

  // The Devices page's text stays on the Devices page.
  tcl({w().devices_tree, "selection", "set", "d1"});
  ASSERT_TRUE(pump_until([&] { return !status().empty(); }, 2s));
  const std::string device_text = status();
  EXPECT_EQ(device_text.rfind("Stage (" + sim.address(1) + "): online", 0), 0u) << device_text;

  // In the grid, a heading chosen long ago...
  show_page(w().grid_frame);
  EXPECT_EQ(status(), "");
  std::optional<std::size_t> row, column;
  ASSERT_TRUE(wait_for_cell(sim.address(1), sim.address(0), spare, row, column));
  click_heading(*column);
  EXPECT_EQ(status(), "Sender chosen: Desk: Spare; Monitor opens its stream.");

  // ...does not decide what Monitor opens on the Routes page: the selected route does.
  show_page(w().routes_frame);
  EXPECT_NE(status(), device_text);
  EXPECT_EQ(status(), "");
  press(w().monitor_button);
  EXPECT_EQ(status(), "Choose a route first: click its row; Monitor opens the route's source.");
  EXPECT_TRUE(gui_->monitor_windows().windows().empty());
  ASSERT_TRUE(pump_until([&] { return !route_item("Main in").empty() && !route_item("Temp in").empty(); }, 10s));
  tcl({w().routes_tree, "selection", "set", route_item("Main in")});
  EXPECT_TRUE(pump_until([&] { return status().rfind("Route chosen", 0) == 0; }, 2s));
  EXPECT_EQ(status(), "Route chosen: \"Main in\" on Stage; Monitor opens its source Desk: Main.");
  press(w().monitor_button);
  ASSERT_EQ(gui_->monitor_windows().windows().size(), 1u);
  EXPECT_EQ(tcl({"wm", "title", gui_->monitor_windows().windows().begin()->second->path}), "Monitor - Main");
  EXPECT_EQ(status(), "Monitoring Desk: Main (" + sim.address(0) + ").");
  gui_->monitor_windows().close(gui_->monitor_windows().windows().begin()->first);
  // A route whose source is no listed sender: Monitor says why it cannot.
  tcl({w().routes_tree, "selection", "set", route_item("Temp in")});
  EXPECT_TRUE(pump_until([&] { return status().find("Temp in") != std::string::npos; }, 2s));
  const std::string cannot = "Route chosen: \"Temp in\" on Stage; Monitor cannot open its source Combo: " + temp +
                             ": it is not a listed sender (sender gone).";
  EXPECT_EQ(status(), cannot);
  press(w().monitor_button);
  EXPECT_EQ(status(), cannot);
  EXPECT_TRUE(gui_->monitor_windows().windows().empty());

  // Back on the grid the chosen sender is still what Monitor opens, in the one line.
  show_page(w().grid_frame);
  EXPECT_EQ(status(), "Sender chosen: Desk: Spare; Monitor opens its stream.");
  // The sender vanishes on a re-read: it is no longer chosen, and Monitor says so.
  remove_sender(sim, 0, spare);
  ASSERT_TRUE(pump_until([&] { return !w().selected_sender; }, 10s));
  EXPECT_EQ(status(), "");
  press(w().monitor_button);
  EXPECT_EQ(status(), "Choose a sender first: click its heading in the Routing Grid.");
  // A sender whose device leaves the list is no longer chosen either, nor its row of
  // the Devices table, whose text leaves that page's line.
  show_page(w().devices_frame);
  EXPECT_EQ(status(), device_text);
  tcl({w().devices_tree, "selection", "set", "d0"});
  EXPECT_TRUE(pump_until([&] { return status() != device_text; }, 2s));
  EXPECT_EQ(status().rfind("Desk (" + sim.address(0) + "): online", 0), 0u) << status();
  show_page(w().grid_frame);
  ASSERT_TRUE(pump_until([&] { return column_titled("Desk: Main").has_value(); }, 5s));
  click_heading(*column_titled("Desk: Main"));
  EXPECT_EQ(status(), "Sender chosen: Desk: Main; Monitor opens its stream.");
  gui_->remove_device({"Desk", sim.address(0)});
  ASSERT_TRUE(pump_until([&] { return !w().selected_sender; }, 10s));
  EXPECT_EQ(status(), "");
  show_page(w().devices_frame);
  ASSERT_TRUE(pump_until([&] { return !w().selected_device; }, 10s));
  EXPECT_EQ(status(), "");
  EXPECT_EQ(tcl({w().devices_tree, "selection"}), "");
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

// The Events tab: the changes of the window's own reading, newest first, found by the
// code of `orvo watch`; filters by device and kind; a watcher's log opened in their place.
TEST_F(NetworkWindow, EventsTabShowsTheChangesNewestFirst) {
  SimProcess sim(std::vector<SimDeviceSpec>{{"KM7110", {}, ""}, {"KM7140", {}, ""}});
  const std::string mix = sim.make_sender(0, "Mix", 5004);
  start_with({{"[exec rm -rf ~]", sim.address(0)}, {"{", sim.address(1)}}, 300ms);
  open();
  show_page(w().events_frame);
  auto event_rows = [&] {
    std::vector<std::vector<std::string>> out;
    const std::string ids = tcl({w().events_tree, "children", ""});
    const int n = std::stoi(tcl({"llength", ids}));
    for (int i = 0; i < n; ++i) {
      const std::string values = tcl({w().events_tree, "item", tcl({"lindex", ids, std::to_string(i)}), "-values"});
      std::vector<std::string> row;
      for (int c = 0; c < 4; ++c) row.push_back(tcl({"lindex", values, std::to_string(c)}));
      out.push_back(row);
    }
    return out;
  };
  ASSERT_TRUE(pump_until([&] { return event_rows().size() == 2; }, 20s));
  // The first round: each device once, named as it is, the later one of the list on top.
  auto rows_now = event_rows();
  EXPECT_EQ(rows_now[0][1], "seen");
  EXPECT_EQ(rows_now[0][2], "{ (" + sim.address(1) + ")");
  EXPECT_EQ(rows_now[1][2], "[exec rm -rf ~] (" + sim.address(0) + ")");
  EXPECT_NE(rows_now[1][3].find("state online"), std::string::npos) << rows_now[1][3];
  EXPECT_NE(rows_now[1][3].find("senders 1"), std::string::npos) << rows_now[1][3];
  EXPECT_EQ(rows_now[0][0].back(), 'Z') << "UTC";
  // The "What" column is never narrower than its longest text, whatever the table's width:
  // the table scrolls sideways to it.
  for (const auto& row : rows_now) {
    const int need = std::stoi(tcl({"font", "measure", "TkDefaultFont", row[3]}));
    EXPECT_GE(std::stoi(tcl({w().events_tree, "column", "what", "-minwidth"})), need) << row[3];
    EXPECT_GE(std::stoi(tcl({w().events_tree, "column", "what", "-width"})), need) << row[3];
  }
  EXPECT_EQ(tcl({w().events_tree, "cget", "-xscrollcommand"}), w().events_frame + ".xscroll set");
  EXPECT_EQ(tcl({"winfo", "ismapped", w().events_frame + ".xscroll"}), "1");

  // The sender removed: its event on top.
  orvo_module::HttpSession session;
  orvo_module::orvo_remove(sim.address(0), session, mix, "senders", sim.port(0));
  ASSERT_TRUE(pump_until([&] { return event_rows().size() == 3; }, 20s));
  rows_now = event_rows();
  EXPECT_EQ(rows_now[0][1], "stream-removed");
  EXPECT_EQ(rows_now[0][3], "sender 'Mix'");
  EXPECT_EQ(w().events.size(), 3u);
  // A selected event is shown whole in the status line.
  tcl({w().events_tree, "selection", "set", tcl({"lindex", tcl({w().events_tree, "children", ""}), "0"})});
  pump_for(20ms);
  EXPECT_EQ(status(), w().events.back().text()) << status();

  // Filters: a kind, a device by a part of its text.
  tcl({"set", w().events_kind, "seen"});
  tcl({"event", "generate", w().events_kind_filter, "<<ComboboxSelected>>"});
  pump_for(20ms);
  EXPECT_EQ(event_rows().size(), 2u);
  tcl({"set", w().events_device, "[exec"});
  tcl({"event", "generate", w().events_device_filter, "<<ComboboxSelected>>"});
  pump_for(20ms);
  ASSERT_EQ(event_rows().size(), 1u);
  EXPECT_EQ(event_rows()[0][2], "[exec rm -rf ~] (" + sim.address(0) + ")");
  // The device filter offers the devices the events name.
  const std::string offered = tcl({w().events_device_filter, "cget", "-values"});
  EXPECT_EQ(tcl({"llength", offered}), "3") << offered;
  tcl({"set", w().events_kind, "All kinds"});
  tcl({"set", w().events_device, "All devices"});
  tcl({"event", "generate", w().events_kind_filter, "<<ComboboxSelected>>"});
  pump_for(20ms);
  EXPECT_EQ(event_rows().size(), 3u);

  // A watcher's log in their place, rotated file first; then the window's own again.
  const auto log = dir_ / "watch" / "events.jsonl";
  {
    network::EventLog writer(log, 200);  // every event a file of its own
    for (const char* kind : {"device-not-answering", "device-answering"}) {
      network::Event e;
      e.time = "2026-12-17T03:12:00.000Z";
      e.kind = kind;
      e.device = {"Far", "127.0.0.9"};
      writer.append(e);
    }
  }
  gui_->network_window().open_event_log(log.string());
  rows_now = event_rows();
  ASSERT_EQ(rows_now.size(), 2u);
  EXPECT_EQ(rows_now[0][1], "device-answering");
  EXPECT_EQ(rows_now[1][1], "device-not-answering");
  EXPECT_NE(status().find(log.string()), std::string::npos) << status();
  EXPECT_EQ(tcl({w().own_events_button, "cget", "-state"}), "normal");
  press(w().own_events_button);
  EXPECT_EQ(event_rows().size(), 3u);
  EXPECT_EQ(tcl({w().own_events_button, "cget", "-state"}), "disabled");
}

// A device swapped for a new box: its senders come back under new UUIDs, and the routes
// of two other devices that took them say "sender gone". "Repair..." shows the plan,
// and "Repair" points every receiver at the new sender of its label: by writing its source,
// or on the device that refuses that by making it again. Every route is ok afterwards.
TEST_F(NetworkWindow, RepairMendsTheRoutesADeviceSwapBroke) {
  SimProcess sim(std::vector<SimDeviceSpec>{
      {"KM7110", {}, ""},
      {"KM7110", {}, ""},
      // Booth refuses member writes of its receivers, and is slow to remove one.
      {"KM7110", {"status=403:POST/morvek/receivers", "delay=300:DELETE/morvek/receivers"}, ""}});
  const std::string old_mix = sim.make_sender(0, "Mix", 5004, "239.32.1");
  const std::string old_talk = sim.make_sender(0, "Talk", 5008, "239.32.2");
  route(sim, 1, 0, old_mix, "Mix", 1);
  // Named unlike its sender: the window knows the gone sender's label from its reading.
  route(sim, 1, 0, old_talk, "Presenter", 3);
  route(sim, 2, 0, old_mix, "Mix", 1);
  route(sim, 2, 0, old_talk, "Talk", 3);
  start_with({{"Stage", sim.address(0)}, {"Desk", sim.address(1)}, {"Booth", sim.address(2)}}, 300ms);
  open();
  show_page(w().routes_frame);
  auto states = [&] {
    std::map<std::string, std::size_t> count;
    for (const auto& r : w().routes) ++count[network::route_state_text(r.state)];
    return count;
  };
  ASSERT_TRUE(pump_until([&] { return states() == std::map<std::string, std::size_t>{{"ok", 4}}; }, 20s));

  sim.swap(0);
  ASSERT_TRUE(pump_until([&] { return states() == std::map<std::string, std::size_t>{{"sender gone", 4}}; }, 20s));
  const std::string new_mix = sim.make_sender(0, "Mix", 5004, "239.32.1");
  const std::string new_talk = sim.make_sender(0, "Talk", 5008, "239.32.2");
  ASSERT_TRUE(pump_until([&] { return !w().readings.empty() && w().readings[0].senders.size() == 2; }, 20s));

  press(w().repair_button);
  const RepairDialog::View& d = gui_->network_window().repair_dialog().view();
  ASSERT_EQ(tcl({"winfo", "exists", d.window}), "1");
  EXPECT_EQ(tcl({"wm", "title", d.window}), "Repair Routes");
  ASSERT_EQ(d.plan.steps.size(), 4u);
  EXPECT_TRUE(d.plan.left_alone.empty());
  for (const auto& step : d.plan.steps) {
    EXPECT_EQ(step.sender_uuid, step.sender_label == "Mix" ? new_mix : new_talk) << step.receiver_label;
  }
  // The plan's rows, one per route, say what each will take and how.
  const std::string rows = tcl({d.plan_tree, "children", ""});
  ASSERT_EQ(tcl({"llength", rows}), "4");
  const std::string first = tcl({d.plan_tree, "item", tcl({"lindex", rows, "0"}), "-values"});
  EXPECT_EQ(tcl({"lindex", first, "3"}), "Stage: Mix");
  EXPECT_EQ(tcl({"lindex", first, "4"}), network::repair_way_text(network::RepairWay::write_source));
  // Inside the screen.
  tcl({"update"});
  const int x = std::stoi(tcl({"winfo", "rootx", d.window})), y = std::stoi(tcl({"winfo", "rooty", d.window}));
  EXPECT_GE(x, 0);
  EXPECT_GE(y, 0);
  EXPECT_LE(x + std::stoi(tcl({"winfo", "width", d.window})), std::stoi(tcl({"winfo", "screenwidth", d.window})));
  EXPECT_LE(y + std::stoi(tcl({"winfo", "height", d.window})), std::stoi(tcl({"winfo", "screenheight", d.window})));
  // Nothing is sent before "Repair".
  std::size_t writes = 0;
  for (const auto& r : sim.requests()) writes += r.method != "GET" ? 1 : 0;
  pump_for(200ms);
  std::size_t writes_now = 0;
  for (const auto& r : sim.requests()) writes_now += r.method != "GET" ? 1 : 0;
  EXPECT_EQ(writes_now, writes);

  const auto pressed = std::chrono::steady_clock::now();
  press(d.repair_button);
  // The work runs off the UI thread: the press returns at once, and each route's result
  // shows in its row while the others are still being repaired.
  EXPECT_LT(std::chrono::steady_clock::now() - pressed, 500ms);
  EXPECT_TRUE(d.running);
  EXPECT_EQ(tcl({d.repair_button, "cget", "-state"}), "disabled");
  EXPECT_EQ(tcl({d.close_button, "cget", "-state"}), "disabled");
  ASSERT_TRUE(pump_until([&] { return d.results.size() == 4 && d.results[0].has_value() && !d.done; }, 20s));
  EXPECT_EQ(tcl({"lindex", tcl({d.plan_tree, "item", "s0", "-values"}), "4"}), "Repaired: " + d.results[0]->detail);
  ASSERT_TRUE(pump_until([&] { return d.done; }, 30s));
  ASSERT_EQ(d.results.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(d.results[i]);
    const bool booth = d.readings[d.plan.steps[i].receiving_device].entry.address == sim.address(2);
    EXPECT_TRUE(d.results[i]->repaired) << d.results[i]->detail;
    EXPECT_EQ(d.results[i]->way, booth ? network::RepairWay::remake : network::RepairWay::write_source)
        << d.plan.steps[i].receiver_label;
    const std::string values = tcl({d.plan_tree, "item", "s" + std::to_string(i), "-values"});
    EXPECT_EQ(tcl({"lindex", values, "4"}), "Repaired: " + d.results[i]->detail);
  }
  EXPECT_EQ(tcl({d.status_label, "cget", "-text"}), "4 repaired, 0 failed, 0 left alone");
  EXPECT_EQ(tcl({d.close_button, "cget", "-text"}), "Close");
  // The window reads again at once: every route is ok, in the list too.
  ASSERT_TRUE(pump_until([&] { return states() == std::map<std::string, std::size_t>{{"ok", 4}}; }, 20s));
  ASSERT_TRUE(pump_until([&] {
    const auto shown = route_rows();
    return shown.size() == 4 && std::all_of(shown.begin(), shown.end(), [](const auto& r) { return r[4] == "ok"; });
  }, 10s));
  press(d.close_button);
  EXPECT_EQ(tcl({"winfo", "exists", d.window}), "0");
  // Nothing left to repair: the dialog says so and offers no "Repair".
  press(w().repair_button);
  EXPECT_TRUE(gui_->network_window().repair_dialog().view().plan.empty());
  EXPECT_EQ(tcl({d.repair_button, "cget", "-state"}), "disabled");
}

TEST_F(NetworkWindow, SnapshotsSaveTheReadingAndCompareShowsTheDifferencesByKind) {
  SimProcess sim(std::vector<SimDeviceSpec>{{"KM7110", {}, ""}, {"KM7110", {}, ""}});
  const std::string mix = sim.make_sender(0, "Mix {1}", 5004);
  route(sim, 1, 0, mix, "Mix in", 1);
  const std::string silent = orvo_test::random_loopback_address();
  start_with({{"[exec rm -rf ~]", sim.address(0)}, {"Stage", sim.address(1)}, {"Unplugged", silent}}, 300ms);
  open();
  // Read: the sender, the receiver that takes it, and the device that does not answer.
  auto read_as = [&](std::size_t senders0, std::size_t senders1, std::size_t receivers1) {
    return pump_until([&] {
      const auto& r = w().readings;
      return r.size() == 3 && r[0].state == network::DeviceState::online && r[0].senders.size() == senders0 &&
             r[1].state == network::DeviceState::online && r[1].senders.size() == senders1 &&
             r[1].receivers.size() == receivers1 && state_of(silent) == "no answer";
    }, 20s);
  };
  ASSERT_TRUE(read_as(1, 0, 1));

  press(w().snapshots_button);
  const SnapshotsDialog::View& d = gui_->network_window().snapshots().view();
  ASSERT_EQ(tcl({"winfo", "exists", d.window}), "1");
  tcl({"update"});
  // Inside the screen.
  EXPECT_GE(std::stoi(tcl({"winfo", "rootx", d.window})), 0);
  EXPECT_GE(std::stoi(tcl({"winfo", "rooty", d.window})), 0);
  EXPECT_LE(std::stoi(tcl({"winfo", "rootx", d.window})) + std::stoi(tcl({"winfo", "width", d.window})),
            std::stoi(tcl({"winfo", "screenwidth", d.window})));
  EXPECT_LE(std::stoi(tcl({"winfo", "rooty", d.window})) + std::stoi(tcl({"winfo", "height", d.window})),
            std::stoi(tcl({"winfo", "screenheight", d.window})));
  auto dialog_status = [&] { return tcl({d.status_label, "cget", "-text"}); };

  // The silent device is named; Cancel writes nothing, OK saves the others.
  const auto file = dir_ / "show.json";
  std::vector<std::string> asked;
  gui_->confirm_dialog = [&](const std::string&, const std::string& message) {
    asked.push_back(message);
    return asked.size() > 1;  // Cancel first, then OK
  };
  gui_->network_window().snapshots().save_to(file.string());
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(asked[0].find("Unplugged (" + silent + "): no answer"), std::string::npos) << asked[0];
  EXPECT_EQ(dialog_status(), "Nothing was saved: 1 listed device(s) did not answer.");
  pump_for(100ms);
  EXPECT_FALSE(std::filesystem::exists(file));
  gui_->network_window().snapshots().save_to(file.string());
  ASSERT_EQ(asked.size(), 2u);
  ASSERT_TRUE(pump_until([&] { return dialog_status().rfind("Snapshot of 2 device(s)", 0) == 0; }, 10s))
      << dialog_status();
  // The device left out is named with why, as `orvo snapshot save` names it.
  EXPECT_EQ(dialog_status().rfind("Snapshot of 2 device(s) (1 senders, 1 receivers) written to " + file.string() +
                                      "\nleft out: Unplugged (" + silent + "): no answer (",
                                  0),
            0u)
      << dialog_status();
  std::string text;
  {
    std::ifstream in(file);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const snapshot::Snapshot saved = snapshot::parse(text);
  ASSERT_EQ(saved.devices.size(), 2u);
  EXPECT_EQ(saved.devices[0].name, "[exec rm -rf ~]");
  ASSERT_EQ(saved.devices[1].receivers.size(), 1u);
  ASSERT_TRUE(saved.devices[1].receivers[0].source.has_value());
  EXPECT_EQ(saved.devices[1].receivers[0].source->shown(), "[exec rm -rf ~]: Mix {1}");
  // Written whole: no temporary file is left beside it.
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) files += e.path().filename().string().find("show.json") != std::string::npos;
  EXPECT_EQ(files, 1u);

  // The receiver removed and a sender added: one row of each kind, in its kind's colour.
  auto list_rows = [&] {
    std::vector<std::vector<std::string>> out;
    const std::string ids = tcl({d.list, "children", ""});
    for (int i = 0, n = std::stoi(tcl({"llength", ids})); i < n; ++i) {
      const std::string id = tcl({"lindex", ids, std::to_string(i)});
      const std::string values = tcl({d.list, "item", id, "-values"});
      std::vector<std::string> row;
      for (int c = 0; c < 4; ++c) row.push_back(tcl({"lindex", values, std::to_string(c)}));
      row.push_back(tcl({d.list, "item", id, "-tags"}));
      out.push_back(row);
    }
    return out;
  };
  {
    orvo_module::HttpSession http;
    orvo_module::orvo_remove(sim.address(1), http, w().readings[1].receivers[0].uuid, "receivers");
  }
  const std::string extra = sim.make_sender(1, "Extra", 5010);
  ASSERT_TRUE(read_as(1, 1, 0));
  gui_->network_window().snapshots().compare_with(file.string());
  ASSERT_TRUE(pump_until([&] { return d.compared_file == file.string(); }, 10s)) << dialog_status();
  const auto rows_now = list_rows();
  ASSERT_EQ(rows_now.size(), 2u);
  const std::string stage = "Stage (" + sim.address(1) + ")";
  EXPECT_EQ(rows_now[0], (std::vector<std::string>{stage, "extra", "sender \"Extra\"", "on the device, not in the snapshot", "extra"}));
  EXPECT_EQ(rows_now[1], (std::vector<std::string>{stage, "missing", "receiver \"Mix in\"", "in the snapshot, not on the device", "missing"}));
  for (const char* kind : {"missing", "extra"}) {
    const auto k = std::string(kind) == "missing" ? snapshot::DifferenceKind::missing : snapshot::DifferenceKind::extra;
    EXPECT_EQ(tcl({d.list, "tag", "configure", kind, "-foreground"}), SnapshotsDialog::kind_colour(k));
  }
  EXPECT_NE(std::string(SnapshotsDialog::kind_colour(snapshot::DifferenceKind::missing)),
            SnapshotsDialog::kind_colour(snapshot::DifferenceKind::extra));
  EXPECT_EQ(dialog_status(), "The network differs from the snapshot " + file.string() + ": 2 difference(s) on 1 device(s).");

  // Made again as it was (a new UUID, the same sender by meaning): equal.
  route(sim, 1, 0, mix, "Mix in", 1);
  remove_sender(sim, 1, extra);
  ASSERT_TRUE(read_as(1, 0, 1));
  gui_->network_window().snapshots().compare_with(file.string());
  ASSERT_TRUE(pump_until([&] { return dialog_status() == "The network matches the snapshot."; }, 10s)) << dialog_status();
  EXPECT_TRUE(list_rows().empty());

  // A file that is not a snapshot: said, and nothing listed.
  const auto bad = dir_ / "bad.json";
  std::ofstream(bad) << "{\"format\": \"something else\"}";
  gui_->network_window().snapshots().compare_with(bad.string());
  ASSERT_TRUE(pump_until([&] { return dialog_status().rfind("Not compared: " + bad.string() + ": ", 0) == 0; }, 10s))
      << dialog_status();
  EXPECT_TRUE(list_rows().empty());

  // Closing the Network window closes the dialog.
  gui_->network_window().close();
  EXPECT_EQ(tcl({"winfo", "exists", d.window}), "0");
}

// "Apply...": a snapshot saved, a sender and the receiver that takes it removed and an
// extra sender added; the plan is listed and asked for, Cancel sends nothing, OK makes
// the sender and then the receiver (taking the new sender) again and removes the extra
// one with "Remove extra streams"; the window reads again and Compare finds them equal.
// Bad files, and a device the list does not hold, are said and nothing is sent.
TEST_F(NetworkWindow, SnapshotsApplyMakesTheNetworkMatchAfterThePlanIsConfirmed) {
  SimProcess sim(std::vector<SimDeviceSpec>{{"KM7110", {}, ""}, {"KM7110", {}, ""}});
  const std::string mix = sim.make_sender(0, "Mix", 5004);
  route(sim, 1, 0, mix, "Mix in", 1);
  start_with({{"Desk", sim.address(0)}, {"Stage {x}", sim.address(1)}}, 300ms);
  open();
  auto read_as = [&](std::size_t senders0, std::size_t senders1, std::size_t receivers1) {
    return pump_until([&] {
      const auto& r = w().readings;
      return r.size() == 2 && r[0].state == network::DeviceState::online && r[0].senders.size() == senders0 &&
             r[1].state == network::DeviceState::online && r[1].senders.size() == senders1 &&
             r[1].receivers.size() == receivers1;
    }, 20s);
  };
  ASSERT_TRUE(read_as(1, 0, 1));
  press(w().snapshots_button);
  const SnapshotsDialog::View& d = gui_->network_window().snapshots().view();
  ASSERT_EQ(tcl({"winfo", "exists", d.window}), "1");
  auto dialog_status = [&] { return tcl({d.status_label, "cget", "-text"}); };
  auto list_rows = [&] {
    std::vector<std::vector<std::string>> out;
    const std::string ids = tcl({d.list, "children", ""});
    for (int i = 0, n = std::stoi(tcl({"llength", ids})); i < n; ++i) {
      const std::string id = tcl({"lindex", ids, std::to_string(i)});
      const std::string values = tcl({d.list, "item", id, "-values"});
      std::vector<std::string> row;
      for (int c = 0; c < 3; ++c) row.push_back(tcl({"lindex", values, std::to_string(c)}));
      row.push_back(tcl({d.list, "item", id, "-tags"}));
      out.push_back(row);
    }
    return out;
  };
  auto writes = [&] {
    std::size_t n = 0;
    for (const orvo_test::LoggedRequest& r : sim.requests()) n += r.method != "GET";
    return n;
  };
  std::vector<std::string> asked;
  bool answer = false;
  gui_->confirm_dialog = [&](const std::string&, const std::string& message) {
    asked.push_back(message);
    return answer;
  };

  const auto file = dir_ / "show.json";
  gui_->network_window().snapshots().save_to(file.string());
  ASSERT_TRUE(pump_until([&] { return dialog_status().rfind("Snapshot of 2 device(s)", 0) == 0; }, 10s))
      << dialog_status();

  // Bad input, each said with nothing sent.
  std::string saved_text;
  {
    std::ifstream in(file);
    saved_text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  auto with = [&](const std::function<void(Json&)>& change) {
    Json doc = Json::parse(saved_text);
    change(doc);
    return doc.dump(2);
  };
  struct BadCase {
    std::string name, text, said;
  };
  const std::vector<BadCase> bad_cases{
      {"other.json", "{\"format\": \"something else\"}", (dir_ / "other.json").string() + ": not a snapshot"},
      {"newer.json", with([](Json& j) { j["version"] = 99; }), (dir_ / "newer.json").string() + ": the snapshot is of version 99"},
      {"unlisted.json", with([](Json& j) { j["devices"][1]["name"] = "Nowhere"; }),
       "the snapshot names a device that the device list does not hold: 'Nowhere'"},
  };
  const std::size_t writes_before = writes();
  for (const BadCase& c : bad_cases) {
    const auto path = dir_ / c.name;
    std::ofstream(path) << c.text;
    gui_->network_window().snapshots().apply_from(path.string());
    ASSERT_TRUE(pump_until([&] { return !d.applying; }, 20s)) << c.name;
    EXPECT_EQ(dialog_status().rfind("Not applied: " + c.said, 0), 0u) << c.name << ": " << dialog_status();
    EXPECT_NE(dialog_status().find("nothing was sent"), std::string::npos) << c.name << ": " << dialog_status();
    EXPECT_TRUE(list_rows().empty()) << c.name;
  }
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(writes(), writes_before);

  // The sender and the receiver that takes it gone, and one sender more.
  {
    orvo_module::HttpSession http;
    orvo_module::orvo_remove(sim.address(1), http, w().readings[1].receivers[0].uuid, "receivers");
  }
  remove_sender(sim, 0, mix);
  sim.make_sender(1, "Extra", 5010);
  ASSERT_TRUE(read_as(0, 1, 0));
  const std::string desk = "Desk (" + sim.address(0) + ")";
  const std::string stage = "Stage {x} (" + sim.address(1) + ")";

  // Cancel: the plan is listed, nothing is sent.
  tcl({"set", d.prune_variable, "1"});
  const std::size_t writes_planned = writes();
  gui_->network_window().snapshots().apply_from(file.string());
  ASSERT_TRUE(pump_until([&] { return asked.size() == 1 && !d.applying; }, 20s)) << dialog_status();
  EXPECT_NE(asked[0].find("Apply this plan (3 change(s) on 2 device(s))"), std::string::npos) << asked[0];
  EXPECT_EQ(dialog_status(), "Not applied; nothing was sent.");
  EXPECT_EQ(writes(), writes_planned);
  EXPECT_EQ(tcl({d.list, "heading", "kind", "-text"}), "Plan");
  EXPECT_EQ(list_rows(), (std::vector<std::vector<std::string>>{{desk, "create", "sender \"Mix\"", "create"},
                                                               {stage, "remove", "sender \"Extra\"", "remove"},
                                                               {stage, "create", "receiver \"Mix in\"", "create"}}));

  // OK: carried out, each step's result listed, and the window reads again.
  answer = true;
  gui_->network_window().snapshots().apply_from(file.string());
  ASSERT_TRUE(pump_until([&] { return d.applied && !d.applying; }, 30s)) << dialog_status();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(tcl({d.list, "heading", "kind", "-text"}), "Result");
  EXPECT_EQ(list_rows(), (std::vector<std::vector<std::string>>{{desk, "created", "sender \"Mix\"", "created"},
                                                               {stage, "removed", "sender \"Extra\"", "removed"},
                                                               {stage, "created", "receiver \"Mix in\"", "created"}}));
  EXPECT_EQ(dialog_status(), "Applied:\n" + desk + ": 1 created\n" + stage + ": 1 created, 1 removed");
  EXPECT_EQ(tcl({d.close_button, "cget", "-state"}), "normal");
  // The receiver takes the sender made again, by its new UUID.
  ASSERT_TRUE(read_as(1, 0, 1));
  ASSERT_TRUE(pump_until([&] {
    return w().routes.size() == 1 && network::route_state_text(w().routes[0].state) == std::string("ok");
  }, 10s));
  gui_->network_window().snapshots().compare_with(file.string());
  ASSERT_TRUE(pump_until([&] { return dialog_status() == "The network matches the snapshot."; }, 10s)) << dialog_status();

  // Applied again: nothing to do, nothing asked.
  gui_->network_window().snapshots().apply_from(file.string());
  ASSERT_TRUE(pump_until([&] { return !d.applying && d.apply.has_value(); }, 20s)) << dialog_status();
  EXPECT_EQ(dialog_status(), "Nothing to do: the network matches the snapshot.");
  EXPECT_EQ(asked.size(), 2u);
  gui_->network_window().close();
  EXPECT_EQ(tcl({"winfo", "exists", d.window}), "0");
}

// A refusal in the middle of an apply: the device that refused stops and is named, the
// other goes on, and the receiver whose sender was not made is not made either.
TEST_F(NetworkWindow, SnapshotsApplyNamesARefusalAndGoesOnWithTheOtherDevices) {
  SimProcess sim(std::vector<SimDeviceSpec>{
      {"KM7110", {}, ""}, {"KM7110", {"status=507:PUT/morvek/senders"}, ""}, {"KM7110", {}, ""}});
  start_with({{"Desk", sim.address(0)}, {"Stage", sim.address(1)}, {"Truck", sim.address(2)}}, 300ms);
  open();
  ASSERT_TRUE(pump_until([&] {
    const auto& r = w().readings;
    return r.size() == 3 && std::all_of(r.begin(), r.end(), [](const auto& x) { return x.state == network::DeviceState::online; });
  }, 20s));
  // The show: a sender on Desk and on Stage, Truck taking both, as a snapshot saved elsewhere.
  snapshot::Snapshot show;
  {
    SimProcess first(std::vector<SimDeviceSpec>{{"KM7110", {}, ""}, {"KM7110", {}, ""}, {"KM7110", {}, ""}});
    const std::string a = first.make_sender(0, "Mix", 5004, "239.31.0");
    const std::string b = first.make_sender(1, "Return", 5004, "239.32.0");
    route(first, 2, 0, a, "Mix in", 1);
    route(first, 2, 1, b, "Return in", 3);
    DeviceList list{{"Desk", first.address(0)}, {"Stage", first.address(1)}, {"Truck", first.address(2)}};
    show = snapshot::take(network::read_once(list, first.port()), {}, false, snapshot::utc_now());
  }
  const auto file = dir_ / "show.json";
  std::ofstream(file) << snapshot::file_text(show);
  press(w().snapshots_button);
  const SnapshotsDialog::View& d = gui_->network_window().snapshots().view();
  gui_->confirm_dialog = [](const std::string&, const std::string&) { return true; };
  gui_->network_window().snapshots().apply_from(file.string());
  ASSERT_TRUE(pump_until([&] { return d.applied && !d.applying; }, 30s)) << tcl({d.status_label, "cget", "-text"});
  std::map<std::string, std::vector<std::string>> results;
  for (const snapshot::DeviceApply& w : d.apply->devices) {
    for (const auto* phase : {&w.first, &w.second}) {
      for (const snapshot::ApplyStep& s : *phase) results[w.device.name].push_back(s.label + ": " + s.result);
    }
  }
  EXPECT_EQ(results["Desk"], (std::vector<std::string>{"Mix: created"}));
  EXPECT_EQ(results["Stage"], (std::vector<std::string>{"Return: refused"}));
  std::sort(results["Truck"].begin(), results["Truck"].end());
  EXPECT_EQ(results["Truck"], (std::vector<std::string>{"Mix in: created", "Return in: not done"}));
  const std::string said = tcl({d.status_label, "cget", "-text"});
  EXPECT_EQ(said.rfind("Applied in part:", 0), 0u) << said;
  EXPECT_NE(said.find("\nStage (" + sim.address(1) + "): stopped at sender 'Return': "), std::string::npos) << said;
  EXPECT_NE(said.find("507"), std::string::npos) << said;
  EXPECT_EQ(tcl({d.status_label, "cget", "-foreground"}), gui_->theme().warning_fg);
  // Nothing half-made on Stage, and Truck holds only the receiver whose sender is there.
  EXPECT_TRUE(sim.state(1)["morvek"]["senders"].empty() || sim.state(1)["morvek"]["senders"].is_null());
  EXPECT_EQ(sim.state(2)["morvek"]["receivers"].size(), 1u);
}

// Every kind of difference as a row of the Snapshots dialog, and each kind a colour of its own.
TEST(SnapshotsDialogRows, EveryKindOfDifferenceHasItsRowAndColour) {
  using K = snapshot::DifferenceKind;
  snapshot::DeviceDifferences device{"Stage {2}", "127.0.0.9", {}};
  struct Case {
    snapshot::Difference difference;
    std::vector<std::string> row;
  };
  const std::vector<Case> cases = {
      {{K::missing, "receiver", "Mix in", {}, "", "", 0, ""},
       {"Stage {2} (127.0.0.9)", "missing", "receiver \"Mix in\"", "in the snapshot, not on the device"}},
      {{K::extra, "sender", "Extra", {}, "", "", std::nullopt, "u"},
       {"Stage {2} (127.0.0.9)", "extra", "sender \"Extra\"", "on the device, not in the snapshot"}},
      {{K::changed, "sender", "Mix", {"ports", "ttl"}, "", "", 1, "u"},
       {"Stage {2} (127.0.0.9)", "changed", "sender \"Mix\"", "differs in ports, ttl"}},
      {{K::route, "receiver", "Mix in", {}, "Desk: Mix", "none", 0, "u"},
       {"Stage {2} (127.0.0.9)", "route differs", "receiver \"Mix in\"", "Desk: Mix in the snapshot, none now"}},
      {{K::unread, "", "", {}, "no answer", "", std::nullopt, ""},
       {"Stage {2} (127.0.0.9)", "not read", "", "no answer"}},
      {{K::settings, "", "", {"ptime"}, "", "", std::nullopt, ""},
       {"Stage {2} (127.0.0.9)", "settings differ", "", "differ in ptime"}},
  };
  std::set<std::string> colours;
  for (const Case& c : cases) {
    EXPECT_EQ(SnapshotsDialog::difference_row(device, c.difference), c.row);
    colours.insert(SnapshotsDialog::kind_colour(c.difference.kind));
  }
  EXPECT_EQ(colours.size(), cases.size());
  // A device not in the list has no address to show.
  EXPECT_EQ(SnapshotsDialog::difference_row({"Gone", "", {}}, cases[4].difference)[0], "Gone");
}

}  // namespace
