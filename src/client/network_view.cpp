/*
 * Turns device readings and routes into what the Network window shows, without widget code.
 * device_row and route_row make the table texts, device_order sorts row indices on per-row keys,
 * and route_shown filters route rows. build_grid makes a model in three passes: extra columns for
 * sources that routes name but no sender column covers, then groups, columns and rows device by
 * device, then cells filled from the routes. column_title, group_of, cell_at and cell_text read
 * that model back by index. They must be given the same readings and routes the model was built
 * from.
 */
#include "client/network_view.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <set>

#include "base/ipv4.h"


namespace network_view {

// Indexed by the DeviceColumn values, so the headings must stay in the enum's order.
const char* const kDeviceHeadings[kDeviceColumns] = {"Name",    "Address", "State",     "Type",       "Clock",
                                                     "Domain",  "Senders", "Receivers", "Last answer"};
const char* const kRouteHeadings[kRouteColumns] = {"Receiving device", "Receiver", "Ports", "Source", "State"};
const char* const kFoundHeadings[kFoundColumns] = {"Address", "Model", "Type", "Host name", "Listed"};

namespace {

// Works byte by byte. The cast keeps bytes above 127 from reaching std::tolower as negative
// values, which it does not accept.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Only an online device counts as answering. Its sender and receiver counts are shown, it gets a
// grid row, and its senders get grid columns.
bool answered(const DeviceReading& r) { return r.state == network::DeviceState::online; }

}  // namespace

// Seconds are truncated and clamped at 0, so a time point later than `now` reads "0 s". For
// example, 90 s gives "90 s", 150 s gives "2 min" and 7300 s gives "2 h".
std::string age_text(const std::optional<Clock::time_point>& last, Clock::time_point now) {
  if (!last) return "";
  const long long seconds = std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(now - *last).count());
  if (seconds < 120) return std::to_string(seconds) + " s";
  if (seconds < 2 * 3600) return std::to_string(seconds / 60) + " min";
  return std::to_string(seconds / 3600) + " h";
}

// A not_read state replaces the state text with "reading..." while a read is under way, and with
// "" otherwise. The problem follows after "; " only when there is text before it.
std::string device_state_text(const DeviceReading& reading) {
  std::string text = network::state_text(reading);
  if (reading.state == network::DeviceState::not_read) text = reading.reading ? "reading..." : "";
  if (!reading.problem.empty()) text += (text.empty() ? "" : "; ") + reading.problem;
  return text;
}

// The row is sized to kDeviceColumns and filled by DeviceColumn index. The counts stay empty for a
// device that is not online, which device_order treats as missing.
std::vector<std::string> device_row(const DeviceReading& r, Clock::time_point now) {
  std::vector<std::string> row(kDeviceColumns);
  row[name] = r.entry.name;
  row[address] = r.entry.address;
  row[state] = device_state_text(r);
  row[type] = r.type;
  row[clock] = r.clock;
  // For example, clock "PTP" with master "x" gives "PTP, master x". An empty clock gives just
  // "master x".
  if (!r.master.empty()) row[clock] += (r.clock.empty() ? "" : ", ") + std::string("master ") + r.master;
  row[domain] = r.domain ? std::to_string(*r.domain) : "";
  if (answered(r)) {
    row[senders] = std::to_string(r.senders.size());
    row[receivers] = std::to_string(r.receivers.size());
  }
  row[last_answer] = age_text(r.last_answer, now);
  return row;
}

