// What the Network window shows, without the window: row texts, sorting, the Routes
// filter, the routing grid's layout and hit testing, and the defaults of a new route.
#include <gtest/gtest.h>

#include "client/network_view.h"
#include "client/value_checks.h"

namespace {

using namespace std::chrono_literals;
using network::DeviceReading;
using network::DeviceState;
using network::Json;
using network::Route;
using network::RouteState;
namespace nv = network_view;

// A record with a label and channel ports 1..channels; view code counts channels from these ports.
network::StreamRecord stream(const std::string& uuid, const std::string& label, int channels = 2) {
  Json ports = Json::array();
  for (int i = 0; i < channels; ++i) ports.push_back(i + 1);
  return {uuid, Json{{"username", label}, {"ports", ports}}};
}

// The type is set so that the type column of an answering device has text.
DeviceReading online(const std::string& name, const std::string& address, std::vector<network::StreamRecord> senders = {},
                     std::vector<network::StreamRecord> receivers = {}) {
  DeviceReading r;
  r.entry = {name, address};
  r.state = DeviceState::online;
  r.type = "Tolva-X Combo I/O";
  r.senders = std::move(senders);
  r.receivers = std::move(receivers);
  return r;
}

// A silent device keeps only its entry and state, so every value column has to come out empty.
DeviceReading silent(const std::string& name, const std::string& address) {
  DeviceReading r;
  r.entry = {name, address};
  r.state = DeviceState::no_answer;
  return r;
}

TEST(NetworkViewRows, EachStateAndValueIsShownInItsColumn) {
  const auto now = network::Clock::now();
  DeviceReading a = online("[exec rm -rf ~]", "10.0.0.9", {stream("s1", "A")}, {});
  a.clock = "PTP_SLAVE / LOCKED";
  a.master = "00-1d-c1-ff-fe-00-11-22";
  a.domain = 3;
  a.last_answer = now - 75s;
  // Columns: name, address, state, type, clock with master, domain, sender count, receiver count
  // and answer age; the name is shown as listed, brackets included.
  const auto row = nv::device_row(a, now);
  EXPECT_EQ(row, (std::vector<std::string>{"[exec rm -rf ~]", "10.0.0.9", "online", "Tolva-X Combo I/O",
                                           "PTP_SLAVE / LOCKED, master 00-1d-c1-ff-fe-00-11-22", "3", "1", "0",
                                           "75 s"}));

  // Counts and ages belong to answers only; what could not be read follows the state.
  DeviceReading b = silent("B", "10.0.0.10");
  EXPECT_EQ(nv::device_row(b, now), (std::vector<std::string>{"B", "10.0.0.10", "no answer", "", "", "", "", "", ""}));
  DeviceReading c = online("C", "10.0.0.11");
  c.problem = "receivers: not JSON";
  // A read problem is appended to the state after "; ".
  EXPECT_EQ(nv::device_row(c, now)[nv::state], "online; receivers: not JSON");
  DeviceReading d;
  d.entry = {"D", "10.0.0.12"};
  // While a first read is in progress and no state is set, the state column says so.
  d.reading = true;
  EXPECT_EQ(nv::device_row(d, now)[nv::state], "reading...");
  d.reading = false;
  EXPECT_EQ(nv::device_row(d, now)[nv::state], "");
}

TEST(NetworkViewRows, AgesReadInTheLargestWholeUnit) {
  const auto now = network::Clock::now();
  // Ages under 120 s show in seconds, under 7200 s in whole minutes rounded down (7199 s gives 119
  // min), then in hours.
  const std::pair<std::chrono::seconds, const char*> cases[] = {
      {0s, "0 s"}, {119s, "119 s"}, {120s, "2 min"}, {7199s, "119 min"}, {7200s, "2 h"}};
  for (const auto& [age, text] : cases) EXPECT_EQ(nv::age_text(now - age, now), text) << age.count();
  EXPECT_EQ(nv::age_text(std::nullopt, now), "");
  // A reply stamped after `now` (taken just before) is no negative age.
  EXPECT_EQ(nv::age_text(now + 2s, now), "0 s");
}

TEST(NetworkViewRows, SortingUsesNumbersWhereTheColumnHoldsThemAndKeepsEmptyRowsLast) {
  const auto now = network::Clock::now();
  // Index 0 bravo has 2 senders and is 3 s old, 1 Alpha is silent, 2 charlie has 1 sender and is 1
  // s old, and 3 alpha has none and is 2 s old.
  std::vector<DeviceReading> r{
      online("bravo", "10.0.0.10", {stream("1", "x"), stream("2", "y")}),
      silent("Alpha", "10.0.0.9"),
      online("charlie", "10.0.0.100", {stream("3", "z")}),
      online("alpha", "9.0.0.1"),
  };
  r[0].last_answer = now - 3s;
  r[2].last_answer = now - 1s;
  r[3].last_answer = now - 2s;
  using V = std::vector<std::size_t>;
  // Names ignore letter case; equal keys keep list order.
  EXPECT_EQ(nv::device_order(r, nv::name, false, now), (V{1, 3, 0, 2}));
  // Descending, ties still keep list order, so Alpha (1) stays ahead of alpha (3).
  EXPECT_EQ(nv::device_order(r, nv::name, true, now), (V{2, 0, 1, 3}));
  // Addresses by their numbers, not as text.
  EXPECT_EQ(nv::device_order(r, nv::address, false, now), (V{3, 1, 0, 2}));
  // Counts as numbers; the silent device has none and stays last both ways.
  EXPECT_EQ(nv::device_order(r, nv::senders, false, now), (V{3, 2, 0, 1}));
  // The silent device stays last in both directions.
  EXPECT_EQ(nv::device_order(r, nv::senders, true, now), (V{0, 2, 3, 1}));
  // Youngest answer first; the silent device has no age and goes last.
  EXPECT_EQ(nv::device_order(r, nv::last_answer, false, now), (V{2, 3, 0, 1}));
  // The state column sorts by its text, and here the silent device has one ("no answer"), so it
  // sorts first.
  EXPECT_EQ(nv::device_order(r, nv::state, false, now), (V{1, 0, 2, 3}));
}

TEST(NetworkViewRoutes, TheFilterFindsTextInAnyColumnAndBrokenOnlyKeepsBrokenRoutes) {
  std::vector<DeviceReading> readings{online("Stage Box", "10.0.0.1")};
  Route ok;
  ok.receiver_label = "Mix L";
  ok.source = "Desk: Main";
  ok.ports = "1, 2";
  ok.state = RouteState::ok;
  Route gone = ok;
  gone.receiver_label = "Talkback";
  gone.state = RouteState::sender_gone;
  Route none = ok;
  none.receiver_label = "Spare";
  none.source = "none";
  none.state = RouteState::none;
  // The device column comes from receiving_device, which defaults to 0 here, Stage Box.
  const auto row_ok = nv::route_row(ok, readings);
  EXPECT_EQ(row_ok, (std::vector<std::string>{"Stage Box", "Mix L", "1, 2", "Desk: Main", "ok"}));
  struct Case {
    const Route& route;
    std::string filter;
    bool broken_only;
    bool shown;
  };
  // broken_only hides ok and none routes. The filter ignores case and searches every column, so
  // "STAGE" finds the device name, "desk: m" finds the source, and "gone" finds the sender_gone
  // route by its state text.
  const Case cases[] = {
      {ok, "", false, true},         {ok, "", true, false},         {gone, "", true, true},
      {none, "", true, false},       {ok, "STAGE", false, true},    {ok, "desk: m", false, true},
      {ok, "talk", false, false},    {gone, "talk", true, true},    {gone, "gone", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nv::route_shown(c.route, nv::route_row(c.route, readings), c.filter, c.broken_only), c.shown)
        << c.route.receiver_label << " / " << c.filter << " / " << c.broken_only;
  }
}

TEST(NetworkViewGrid, ColumnsAreSendersGroupedByDeviceAndCellsHoldTheirRoutes) {
  // Desk lists Main before Aux; Gone is silent and gets no row; Stage both sends and receives;
  // Empty has neither.
  std::vector<DeviceReading> readings{
      online("Desk", "10.0.0.1", {stream("d2", "Main"), stream("d1", "Aux")}),
      silent("Gone", "10.0.0.2"),
      online("Stage", "10.0.0.3", {stream("s1", "Mics")}, {stream("r1", "From desk"), stream("r2", "Old")}),
      online("Empty", "10.0.0.4"),
  };
  // Routes 0 and 1 both go from Desk's Main into Stage. Route 2 has no listed sender, and route 3
  // goes from Stage's Mics into Desk.
  std::vector<Route> routes(4);
  routes[0].receiving_device = 2;
  routes[0].receiver_label = "From desk";
  routes[0].sending_device = 0;
  routes[0].sender_uuid = "d2";
  routes[0].state = RouteState::ok;
  routes[1] = routes[0];
  routes[1].receiver_label = "Old";
  routes[1].state = RouteState::source_changed;
  routes[2].receiving_device = 2;  // no listed sender: a column under "unlisted"
  routes[2].source = "239.9.9.9:5004";
  routes[2].state = RouteState::unlisted_source;
  routes[3].receiving_device = 0;
  routes[3].receiver_label = "Stage in";
  routes[3].sending_device = 2;
  routes[3].sender_uuid = "s1";
  routes[3].state = RouteState::ok;

  const nv::GridModel m = nv::build_grid(readings, routes);
  // Aux, Main, Mics and one unlisted column.
  ASSERT_EQ(m.columns.size(), 4u);
  // Within a device, senders by label.
  EXPECT_EQ(m.columns[0].label, "Aux");
  EXPECT_EQ(m.columns[1].label, "Main");
  EXPECT_EQ(m.columns[2].label, "Mics");
  EXPECT_EQ(m.columns[1].channels, 2);
  ASSERT_EQ(m.groups.size(), 3u);
  EXPECT_EQ(m.groups[2].name, "unlisted");
  EXPECT_EQ(m.columns[3].kind, nv::ColumnKind::unlisted);
  EXPECT_EQ(nv::column_title(m, 3, readings), "unlisted source 239.9.9.9:5004");
  EXPECT_EQ(m.groups[0].name, "Desk");
  EXPECT_EQ(m.groups[0].count, 2u);
  // Desk's two senders fill columns 0-1, so Stage's group starts at column 2.
  EXPECT_EQ(m.groups[1].first, 2u);
  // Rows: the answering devices, in list order.
  EXPECT_EQ(m.rows, (std::vector<std::size_t>{0, 2, 3}));
  // Cells are keyed by (row position, column), and row position 1 is Stage (device 2). Routes 0
  // and 1 share cell (1, 1), which is broken because route 1 is source_changed, while route 3
  // fills (0, 2).
  ASSERT_EQ(m.cells.size(), 3u);
  EXPECT_TRUE(m.cells.at({1, 3}).broken);
  const nv::GridCell& stage_main = m.cells.at({1, 1});
  EXPECT_EQ(stage_main.routes, (std::vector<std::size_t>{0, 1}));
  EXPECT_TRUE(stage_main.broken);
  EXPECT_FALSE(m.cells.at({0, 2}).broken);

  const std::string text = nv::cell_text(m, 1, 1, readings, routes);
  EXPECT_EQ(text, "Stage takes Desk: Main in \"From desk\" (ok), \"Old\" (source changed)");
  // An empty cell of a listed sender invites a new route, while a device's own sender does not.
  EXPECT_EQ(nv::cell_text(m, 2, 0, readings, routes), "Empty has no receiver of Desk: Aux; click to make a route");
  EXPECT_EQ(nv::cell_text(m, 0, 0, readings, routes), "Desk has no receiver of its own sender Aux");
}

// Every route that takes a source fills exactly one cell, whether or not a listed sender
// matches its source; each source no listed sender stands for has a column of its own,
// marked with what it is, under its device or in a group of its own.
TEST(NetworkViewGrid, EverySourceARouteTakesHasAColumnAndEachRouteOneCell) {
  // Combo is silent, so the rows are Desk, Stage and Box at positions 0, 1 and 2.
  std::vector<DeviceReading> readings{
      online("Desk", "10.0.0.1", {stream("d1", "Main")}),
      silent("Combo", "10.0.0.2"),
      online("Stage", "10.0.0.3", {}, {stream("r1", "a"), stream("r2", "b")}),
      online("Box", "10.0.0.4"),
  };
  readings[1].senders = {stream("c1", "Temp", 4)};  // as last read before it fell silent
  struct Case {
    const char* what;
    std::optional<std::size_t> sending_device;
    const char* sender_uuid;
    const char* source;
    RouteState state;
    nv::ColumnKind kind;
    const char* group;
    const char* title;
  };
  const Case cases[] = {
      {"listed sender", 0, "d1", "Desk: Main", RouteState::ok, nv::ColumnKind::sender, "Desk", "Desk: Main"},
      {"sender gone", 0, "0123456789ab", "Desk: 0123456789ab", RouteState::sender_gone, nv::ColumnKind::sender_gone,
       "Desk", "Desk: sender 0123456789ab (sender gone)"},
      {"gone from a device with no senders", 3, "feedface", "Box: feedface", RouteState::sender_gone,
       nv::ColumnKind::sender_gone, "Box", "Box: sender feedface (sender gone)"},
      {"device not answering", 1, "c1", "Combo: Temp", RouteState::device_not_answering,
       nv::ColumnKind::not_answering, "Combo", "Combo: Temp (device not answering)"},
      {"unlisted", std::nullopt, "", "239.1.1.1:5004", RouteState::unlisted_source, nv::ColumnKind::unlisted,
       "unlisted", "unlisted source 239.1.1.1:5004"},
      {"announced", std::nullopt, "", "239.2.2.2:5004 (announced)", RouteState::ok, nv::ColumnKind::announced,
       "announced", "announced stream 239.2.2.2:5004"},
  };
  std::vector<Route> routes;
  // Each case is added twice, received by Stage then Desk, so case k owns routes 2k and 2k + 1.
  for (const Case& c : cases) {
    for (std::size_t receiving : {std::size_t{2}, std::size_t{0}}) {
      Route r;
      r.receiving_device = receiving;
      r.receiver_label = c.what;
      r.sending_device = c.sending_device;
      r.sender_uuid = c.sender_uuid;
      r.source = c.source;
      r.state = c.state;
      routes.push_back(r);
    }
  }
  Route none;  // takes no source: no cell
  none.receiving_device = 2;
  none.state = RouteState::none;
  none.source = "none";
  routes.push_back(none);

  const nv::GridModel m = nv::build_grid(readings, routes);
  std::map<std::size_t, int> cells_of_route;
  for (const auto& [place, cell] : m.cells) {
    for (std::size_t i : cell.routes) ++cells_of_route[i];
  }
  // Every route that takes a source must be counted in exactly one cell; only the trailing none
  // route may stay uncounted.
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.what);
    for (std::size_t i : {2 * k, 2 * k + 1}) EXPECT_EQ(cells_of_route[i], 1) << i;
    // Both routes share one column of the right kind and title, in the right group.
    std::optional<std::size_t> column;
    for (const auto& [place, cell] : m.cells) {
      if (std::find(cell.routes.begin(), cell.routes.end(), 2 * k) != cell.routes.end()) column = place.second;
    }
    ASSERT_TRUE(column);
    EXPECT_EQ(m.columns[*column].kind, c.kind);
    EXPECT_EQ(nv::column_title(m, *column, readings), c.title);
    EXPECT_EQ(m.groups[nv::group_of(m, *column)].name, c.group);
    // Row position 1 is Stage, the first receiving device of each case.
    ASSERT_EQ(m.cells.count({1, *column}), 1u);  // Stage's row
    EXPECT_EQ(m.cells.at({1, *column}).broken, network::is_broken(c.state));
  }
  EXPECT_EQ(cells_of_route.count(routes.size() - 1), 0u);
  // Columns: Desk's sender and its gone one, Combo's, Box's, then announced, unlisted.
  EXPECT_EQ(m.columns.size(), 6u);
  ASSERT_EQ(m.groups.size(), 5u);
  EXPECT_EQ(nv::group_title(m, 1, readings), "Combo (not answering)");
  EXPECT_EQ(m.groups[3].name, "announced");
  EXPECT_EQ(m.groups[4].name, "unlisted");
  // The silent device's last known sender keeps its channel count.
  EXPECT_EQ(m.columns[m.groups[1].first].channels, 4);
  // An empty cell of a column that is no listed sender offers no route.
  const std::string gone_text = nv::cell_text(m, 2, 1, readings, routes);
  EXPECT_EQ(gone_text, "Box has no receiver of Desk: sender 0123456789ab (sender gone)");
}

