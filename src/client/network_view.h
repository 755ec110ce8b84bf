#pragma once
// What the Network window shows, worked out without widgets: the texts of the Devices
// table and the Routes list, their order when a heading is clicked, the layout of the
// routing grid (which sender each column is, which device each row, which cells hold a
// route and where a point of the grid falls), and the defaults of a new route.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/network.h"

namespace network_view {

using network::Clock;
using network::DeviceReading;
using network::Route;

// --- Devices table ------------------------------------------------------------------

// The columns of the Devices table, in order.
enum DeviceColumn { name, address, state, type, clock, domain, senders, receivers, last_answer };
inline constexpr int kDeviceColumns = 9;
extern const char* const kDeviceHeadings[kDeviceColumns];

// How long ago `last` was, as the "Last answer" column shows it: "3 s", "4 min", "2 h";
// "" when there was none.
std::string age_text(const std::optional<Clock::time_point>& last, Clock::time_point now);

// The state as the row shows it: the state text, "reading..." before the first read has
// ended, and what could not be read after "; ".
std::string device_state_text(const DeviceReading& reading);

// The nine texts of a device's row.
std::vector<std::string> device_row(const DeviceReading& reading, Clock::time_point now);

// The order of the rows (indices into `readings`) sorted on a column; equal keys keep list
// order. Counts, the domain and the age sort as numbers, the address by its four numbers,
// the rest as text ignoring letter case; rows without a value come last either way.
std::vector<std::size_t> device_order(const std::vector<DeviceReading>& readings, int column, bool descending,
                                      Clock::time_point now);

// --- Routes list --------------------------------------------------------------------

enum RouteColumn { receiving_device, receiver, ports, source, route_state };
inline constexpr int kRouteColumns = 5;
extern const char* const kRouteHeadings[kRouteColumns];

// The five texts of a route's row.
std::vector<std::string> route_row(const Route& route, const std::vector<DeviceReading>& readings);

// Whether a row is shown: with `broken_only` only broken routes; a non-empty `filter`
// must be found in one of the texts, ignoring letter case.
bool route_shown(const Route& route, const std::vector<std::string>& row, const std::string& filter,
                 bool broken_only);

// --- Routing grid -------------------------------------------------------------------

// One column per sender of an answering device, grouped by device in list order, and
// within a device by label. A source that a route takes and no such column stands for
// gets a column of its own, so that every route that takes a source has a cell: after
// its device's senders when the route names a listed device (the sender is gone there,
// or the device does not answer), else in a group of its own at the end (announced
// streams, then sources no listed device sends).
enum class ColumnKind { sender, sender_gone, not_answering, announced, unlisted };
inline constexpr std::size_t kNoDevice = static_cast<std::size_t>(-1);
struct GridColumn {
  std::size_t device = 0;  // kNoDevice in the announced and unlisted groups
  std::string sender_uuid;  // the sender's UUID; the source text in the announced and unlisted groups
  std::string label;
  int channels = 0;
  ColumnKind kind = ColumnKind::sender;
};
struct GridGroup {
  std::size_t device = 0;  // kNoDevice for the announced and unlisted groups
  std::string name;
  std::size_t first = 0;  // its first column
  std::size_t count = 0;
};
struct GridCell {
  std::vector<std::size_t> routes;  // indices into the routes
  bool broken = false;              // one of them is broken
};
struct GridModel {
  std::vector<GridColumn> columns;
  std::vector<GridGroup> groups;
  std::vector<std::size_t> rows;  // receiving devices (indices into the readings), list order
  std::map<std::pair<std::size_t, std::size_t>, GridCell> cells;  // (row, column) -> filled cell
};

// The names of the two groups of sources outside the listed devices' senders.
inline constexpr const char* kAnnouncedGroup = "announced";
inline constexpr const char* kUnlistedGroup = "unlisted";

// What a column stands for, whole: "Desk: Main", "Desk: sender 1f2e... (sender gone)",
// "Desk: Main (device not answering)", "announced stream 239.1.1.1:5004",
// "unlisted source 239.1.1.1:5004".
std::string column_title(const GridModel& model, std::size_t column, const std::vector<DeviceReading>& readings);
// A group's heading, whole: the device's name, with " (not answering)" for a device that
// does not answer; the group's own name for the announced and unlisted groups.
std::string group_title(const GridModel& model, std::size_t group, const std::vector<DeviceReading>& readings);
// The group of a column.
std::size_t group_of(const GridModel& model, std::size_t column);

// Rows are the answering devices; a route that takes a source fills the cell of its
// receiving device's row and of the column of its source.
GridModel build_grid(const std::vector<DeviceReading>& readings, const std::vector<Route>& routes);

// Sizes of the grid, in pixels.
struct GridGeometry {
  int cell_width = 26;
  int cell_height = 24;
  int row_heading_width = 170;
  int group_heading_height = 22;
  int label_heading_height = 110;
};

// The cell under a point of the grid's body (coordinates from its top-left corner).
std::optional<std::pair<std::size_t, std::size_t>> cell_at(const GridModel& model, const GridGeometry& geometry,
                                                           double x, double y);
// The column under a point of the column headings (x from their left edge).
std::optional<std::size_t> column_at(const GridModel& model, const GridGeometry& geometry, double x);

// What a cell stands for, as the status line names it when the pointer or the keyboard is
// on it: the receivers of the row's device that take the column's sender, with their
// states; or, for an empty cell, that a click makes a route.
std::string cell_text(const GridModel& model, std::size_t row, std::size_t column,
                      const std::vector<DeviceReading>& readings, const std::vector<Route>& routes);

// Which field of "Route..." a refusal of a new route is about, by its text.
enum class RouteField { none, label, width, start_port, link_offset, nics };
RouteField route_refusal_field(const std::string& refusal);
// The field's caption in "Route...": "Label", "Channel Width", ...; "" for none.
const char* route_field_caption(RouteField field);

// A text cut to at most `max_chars` characters (UTF-8), with "…" where it was cut.
std::string shortened(const std::string& text, std::size_t max_chars);

// --- A new route --------------------------------------------------------------------

// The label of a stream record ("username"), or "" when it has none.
std::string stream_label(const network::Json& record);

// --- Finding devices ----------------------------------------------------------------

// The columns of the found devices, in order: Address, Model, Type, Host name, Listed.
inline constexpr int kFoundColumns = 5;
extern const char* const kFoundHeadings[kFoundColumns];

// The texts of a found device's row: Address, Model, Type, Host name, and "listed".
std::vector<std::string> found_row(const network::FoundDevice& found);

}  // namespace network_view