std::vector<std::size_t> device_order(const std::vector<DeviceReading>& readings, int column, bool descending,
                                      Clock::time_point now) {
  // Each row's key: a number where the column holds one, else the text; rows without a
  // value are kept apart so that they come last in both directions.
  struct Key {
    // Set for columns whose value may be absent. Such rows sort after all others in either
    // direction.
    bool missing = false;
    double number = 0;
    std::uint32_t address = 0;
    std::string text;
  };
  std::vector<Key> keys(readings.size());
  for (std::size_t i = 0; i < readings.size(); ++i) {
    const DeviceReading& r = readings[i];
    Key& k = keys[i];
    switch (column) {
      case address:
        // A parsed address keeps an empty text. One that does not parse keeps 0 as its address and
        // sorts on its text, so in ascending order it comes before every nonzero parsed address.
        if (auto a = ipv4::parse_ipv4(r.entry.address)) k.address = *a;
        else k.text = r.entry.address, k.missing = r.entry.address.empty();
        break;
      case domain:
        k.missing = !r.domain;
        k.number = r.domain ? static_cast<double>(*r.domain) : 0;
        break;
      case senders:
      case receivers:
        // Counts of a device that is not answering are missing, matching the empty cells
        // device_row leaves.
        k.missing = !answered(r);
        k.number = static_cast<double>(column == senders ? r.senders.size() : r.receivers.size());
        break;
      case last_answer:
        k.missing = !r.last_answer;
        // The age in seconds, so in ascending order the most recent answer comes first.
        if (r.last_answer) k.number = std::chrono::duration<double>(now - *r.last_answer).count();
        break;
      default:
        // Sorts on the row's own text, in lower case. The clamp keeps at() in range for any column
        // number, so -1 sorts on the name. A full row is built for each reading here.
        k.text = lower(device_row(r, now).at(std::clamp(column, 0, kDeviceColumns - 1)));
        k.missing = k.text.empty();
    }
  }
  std::vector<std::size_t> order(readings.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // stable_sort keeps list order among equal keys.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const Key& x = keys[a];
    const Key& y = keys[b];
    // Checked before the direction is applied, so rows without a value stay last in both
    // directions.
    if (x.missing != y.missing) return y.missing;
    // Two missing rows compare equal and keep list order.
    if (x.missing) return false;
    auto less = [&](const Key& p, const Key& q) {
      // Only the field set for the column differs between rows; the other two stay at their
      // defaults and tie.
      if (p.number != q.number) return p.number < q.number;
      if (p.address != q.address) return p.address < q.address;
      return p.text < q.text;
    };
    // Swapping the arguments, instead of negating the result, keeps equal keys returning false,
    // which stable_sort needs.
    return descending ? less(y, x) : less(x, y);
  });
  return order;
}

std::vector<std::string> route_row(const Route& route, const std::vector<DeviceReading>& readings) {
  std::vector<std::string> row(kRouteColumns);
  // A receiving device index outside the readings leaves the name empty.
  if (route.receiving_device < readings.size()) row[receiving_device] = readings[route.receiving_device].entry.name;
  row[receiver] = route.receiver_label;
  row[ports] = route.ports;
  row[source] = route.source;
  row[route_state] = network::route_state_text(route.state);
  if (!route.problem.empty()) row[route_state] += "; " + route.problem;
  return row;
}

bool route_shown(const Route& route, const std::vector<std::string>& row, const std::string& filter,
                 bool broken_only) {
  // The broken test comes first, so a filter never brings back a route that is not broken.
  if (broken_only && !network::is_broken(route.state)) return false;
  if (filter.empty()) return true;
  const std::string wanted = lower(filter);
  // A case-blind substring test over every text of the row. For example, "DESK" matches "Desk 2".
  return std::any_of(row.begin(), row.end(),
                     [&](const std::string& text) { return lower(text).find(wanted) != std::string::npos; });
}

std::string stream_label(const network::Json& record) {
  if (record.is_object()) {
    auto it = record.find("username");
    // A missing, non-string or non-object value gives "", which callers read as no label.
    if (it != record.end() && it->is_string()) return it->get<std::string>();
  }
  return "";
}

namespace {
int channel_count(const network::Json& record) {
  if (record.is_object()) {
    auto it = record.find("ports");
    // The channel count is the length of the record's "ports" array, and 0 when there is none.
    if (it != record.end() && it->is_array()) return static_cast<int>(it->size());
  }
  return 0;
}
}  // namespace