TEST(NetworkViewGrid, ARefusalOfARouteNamesItsField) {
  // The field is picked from the refusal's wording, whether the sentence is lower- or upper-case;
  // text naming no field maps to none.
  const std::pair<const char*, nv::RouteField> cases[] = {
      {"the receiver's label: 'a|b' holds a character labels cannot hold", nv::RouteField::label},
      {"the receiver's channel width: '0' is out of range", nv::RouteField::width},
      {"The channel width must be 1 or more", nv::RouteField::width},
      {"the receiver's port: '500' is beyond the device's output ports", nv::RouteField::start_port},
      {"No 8 free output ports in a row on Stage", nv::RouteField::start_port},
      {"The starting port must be 1 or more", nv::RouteField::start_port},
      {"the receiver's link offset: '5' is outside the device's link offset range", nv::RouteField::link_offset},
      {"Not a NIC pair: 9/9", nv::RouteField::nics},
      {"Error: the device said no", nv::RouteField::none},
  };
  for (const auto& [text, field] : cases) EXPECT_EQ(nv::route_refusal_field(text), field) << text;
  // The refusals as the checks of a new receiver word them.
  value_checks::DeviceFacts facts;
  facts.link_offset_range = std::pair{1000LL, 30000LL};
  facts.max_channels_per_stream = 64;
  facts.outputs = std::vector<long long>{1, 2, 3, 4};
  // Each new stream breaks one fact: label characters, a width of 65 above the maximum of 64,
  // ports 7-8 outside outputs 1-4, and a link offset of 5 below the range's lower bound of 1000.
  const std::pair<value_checks::NewStream, nv::RouteField> made[] = {
      {{"receivers", "a|b", 2, {{1}, {2}}, 2000}, nv::RouteField::label},
      {{"receivers", "ok", 65, {{1}, {2}}, 2000}, nv::RouteField::width},
      {{"receivers", "ok", 2, {{7}, {8}}, 2000}, nv::RouteField::start_port},
      {{"receivers", "ok", 2, {{1}, {2}}, 5}, nv::RouteField::link_offset},
  };
  for (const auto& [stream, field] : made) {
    const auto refused = value_checks::new_stream(stream, facts, "the receiver's");
    ASSERT_TRUE(refused);
    EXPECT_EQ(nv::route_refusal_field(refused->text()), field) << refused->text();
  }
  EXPECT_STREQ(nv::route_field_caption(nv::RouteField::link_offset), "Link Offset");
}