GridModel build_grid(const std::vector<DeviceReading>& readings, const std::vector<Route>& routes) {
  GridModel model;
  // The sources of routes that no sender column stands for, by device (or by kind and
  // source text outside the listed devices), in the order the routes name them.
  auto has_sender = [&](std::size_t d, const std::string& uuid) {
    if (!answered(readings[d])) return false;
    return std::any_of(readings[d].senders.begin(), readings[d].senders.end(),
                       [&](const network::StreamRecord& s) { return s.uuid == uuid; });
  };
  std::map<std::size_t, std::vector<GridColumn>> extra;  // device -> its extra columns
  std::vector<GridColumn> outside[2];                   // announced, unlisted
  // Columns are deduplicated on UUID and kind, so every route from one source shares one column.
  auto add_extra = [](std::vector<GridColumn>& list, GridColumn column) {
    for (const GridColumn& c : list) {
      if (c.sender_uuid == column.sender_uuid && c.kind == column.kind) return;
    }
    list.push_back(std::move(column));
  };
  for (const Route& route : routes) {
    // A route in state none is left out of the extra columns here and out of the cells below.
    if (route.state == network::RouteState::none) continue;  // takes no source
    // A sending device index outside the readings is handled like a route with no device and goes
    // to the outside groups.
    if (route.sending_device && *route.sending_device < readings.size()) {
      const std::size_t d = *route.sending_device;
      // This route's source is already covered by a sender column built in the second pass.
      if (has_sender(d, route.sender_uuid)) continue;
      // The device answers but no longer lists this sender.
      GridColumn c{d, route.sender_uuid, "", 0, ColumnKind::sender_gone};
      // For a silent device, the label and channel count come from the sender record it last
      // reported, when the UUID is there.
      if (!answered(readings[d])) {
        c.kind = ColumnKind::not_answering;
        for (const auto& s : readings[d].senders) {
          if (s.uuid == route.sender_uuid) {
            c.label = stream_label(s.record);
            c.channels = channel_count(s.record);
          }
        }
      }
      // For example, UUID "1f2e3d4c-aa..." gives "sender 1f2e3d4c". A shorter UUID is kept whole.
      if (c.label.empty()) c.label = "sender " + route.sender_uuid.substr(0, 8);
      add_extra(extra[d], std::move(c));
      continue;
    }
    const bool announced = route.state == network::RouteState::ok;
    std::string source = route.source;
    const std::string mark = " (announced)";
    if (announced && source.size() > mark.size() && source.compare(source.size() - mark.size(), mark.size(), mark) == 0) {
      source.resize(source.size() - mark.size());
    }
    add_extra(outside[announced ? 0 : 1],
              {kNoDevice, route.source, source, 0, announced ? ColumnKind::announced : ColumnKind::unlisted});
  }

  // Maps (device, sender UUID) to a column index. It stops duplicates and places routes on
  // columns.
  std::map<std::pair<std::size_t, std::string>, std::size_t> column_of;
  std::map<std::string, std::size_t> outside_column_of;  // by the route's source text
  for (std::size_t d = 0; d < readings.size(); ++d) {
    const DeviceReading& r = readings[d];
    // Only answering devices get rows. A silent device can still get a group when routes need
    // extra columns for it.
    if (answered(r)) model.rows.push_back(d);
    const auto more = extra.find(d);
    // Skips a device that has no columns: it is silent or lists no senders, and no route needs an
    // extra column for it.
    if ((!answered(r) || r.senders.empty()) && more == extra.end()) continue;
    // The group starts at the current column count and its count grows as columns are added, so
    // groups cover consecutive column ranges.
    GridGroup group{d, r.entry.name, model.columns.size(), 0};
    if (answered(r)) {
      std::vector<const network::StreamRecord*> senders;
      for (const auto& s : r.senders) senders.push_back(&s);
      // Sorting pointers by label leaves the readings untouched. Equal labels keep the device's
      // order.
      std::stable_sort(senders.begin(), senders.end(), [](const auto* a, const auto* b) {
        return stream_label(a->record) < stream_label(b->record);
      });
      for (const auto* s : senders) {
        // A UUID listed twice on one device gets one column.
        if (!column_of.emplace(std::make_pair(d, s->uuid), model.columns.size()).second) continue;
        model.columns.push_back({d, s->uuid, stream_label(s->record), channel_count(s->record)});
        ++group.count;
      }
    }
    if (more != extra.end()) {
      for (GridColumn& c : more->second) {
        if (!column_of.emplace(std::make_pair(d, c.sender_uuid), model.columns.size()).second) continue;
        model.columns.push_back(std::move(c));
        ++group.count;
      }
    }
    model.groups.push_back(group);
  }
  // Index 0 (announced) is laid out before index 1 (unlisted), so the announced group comes first.
  for (int k = 0; k < 2; ++k) {
    if (outside[k].empty()) continue;
    GridGroup group{kNoDevice, k == 0 ? kAnnouncedGroup : kUnlistedGroup, model.columns.size(), 0};
    for (GridColumn& c : outside[k]) {
      // emplace keeps the first column found for a source text.
      outside_column_of.emplace(c.sender_uuid, model.columns.size());
      model.columns.push_back(std::move(c));
      ++group.count;
    }
    model.groups.push_back(group);
  }

  std::map<std::size_t, std::size_t> row_of;
  for (std::size_t i = 0; i < model.rows.size(); ++i) row_of[model.rows[i]] = i;
  for (std::size_t i = 0; i < routes.size(); ++i) {
    const Route& route = routes[i];
    if (route.state == network::RouteState::none) continue;
    auto row = row_of.find(route.receiving_device);
    // Routes into a device that has no row, because it is not answering, get no cell.
    if (row == row_of.end()) continue;
    std::optional<std::size_t> column;
    if (route.sending_device) {
      if (auto c = column_of.find({*route.sending_device, route.sender_uuid}); c != column_of.end()) column = c->second;
    } else if (auto c = outside_column_of.find(route.source); c != outside_column_of.end()) {
      column = c->second;
    }
    // A route whose source has no column gets no cell.
    if (!column) continue;
    // operator[] creates the cell on its first route. The cell counts as broken once any of its
    // routes is.
    GridCell& cell = model.cells[{row->second, *column}];
    cell.routes.push_back(i);
    cell.broken = cell.broken || network::is_broken(route.state);
  }
  return model;
}