TEST(NetworkViewGrid, PointsMapToTheCellUnderThemAndNothingOutside) {
  nv::GridModel m;
  m.columns.resize(320);
  m.rows.resize(40);
  // A default geometry; the points below are given in whole multiples of its cell size.
  const nv::GridGeometry g;
  using Cell = std::optional<std::pair<std::size_t, std::size_t>>;
  // x picks the column and y the row, and the result is (row, column), so (cell_width, 2 *
  // cell_height + 1) gives (2, 1).
  EXPECT_EQ(nv::cell_at(m, g, 0, 0), (Cell{{0, 0}}));
  EXPECT_EQ(nv::cell_at(m, g, g.cell_width - 0.5, g.cell_height - 0.5), (Cell{{0, 0}}));
  EXPECT_EQ(nv::cell_at(m, g, g.cell_width, 2 * g.cell_height + 1), (Cell{{2, 1}}));
  EXPECT_EQ(nv::cell_at(m, g, 320.0 * g.cell_width - 1, 40.0 * g.cell_height - 1), (Cell{{39, 319}}));
  // The right and bottom edges lie outside the grid, as does any negative coordinate.
  EXPECT_EQ(nv::cell_at(m, g, 320.0 * g.cell_width, 0), std::nullopt);
  EXPECT_EQ(nv::cell_at(m, g, 0, 40.0 * g.cell_height), std::nullopt);
  EXPECT_EQ(nv::cell_at(m, g, -1, 5), std::nullopt);
  EXPECT_EQ(nv::column_at(m, g, 5.0 * g.cell_width + 3), std::optional<std::size_t>(5));
  EXPECT_EQ(nv::column_at(m, g, 320.0 * g.cell_width), std::nullopt);
}

TEST(NetworkViewGrid, LongNamesAreCutOnCharacterBoundaries) {
  EXPECT_EQ(nv::shortened("Stage", 5), "Stage");
  // A name longer than the limit keeps limit - 1 characters and ends in an ellipsis, so the result
  // is exactly the limit long.
  EXPECT_EQ(nv::shortened("Stage Box", 5), "Stag\u2026");
  // Lengths count characters, not UTF-8 bytes, so the two-byte É counts as one.
  EXPECT_EQ(nv::shortened("\u00c9t\u00e9 \u00e9t\u00e9", 3), "\u00c9t\u2026");
  EXPECT_EQ(nv::shortened("abc", 0), "");
}

}  // namespace