// A linear scan over the groups' ranges. A column that no group covers gives 0.
std::size_t group_of(const GridModel& model, std::size_t column) {
  for (std::size_t g = 0; g < model.groups.size(); ++g) {
    if (column >= model.groups[g].first && column < model.groups[g].first + model.groups[g].count) return g;
  }
  return 0;
}

std::string column_title(const GridModel& model, std::size_t column, const std::vector<DeviceReading>& readings) {
  // Column titles are looked up by index in model.columns, and an index past the end gives "".
  if (column >= model.columns.size()) return "";
  const GridColumn& c = model.columns[column];
  switch (c.kind) {
    case ColumnKind::sender:
      return readings.at(c.device).entry.name + ": " + c.label;
    case ColumnKind::sender_gone:
      // This uses the full UUID, not the shortened label made in build_grid.
      return readings.at(c.device).entry.name + ": sender " + c.sender_uuid + " (sender gone)";
    case ColumnKind::not_answering:
      return readings.at(c.device).entry.name + ": " + c.label + " (device not answering)";
    case ColumnKind::announced:
      return "announced stream " + c.label;
    case ColumnKind::unlisted:
      return "unlisted source " + c.label;
  }
  return "";
}

std::string group_title(const GridModel& model, std::size_t group, const std::vector<DeviceReading>& readings) {
  if (group >= model.groups.size()) return "";
  const GridGroup& g = model.groups[group];
  if (g.device == kNoDevice) {
    return g.name == kAnnouncedGroup ? "announced streams" : "unlisted sources: no listed device sends them";
  }
  // at() throws when the group's device index is outside the readings.
  return g.name + (answered(readings.at(g.device)) ? "" : " (not answering)");
}

std::optional<std::pair<std::size_t, std::size_t>> cell_at(const GridModel& model, const GridGeometry& g, double x,
                                                           double y) {
  // Rejects negative points, and sizes that would divide by zero. Casting a negative double to
  // size_t would be undefined.
  if (x < 0 || y < 0 || g.cell_width <= 0 || g.cell_height <= 0) return std::nullopt;
  // Truncates. For example, x = 60 with a width of 26 gives column 2.
  const auto column = static_cast<std::size_t>(x / g.cell_width);
  const auto row = static_cast<std::size_t>(y / g.cell_height);
  if (column >= model.columns.size() || row >= model.rows.size()) return std::nullopt;
  // The pair is (row, column), the same order as the cells' keys.
  return std::make_pair(row, column);
}

std::optional<std::size_t> column_at(const GridModel& model, const GridGeometry& g, double x) {
  // The same guards and truncation as cell_at, for the x axis only.
  if (x < 0 || g.cell_width <= 0) return std::nullopt;
  const auto column = static_cast<std::size_t>(x / g.cell_width);
  if (column >= model.columns.size()) return std::nullopt;
  return column;
}

std::string cell_text(const GridModel& model, std::size_t row, std::size_t column,
                      const std::vector<DeviceReading>& readings, const std::vector<Route>& routes) {
  if (row >= model.rows.size() || column >= model.columns.size()) return "";
  const GridColumn& c = model.columns[column];
  const std::string receiving = readings.at(model.rows[row]).entry.name;
  const std::string sender = column_title(model, column, readings);
  auto cell = model.cells.find({row, column});
  if (cell == model.cells.end()) {
    // Only a real sender column gets the click hint. Extra columns stand for sources that cannot
    // be picked.
    if (c.kind != ColumnKind::sender) return receiving + " has no receiver of " + sender;
    // On the device's own row, its own sender gets no hint.
    if (model.rows[row] == c.device) return receiving + " has no receiver of its own sender " + c.label;
    return receiving + " has no receiver of " + sender + "; click to make a route";
  }
  std::string text = receiving + " takes " + sender + " in ";
  bool first = true;
  for (std::size_t index : cell->second.routes) {
    const Route& route = routes.at(index);
    // Lists every route of the cell as "label" (state), joined by ", ".
    text += (first ? "" : ", ") + ("\"" + route.receiver_label + "\" (" + network::route_state_text(route.state) + ")");
    first = false;
  }
  return text;
}

RouteField route_refusal_field(const std::string& refusal) {
  // rfind at position 0 tests for a prefix. The test is case-sensitive, so the lower- and
  // upper-case spellings are listed separately.
  auto starts = [&](const char* prefix) { return refusal.rfind(prefix, 0) == 0; };
  if (starts("the receiver's label")) return RouteField::label;
  if (starts("the receiver's channel width") || starts("The channel width")) return RouteField::width;
  if (starts("the receiver's port") || starts("The starting port")) return RouteField::start_port;
  // Any "No ..." refusal that mentions free output ports is put on the starting port.
  if (starts("No ") && refusal.find(" free output ports") != std::string::npos) return RouteField::start_port;
  if (starts("the receiver's link offset")) return RouteField::link_offset;
  if (starts("Not a NIC pair")) return RouteField::nics;
  return RouteField::none;
}

const char* route_field_caption(RouteField field) {
  switch (field) {
    case RouteField::label: return "Label";
    case RouteField::width: return "Channel Width";
    case RouteField::start_port: return "Starting port";
    case RouteField::link_offset: return "Link Offset";
    case RouteField::nics: return "NICs (pri/sec)";
    case RouteField::none: break;
  }
  return "";
}

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx). A text of at most max_chars
// characters comes back unchanged.
std::string shortened(const std::string& text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Reached at the start of character max_chars + 1. For example, "abcdef" with 4 cuts at 'd'
    // and gives "abc…", four characters with the ellipsis. With 1 the result is "…" alone.
    if (chars == max_chars) {
      if (max_chars == 0) return "";
      // Cut before the last character kept, to make room for the ellipsis.
      std::size_t cut = i;
      do --cut;
      while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80);
      return text.substr(0, cut) + "\u2026";
    }
    ++chars;
  }
  return text;
}

std::vector<std::string> found_row(const network::FoundDevice& found) {
  // The order matches kFoundHeadings.
  return {found.address, found.model, found.type, found.host_name, found.listed ? "listed" : ""};
}

}  // namespace network_view
