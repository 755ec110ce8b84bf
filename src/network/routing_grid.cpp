// The routing grid of the Network window: senders as columns under their device's name,
// receiving devices as rows, a filled cell where a receiver takes a sender. An empty cell
// opens "Route...", a filled one lists its receivers with "Remove" and "Show".
#include <algorithm>
#include <stop_token>

#include "api/orvo_module.h"
#include "api/settings_text.h"
#include "api/stream_changes.h"
#include "api/stream_creation.h"
#include "api/stream_layout.h"
#include "api/value_text.h"
#include "app/background_runner.h"
#include "app/tk/interp.h"
#include "app/tk/ui_thread.h"
#include "base/diag_log.h"
#include "network/network_window.h"

namespace {

// Fill colours for a working cell and for a broken cell or heading, the shade of a device's own
// senders in its row, cell and group lines, and the outline of both keyboard cursors.
constexpr const char* kOkColour = "#3f9b5a";
constexpr const char* kBrokenColour = "#d9822b";
constexpr const char* kOwnColour = "#3a4046";
constexpr const char* kLineColour = "#4e545b";
constexpr const char* kGroupLineColour = "#939fad";
constexpr const char* kCursorColour = "#ffffff";

// Route dialog widgets.
std::string route_field(const NetworkWindow::View& n, const char* name) { return n.route_dialog + "." + name; }

}  // namespace

// Builds four canvases in a two-by-two layout: corner, column headings, row headings and body,
// with scroll bars and an info line under them. draw_grid fills them. Pointer and key bindings
// lead to grid_pointer, grid_key, heading_key, choose_grid_column and the heading tip.
void NetworkWindow::build_grid() {
  View& n = view_;
  const Theme& t = host_.theme();
  const network_view::GridGeometry& g = n.geometry;
  // The heading band is the device-name band stacked over the sender-label band; the corner and
  // the column headings share this height.
  const std::string heading_height = std::to_string(g.group_heading_height + g.label_heading_height);
  tcl().call({"frame", n.grid_frame, "-background", t.label_bg});
  // An increment of one pixel makes "scroll 3 units" in the wheel bindings below move three
  // pixels.
  auto canvas = [&](const std::string& path, const std::string& width, const std::string& height) {
    tcl().call({"canvas", path, "-background", t.label_bg, "-borderwidth", "0", "-highlightthickness", "0", "-width",
                width, "-height", height, "-xscrollincrement", "1", "-yscrollincrement", "1"});
  };
  canvas(n.grid_corner, std::to_string(g.row_heading_width), heading_height);
  canvas(n.grid_columns, "400", heading_height);
  canvas(n.grid_rows, std::to_string(g.row_heading_width), "200");
  canvas(n.grid_body, "400", "200");
  tcl().call({n.grid_body, "configure", "-background", t.entry_bg, "-takefocus", "1"});
  // One scroll bar each way moves the body with its headings; the headings stay in view.
  if (tcl().call({"info", "commands", "::orvo_network_grid_xview"}).empty()) {
    // Passes the scroll bar's words, such as "moveto 0.25" or "scroll 1 units", to the body and to
    // the column headings alike.
    tcl().def("::orvo_network_grid_xview", [this](const tk::Words& args) {
      tk::Words body{view_.grid_body, "xview"}, columns{view_.grid_columns, "xview"};
      body.insert(body.end(), args.begin(), args.end());
      columns.insert(columns.end(), args.begin(), args.end());
      tcl().call(body);
      tcl().call(columns);
      return std::string();
    }, "grid scroll");
    tcl().def("::orvo_network_grid_yview", [this](const tk::Words& args) {
      tk::Words body{view_.grid_body, "yview"}, rows{view_.grid_rows, "yview"};
      body.insert(body.end(), args.begin(), args.end());
      rows.insert(rows.end(), args.begin(), args.end());
      tcl().call(body);
      tcl().call(rows);
      return std::string();
    }, "grid scroll");
  }
  tcl().call({"scrollbar", n.grid_xscroll, "-orient", "horizontal", "-command", "::orvo_network_grid_xview"});
  tcl().call({"scrollbar", n.grid_yscroll, "-orient", "vertical", "-command", "::orvo_network_grid_yview"});
  // Only the body reports its view to the scroll bars; the heading canvases follow it through the
  // two commands above.
  tcl().call({n.grid_body, "configure", "-xscrollcommand", n.grid_xscroll + " set", "-yscrollcommand",
              n.grid_yscroll + " set"});
  tcl().call({"label", n.grid_frame + ".info", "-text", "", "-anchor", "w", "-justify", "left", "-background",
              t.label_bg, "-foreground", t.label_fg});
  tcl().call({"grid", n.grid_corner, "-row", "0", "-column", "0", "-sticky", "nsew"});
  tcl().call({"grid", n.grid_columns, "-row", "0", "-column", "1", "-sticky", "nsew"});
  tcl().call({"grid", n.grid_rows, "-row", "1", "-column", "0", "-sticky", "nsew"});
  tcl().call({"grid", n.grid_body, "-row", "1", "-column", "1", "-sticky", "nsew"});
  tcl().call({"grid", n.grid_yscroll, "-row", "1", "-column", "2", "-sticky", "ns"});
  tcl().call({"grid", n.grid_xscroll, "-row", "2", "-column", "1", "-sticky", "ew"});
  tcl().call({"grid", n.grid_frame + ".info", "-row", "3", "-column", "0", "-columnspan", "3", "-sticky", "ew",
              "-padx", "4", "-pady", "2"});
  tcl().call({"grid", "columnconfigure", n.grid_frame, "1", "-weight", "1"});
  tcl().call({"grid", "rowconfigure", n.grid_frame, "1", "-weight", "1"});
  // The caption is anchored at its lower left, 6 px above the bottom of the heading band.
  tcl().call({n.grid_corner, "create", "text", "6", std::to_string(g.group_heading_height + g.label_heading_height - 6),
              "-anchor", "sw", "-text", "Receivers \\ Senders", "-fill", t.label_fg});

  // Pointer and keyboard.
  auto pointer = [this](bool click) {
    // %x and %y are window coordinates; canvasx and canvasy add the scrolled offset, which gives
    // the coordinates the cells are drawn at.
    return tcl().callback(tk::Handler([this, click](const tk::Words& args) {
                            const double x = std::stod(tcl().call({view_.grid_body, "canvasx", args.at(0)}));
                            const double y = std::stod(tcl().call({view_.grid_body, "canvasy", args.at(1)}));
                            grid_pointer(x, y, click);
                            return std::string();
                          }),
                          click ? "grid click" : "grid pointer") +
           " %x %y";
  };
  tcl().call({"bind", n.grid_body, "<Motion>", pointer(false)});
  tcl().call({"bind", n.grid_body, "<Button-1>", pointer(true)});
  tcl().call({"bind", n.grid_body, "<Leave>",
              tcl().callback([this] { tcl().call({view_.grid_frame + ".info", "configure", "-text", ""}); },
                             "grid leave")});
  // One handler serves every key; the key name appended to the script arrives as its first
  // argument.
  const std::string key = tcl().callback(tk::Handler([this](const tk::Words& args) {
                                           grid_key(args.at(0));
                                           return std::string();
                                         }),
                                         "grid key");
  for (const char* k : {"Left", "Right", "Up", "Down", "Return", "space"}) {
    tcl().call({"bind", n.grid_body, std::string("<") + k + ">", key + " " + k});
  }
  // Buttons 4 and 5 are the X11 wheel: the plain wheel scrolls rows and Shift with the wheel
  // scrolls columns. On the column headings the plain wheel scrolls sideways.
  for (const auto& c : {n.grid_body, n.grid_rows}) {
    tcl().call({"bind", c, "<Button-4>", "::orvo_network_grid_yview scroll -3 units"});
    tcl().call({"bind", c, "<Button-5>", "::orvo_network_grid_yview scroll 3 units"});
    tcl().call({"bind", c, "<Shift-Button-4>", "::orvo_network_grid_xview scroll -3 units"});
    tcl().call({"bind", c, "<Shift-Button-5>", "::orvo_network_grid_xview scroll 3 units"});
  }
  tcl().call({"bind", n.grid_columns, "<Button-4>", "::orvo_network_grid_xview scroll -3 units"});
  tcl().call({"bind", n.grid_columns, "<Button-5>", "::orvo_network_grid_xview scroll 3 units"});
  // A click on a sender's heading chooses that sender.
  tcl().call({"bind", n.grid_columns, "<Button-1>",
              tcl().callback(tk::Handler([this](const tk::Words& args) {
                               View& w = view_;
                               // Only x is read, so a click in either heading band chooses the
                               // column under it.
                               const double x = std::stod(tcl().call({w.grid_columns, "canvasx", args.at(0)}));
                               if (auto column = network_view::column_at(w.grid, w.geometry, x)) {
                                 choose_grid_column(*column);
                               }
                               return std::string();
                             }),
                             "grid sender chosen") +
                  " %x"});
  // A heading cut short is read whole in a tip: under the pointer, and for the heading
  // that has the keyboard (Tab to the headings, Left and Right to move, Return to choose).
  tcl().call({"bind", n.grid_columns, "<Motion>",
              tcl().callback(tk::Handler([this](const tk::Words& args) {
                               View& w = view_;
                               // %X and %Y are screen coordinates for the tip. A y inside the
                               // device-name band shows the group's title instead of the sender's.
                               const double x = std::stod(tcl().call({w.grid_columns, "canvasx", args.at(0)}));
                               const double y = std::stod(tcl().call({w.grid_columns, "canvasy", args.at(1)}));
                               auto column = network_view::column_at(w.grid, w.geometry, x);
                               if (!column || y < 0) {
                                 hide_heading_tip();
                               } else {
                                 show_heading_tip(*column, y < w.geometry.group_heading_height,
                                                  std::make_pair(std::stoi(args.at(2)), std::stoi(args.at(3))));
                               }
                               return std::string();
                             }),
                             "grid heading pointer") +
                  " %x %y %X %Y"});
  tcl().call({"bind", n.grid_columns, "<Leave>", tcl().callback([this] {
                // On leaving, the tip goes back under the heading that has the keyboard, if there
                // is one, instead of vanishing.
                if (view_.heading_cursor) {
                  show_heading_tip(*view_.heading_cursor, false, std::nullopt);
                } else {
                  hide_heading_tip();
                }
              }, "grid heading leave")});
  tcl().call({n.grid_columns, "configure", "-takefocus", "1"});
  const std::string heading_key_command = tcl().callback(tk::Handler([this](const tk::Words& args) {
                                                            heading_key(args.at(0));
                                                            return std::string();
                                                          }),
                                                          "grid heading key");
  // FocusIn and FocusOut are passed as keys too, so heading_key starts and ends the heading
  // cursor.
  for (const char* k : {"FocusIn", "FocusOut", "Left", "Right", "Home", "End", "Return", "space"}) {
    tcl().call({"bind", n.grid_columns, std::string("<") + k + ">", heading_key_command + " " + k});
  }
}

// Stores the chosen sender by device address and sender uuid rather than by index, and draw_grid
// compares those to mark its heading. A column with no device gets an empty address. The status
// line then shows monitor_target's text for the grid.
void NetworkWindow::choose_grid_column(std::size_t column) {
  View& n = view_;
  const auto& m = n.grid;
  if (column >= m.columns.size()) return;
  const auto& c = m.columns[column];
  n.selected_sender = View::GridChoice{c.device == network_view::kNoDevice ? "" : n.readings.at(c.device).entry.address,
                                       c.sender_uuid, c.kind, network_view::column_title(m, column, n.readings)};
  draw_grid();
  show_status(n.grid_frame, monitor_target(n.grid_frame).text);
}

// Builds the tip window once and then reuses it; hide_heading_tip only withdraws it. Given a
// screen point, the tip sits 12 px right of it and 16 px below it; otherwise it goes under the
// column's heading.
void NetworkWindow::show_heading_tip(std::size_t column, bool group, std::optional<std::pair<int, int>> at) {
  View& n = view_;
  const auto& m = n.grid;
  // Nothing happens once the Network window is gone, so a late event does not create a tip.
  if (column >= m.columns.size() || tcl().call({"winfo", "exists", n.window}) != "1") return;
  const std::string text = group ? network_view::group_title(m, network_view::group_of(m, column), n.readings)
                                 : network_view::column_title(m, column, n.readings);
  const std::string& tip = n.heading_tip;
  if (tcl().call({"winfo", "exists", tip}) != "1") {
    const Theme& t = host_.theme();
    tcl().call({"toplevel", tip, "-background", t.terminal_fg, "-borderwidth", "1"});
    // overrideredirect removes the window manager's frame and title bar.
    tcl().call({"wm", "overrideredirect", tip, "1"});
    tcl().call({"label", tip + ".text", "-background", t.terminal_bg, "-foreground", t.terminal_fg, "-justify", "left",
                "-padx", "4", "-pady", "2"});
    tcl().call({"pack", tip + ".text", "-padx", "1", "-pady", "1"});
  }
  tcl().call({tip + ".text", "configure", "-text", text});
  int x = 0, y = 0;
  if (at) {
    x = at->first + 12;
    y = at->second + 16;
  } else {
    // Under the heading, at its column's place in view.
    const double left = std::stod(tcl().call({n.grid_columns, "canvasx", "0"}));
    // For example, with 20 px cells, column 5 and the view scrolled 30 px, the tip's left edge is
    // the canvas's screen x plus 100 − 30 = 70.
    x = std::stoi(tcl().call({"winfo", "rootx", n.grid_columns})) +
        static_cast<int>(static_cast<double>(column) * n.geometry.cell_width - left);
    y = std::stoi(tcl().call({"winfo", "rooty", n.grid_columns})) + n.geometry.group_heading_height +
        n.geometry.label_heading_height + 2;
  }
  tcl().call({"wm", "geometry", tip, "+" + std::to_string(std::max(0, x)) + "+" + std::to_string(std::max(0, y))});
  tcl().call({"wm", "deiconify", tip});
  tcl().call({"raise", tip});
}

void NetworkWindow::hide_heading_tip() {
  if (tcl().call({"winfo", "exists", view_.heading_tip}) == "1") tcl().call({"wm", "withdraw", view_.heading_tip});
}

// Moves a keyboard cursor over the column headings. FocusOut clears it. Any other key starts from
// the current cursor, or on the first FocusIn from the chosen sender's column, or from column 0.
void NetworkWindow::heading_key(const std::string& key) {
  View& n = view_;
  const auto& m = n.grid;
  if (key == "FocusOut") {
    n.heading_cursor.reset();
    hide_heading_tip();
    draw_grid();
    return;
  }
  if (m.columns.empty()) return;
  std::size_t column = n.heading_cursor.value_or(0);
  // With no matching column, the cursor starts at 0.
  if (key == "FocusIn" && !n.heading_cursor && n.selected_sender) {
    // The keyboard starts at the chosen column.
    for (std::size_t i = 0; i < m.columns.size(); ++i) {
      const auto& c = m.columns[i];
      const std::string address = c.device == network_view::kNoDevice ? "" : n.readings.at(c.device).entry.address;
      if (address == n.selected_sender->address && c.sender_uuid == n.selected_sender->key) column = i;
    }
  }
  if (key == "Left" && column > 0) --column;
  if (key == "Right" && column + 1 < m.columns.size()) ++column;
  if (key == "Home") column = 0;
  if (key == "End") column = m.columns.size() - 1;
  // Keeps a cursor set before the grid shrank inside it; the empty grid returned above, so size()
  // − 1 cannot wrap.
  column = std::min(column, m.columns.size() - 1);
  n.heading_cursor = column;
  // Return and space choose the column, which also redraws; the other keys only redraw to move the
  // outline.
  if (key == "Return" || key == "space") {
    choose_grid_column(column);
  } else {
    draw_grid();
  }
  // The column in view, then its tip under it.
  const double width = static_cast<double>(m.columns.size()) * n.geometry.cell_width;
  const double shown = std::stod(tcl().call({"winfo", "width", n.grid_body}));
  const double left = std::stod(tcl().call({n.grid_body, "canvasx", "0"}));
  const double x = static_cast<double>(column) * n.geometry.cell_width;
  // For example, 50 columns of 20 px (1000 px) with 300 px shown from 0: moving to column 16 (x
  // 320) scrolls to 320 + 20 − 300 = 40, which is moveto 0.04. The shared command moves the
  // headings too.
  if (width > 0 && (x < left || x + n.geometry.cell_width > left + shown)) {
    const double to = x < left ? x : x + n.geometry.cell_width - shown;
    tcl().call({"::orvo_network_grid_xview", "moveto", std::to_string(std::max(0.0, to) / width)});
  }
  show_heading_tip(column, false, std::nullopt);
}

// Builds the grid model again from readings and routes and redraws all three canvases from
// nothing, so each call shows the current state. Both cursors are dropped here once they fall
// outside the new grid.
void NetworkWindow::draw_grid() {
  View& n = view_;
  // Nothing happens until build_grid has made the canvases, or after they are gone.
  if (tcl().call({"winfo", "exists", n.grid_body}) != "1") return;
  const Theme& t = host_.theme();
  n.grid = network_view::build_grid(n.readings, n.routes);
  const network_view::GridModel& m = n.grid;
  auto address_of = [&](const network_view::GridColumn& c) {
    return c.device == network_view::kNoDevice ? std::string() : n.readings.at(c.device).entry.address;
  };
  const network_view::GridGeometry& g = n.geometry;
  const int width = static_cast<int>(m.columns.size()) * g.cell_width;
  const int height = static_cast<int>(m.rows.size()) * g.cell_height;
  const int heading = g.group_heading_height + g.label_heading_height;
  auto num = [](long v) { return std::to_string(v); };

  // Every item on the three canvases is deleted; the corner canvas keeps its caption.
  for (const auto& c : {n.grid_columns, n.grid_rows, n.grid_body}) tcl().call({c, "delete", "all"});
  // A chosen sender that is gone is no longer chosen; the cursor stays inside the grid.
  if (n.grid_cursor && (n.grid_cursor->first >= m.rows.size() || n.grid_cursor->second >= m.columns.size())) {
    n.grid_cursor.reset();
  }
  if (n.heading_cursor && *n.heading_cursor >= m.columns.size()) n.heading_cursor.reset();

  // Column headings: the device's name over its senders, each sender's label upright; a
  // column that is no listed sender is marked, in its colour and its words.
  bool shade = false;
  // Neighbouring groups alternate in shade. A group with no device that is not the announced
  // group, or a device that is not online, takes the broken colour instead.
  for (const auto& group : m.groups) {
    const long x0 = static_cast<long>(group.first) * g.cell_width;
    const long x1 = x0 + static_cast<long>(group.count) * g.cell_width;
    const bool outside = group.device == network_view::kNoDevice && group.name != network_view::kAnnouncedGroup;
    const bool silent = group.device != network_view::kNoDevice &&
                        n.readings.at(group.device).state != network::DeviceState::online;
    tcl().call({n.grid_columns, "create", "rectangle", num(x0), "0", num(x1 - 1), num(g.group_heading_height - 1),
                "-fill", outside || silent ? kBrokenColour : (shade ? t.button_bg : t.disabled_bg), "-outline", ""});
    // About 7 px per character: a 60 px group fits (60 − 6) / 7 = 7 characters, and never fewer
    // than one.
    const std::size_t chars = static_cast<std::size_t>(std::max<long>(1, (x1 - x0 - 6) / 7));
    tcl().call({n.grid_columns, "create", "text", num(x0 + 3), num(g.group_heading_height / 2), "-anchor", "w",
                "-text", network_view::shortened(group.name, chars), "-fill", t.label_fg});
    tcl().call({n.grid_columns, "create", "line", num(x0), "0", num(x0), num(heading), "-fill", kGroupLineColour});
    shade = !shade;
  }
  // Labels stand upright, so their length is bounded by the label band's height, not by the cell
  // width.
  const std::size_t label_chars = static_cast<std::size_t>(std::max(1, (g.label_heading_height - 8) / 7));
  for (std::size_t i = 0; i < m.columns.size(); ++i) {
    const auto& c = m.columns[i];
    const long x = static_cast<long>(i) * g.cell_width;
    // A heading is marked as chosen by the same address and uuid pair that choose_grid_column
    // stores.
    const bool chosen = n.selected_sender && address_of(c) == n.selected_sender->address &&
                        c.sender_uuid == n.selected_sender->key;
    const bool broken = c.kind == network_view::ColumnKind::sender_gone ||
                        c.kind == network_view::ColumnKind::not_answering || c.kind == network_view::ColumnKind::unlisted;
    if (chosen || broken) {
      tcl().call({n.grid_columns, "create", "rectangle", num(x), num(g.group_heading_height), num(x + g.cell_width - 1),
                  num(heading), "-fill", chosen ? t.list_selection : kBrokenColour, "-outline", "", "-tags",
                  broken ? "broken_heading" : "chosen_heading"});
    }
    std::string label = c.label;
    // A gone sender has no label to show, so the first 8 characters of its uuid stand in for one.
    if (c.kind == network_view::ColumnKind::sender_gone) label = "gone: " + c.sender_uuid.substr(0, 8);
    if (c.kind == network_view::ColumnKind::not_answering) label = "silent: " + c.label;
    // Turned 90° and anchored "w", the text reads upward from 4 px above the bottom of the heading
    // band, centred in its column.
    tcl().call({n.grid_columns, "create", "text", num(x + g.cell_width / 2), num(heading - 4), "-anchor", "w",
                "-angle", "90", "-text", network_view::shortened(label, label_chars), "-fill", t.label_fg});
  }
  if (n.heading_cursor) {
    const long x = static_cast<long>(*n.heading_cursor) * g.cell_width;
    tcl().call({n.grid_columns, "create", "rectangle", num(x + 1), num(g.group_heading_height + 1),
                num(x + g.cell_width - 1), num(heading - 1), "-outline", kCursorColour, "-width", "2", "-tags",
                "heading_cursor"});
  }
  // The scroll region is never less than 1 px wide, even for a grid with no columns.
  tcl().call({n.grid_columns, "configure", "-scrollregion",
              tcl().call({"list", "0", "0", num(std::max(width, 1)), num(heading)})});

  // Row headings.
  const std::size_t name_chars = static_cast<std::size_t>(std::max(1, (g.row_heading_width - 10) / 7));
  for (std::size_t r = 0; r < m.rows.size(); ++r) {
    const long y = static_cast<long>(r) * g.cell_height;
    if (r % 2 == 1) {
      tcl().call({n.grid_rows, "create", "rectangle", "0", num(y), num(g.row_heading_width), num(y + g.cell_height - 1),
                  "-fill", t.disabled_bg, "-outline", ""});
    }
    // Rows hold indices into readings, one receiving device per row.
    tcl().call({n.grid_rows, "create", "text", "6", num(y + g.cell_height / 2), "-anchor", "w", "-text",
                network_view::shortened(n.readings.at(m.rows[r]).entry.name, name_chars), "-fill", t.label_fg});
  }
  tcl().call({n.grid_rows, "configure", "-scrollregion",
              tcl().call({"list", "0", "0", num(g.row_heading_width), num(std::max(height, 1))})});

  // Body: a device's own senders are shaded in its row (no route can go there), lines
  // between cells, and the filled cells.
  for (std::size_t r = 0; r < m.rows.size(); ++r) {
    // Shades the group of senders that belongs to this row's own device.
    for (const auto& group : m.groups) {
      if (group.device != m.rows[r]) continue;
      const long y = static_cast<long>(r) * g.cell_height;
      const long x0 = static_cast<long>(group.first) * g.cell_width;
      tcl().call({n.grid_body, "create", "rectangle", num(x0), num(y),
                  num(x0 + static_cast<long>(group.count) * g.cell_width), num(y + g.cell_height), "-fill", kOwnColour,
                  "-outline", ""});
    }
  }
  std::size_t next_group = 0;
  // i runs to columns.size() inclusive so the right edge gets a line too. Groups are expected in
  // order of their first column; a line at a group's first column takes the group colour.
  for (std::size_t i = 0; i <= m.columns.size(); ++i) {
    const bool group_edge = next_group < m.groups.size() && m.groups[next_group].first == i;
    if (group_edge) ++next_group;
    const long x = static_cast<long>(i) * g.cell_width;
    tcl().call({n.grid_body, "create", "line", num(x), "0", num(x), num(height), "-fill",
                group_edge ? kGroupLineColour : kLineColour});
  }
  for (std::size_t r = 0; r <= m.rows.size(); ++r) {
    const long y = static_cast<long>(r) * g.cell_height;
    tcl().call({n.grid_body, "create", "line", "0", num(y), num(width), num(y), "-fill", kLineColour});
  }
  // Cells are keyed by (row, column) and only filled places have an entry. Each is inset 3 px and
  // tagged "broken" or "ok".
  for (const auto& [place, cell] : m.cells) {
    const long x = static_cast<long>(place.second) * g.cell_width;
    const long y = static_cast<long>(place.first) * g.cell_height;
    tcl().call({n.grid_body, "create", "rectangle", num(x + 3), num(y + 3), num(x + g.cell_width - 3),
                num(y + g.cell_height - 3), "-fill", cell.broken ? kBrokenColour : kOkColour, "-outline", "",
                "-tags", cell.broken ? "broken" : "ok"});
  }
  if (n.grid_cursor) {
    const long x = static_cast<long>(n.grid_cursor->second) * g.cell_width;
    const long y = static_cast<long>(n.grid_cursor->first) * g.cell_height;
    tcl().call({n.grid_body, "create", "rectangle", num(x + 1), num(y + 1), num(x + g.cell_width - 1),
                num(y + g.cell_height - 1), "-outline", kCursorColour, "-width", "2", "-tags", "cursor"});
  }
  tcl().call({n.grid_body, "configure", "-scrollregion",
              tcl().call({"list", "0", "0", num(std::max(width, 1)), num(std::max(height, 1))})});
  // The headings follow the body's scrolled place, also after the region changed.
  const std::string xview = tcl().call({n.grid_body, "xview"});
  const std::string yview = tcl().call({n.grid_body, "yview"});
  // The first number of xview and yview is the left or top fraction in view, so the headings move
  // to the same fraction as the body.
  tcl().call({n.grid_columns, "xview", "moveto", tcl().call({"lindex", xview, "0"})});
  tcl().call({n.grid_rows, "yview", "moveto", tcl().call({"lindex", yview, "0"})});
  n.grid_drawn = true;
}

// Pointer motion writes the cell's text in the info line. A click gives the body the keyboard,
// moves the cursor there, redraws and then chooses the cell. Outside any cell the info line is
// cleared.
void NetworkWindow::grid_pointer(double x, double y, bool click) {
  View& n = view_;
  auto cell = network_view::cell_at(n.grid, n.geometry, x, y);
  if (!cell) {
    tcl().call({n.grid_frame + ".info", "configure", "-text", ""});
    return;
  }
  if (click) {
    tcl().call({"focus", n.grid_body});
    n.grid_cursor = cell;
    draw_grid();
    choose_grid_cell(cell->first, cell->second);
    return;
  }
  tcl().call({n.grid_frame + ".info", "configure", "-text",
              network_view::cell_text(n.grid, cell->first, cell->second, n.readings, n.routes)});
}

void NetworkWindow::grid_key(const std::string& key) {
  View& n = view_;
  const auto& m = n.grid;
  // There is nothing to move over in an empty grid.
  if (m.rows.empty() || m.columns.empty()) return;
  // The first key only places the cursor at the top-left cell, even when that key is Return.
  if (!n.grid_cursor) {
    n.grid_cursor = std::make_pair(std::size_t{0}, std::size_t{0});
  } else if (key == "Return" || key == "space") {
    choose_grid_cell(n.grid_cursor->first, n.grid_cursor->second);
    return;
  } else {
    // The structured binding refers to grid_cursor's members, so these steps move the cursor in
    // place.
    auto& [row, column] = *n.grid_cursor;
    if (key == "Left" && column > 0) --column;
    if (key == "Right" && column + 1 < m.columns.size()) ++column;
    if (key == "Up" && row > 0) --row;
    if (key == "Down" && row + 1 < m.rows.size()) ++row;
  }
  const auto [row, column] = *n.grid_cursor;
  // Only the cursor item is replaced; a full draw_grid is not needed to move it.
  tcl().call({n.grid_body, "delete", "cursor"});
  const network_view::GridGeometry& g = n.geometry;
  const long x = static_cast<long>(column) * g.cell_width;
  const long y = static_cast<long>(row) * g.cell_height;
  tcl().call({n.grid_body, "create", "rectangle", std::to_string(x + 1), std::to_string(y + 1),
              std::to_string(x + g.cell_width - 1), std::to_string(y + g.cell_height - 1), "-outline", kCursorColour,
              "-width", "2", "-tags", "cursor"});
  // Keep the cursor in view.
  const double width = static_cast<double>(m.columns.size() * g.cell_width);
  const double height = static_cast<double>(m.rows.size() * g.cell_height);
  const double left = std::stod(tcl().call({n.grid_body, "canvasx", "0"}));
  const double top = std::stod(tcl().call({n.grid_body, "canvasy", "0"}));
  const double shown_w = std::stod(tcl().call({"winfo", "width", n.grid_body}));
  const double shown_h = std::stod(tcl().call({"winfo", "height", n.grid_body}));
  // moveto takes a fraction of the whole. For example, 10 rows of 24 px (240 px) with 100 px shown
  // from 0: row 5 (y 120) scrolls to 120 + 24 − 100 = 44, a fraction of about 0.183.
  if (x < left || x + g.cell_width > left + shown_w) {
    const double to = x < left ? x : x + g.cell_width - shown_w;
    tcl().call({"::orvo_network_grid_xview", "moveto", std::to_string(std::max(0.0, to) / width)});
  }
  if (y < top || y + g.cell_height > top + shown_h) {
    const double to = y < top ? y : y + g.cell_height - shown_h;
    tcl().call({"::orvo_network_grid_yview", "moveto", std::to_string(std::max(0.0, to) / height)});
  }
  tcl().call({n.grid_frame + ".info", "configure", "-text",
              network_view::cell_text(m, row, column, n.readings, n.routes)});
}

// Chooses the column in every case, then decides: a filled cell lists its receivers; a column that
// is not a listed sender, or the receiving device's own sender, is refused in the status line; any
// other cell opens the Route dialog.
void NetworkWindow::choose_grid_cell(std::size_t row, std::size_t column) {
  View& n = view_;
  const auto& m = n.grid;
  if (row >= m.rows.size() || column >= m.columns.size()) return;
  const network_view::GridColumn c = m.columns[column];  // the grid is drawn anew below
  choose_grid_column(column);
  if (m.cells.count({row, column})) {
    open_cell_receivers(row, column);
  } else if (c.kind != network_view::ColumnKind::sender) {
    show_status(n.grid_frame, "No route can be made from " + network_view::column_title(m, column, n.readings) +
                                  ": it is not a listed sender.");
  } else if (m.rows[row] == c.device) {
    show_status(n.grid_frame, "Cannot use a source from the same device!");
  } else {
    open_route_dialog(row, column);
  }
}

// Finds the sender's record by uuid and returns silently if it is no longer in the reading.
// Defaults come from route_defaults. The receiving reading and the sending one, cut down to this
// sender, are kept in route_readings for create_route.
void NetworkWindow::open_route_dialog(std::size_t row, std::size_t column) {
  View& n = view_;
  const Theme& t = host_.theme();
  const auto& m = n.grid;
  // The readings are copied, so the dialog keeps the data it opened with.
  const network::DeviceReading receiving = n.readings.at(m.rows[row]);
  const network::DeviceReading sending = n.readings.at(m.columns[column].device);
  const auto sender = std::find_if(sending.senders.begin(), sending.senders.end(),
                                   [&](const auto& s) { return s.uuid == m.columns[column].sender_uuid; });
  if (sender == sending.senders.end()) return;
  const network::RouteDefaults d = network::route_defaults(receiving, *sender);
  std::optional<std::string> type;
  if (!receiving.type.empty()) type = receiving.type;
  // route_cell holds the reading indices of the receiving and the sending device.
  n.route_cell = std::make_pair(m.rows[row], m.columns[column].device);
  n.route_readings = {receiving, sending};
  n.route_readings[1].senders = {*sender};

  const std::string& w = n.route_dialog;
  // Only one Route dialog exists; opening another replaces it.
  if (tcl().call({"winfo", "exists", w}) == "1") tcl().call({"destroy", w});
  tcl().call({"toplevel", w, "-background", t.window_bg});
  tcl().call({"wm", "title", w, "Route..."});
  tcl().call({"wm", "resizable", w, "0", "0"});
  tcl().call({"wm", "transient", w, n.window});
  auto label = [&](const std::string& path, const std::string& text, int r, int c, const char* sticky) {
    tcl().call({"label", path, "-text", text, "-anchor", "w", "-background", t.label_bg, "-foreground", t.label_fg});
    tcl().call({"grid", path, "-row", std::to_string(r), "-column", std::to_string(c), "-sticky", sticky, "-padx", "4",
                "-pady", "2"});
  };
  label(route_field(n, "from_label"), "Sender:", 0, 0, "e");
  label(route_field(n, "from"), sending.entry.name + ": " + network_view::stream_label(sender->record), 0, 1, "w");
  label(route_field(n, "to_label"), "Receiving device:", 1, 0, "e");
  label(route_field(n, "to"), receiving.entry.name + " (" + receiving.entry.address + ")", 1, 1, "w");
  auto field = [&](const char* name, const std::string& caption, const std::string& value, int r) {
    label(route_field(n, (std::string(name) + "_label").c_str()), caption, r, 0, "e");
    const std::string path = route_field(n, name);
    tcl().call({"entry", path, "-borderwidth", "0", "-background", t.entry_bg, "-foreground", t.entry_fg,
                "-insertbackground", t.entry_fg, "-disabledbackground", t.disabled_bg, "-width", "28"});
    tcl().call({path, "insert", "0", value});
    tcl().call({"grid", path, "-row", std::to_string(r), "-column", "1", "-sticky", "ew", "-padx", "4", "-pady", "2"});
  };
  field("label_field", "Label", d.label, 2);
  field("width_field", "Channel Width", std::to_string(d.width), 3);
  field("startport_field", "Starting port", d.start_port ? std::to_string(*d.start_port) : "", 4);
  // A disabled start port is skipped by create_route, so no start port is sent.
  if (!d.ports_numbered) tcl().call({route_field(n, "startport_field"), "configure", "-state", "disabled"});
  // The link offset is a time, in microseconds, as the packet time is.
  field("linkoffset_field", "Link Offset (\u03BCS)", std::to_string(d.link_offset), 5);
  int next_row = 6;
  const std::string nic_var = "::orvo_var_network_route_nic";
  // The NIC menu appears only for types that take a choice. It starts at "0/1" in a global Tcl
  // variable, which create_route reads.
  if (orvo_module::takes_nic_choice(type)) {
    const std::vector<std::string> choices = orvo_module::nic_choices(type);
    label(route_field(n, "nic_label"), "NICs (pri/sec)", next_row, 0, "e");
    tcl().set_var(nic_var, "0/1");
    tk::Words menu{"tk_optionMenu", route_field(n, "nic_dropdown"), nic_var};
    menu.insert(menu.end(), choices.begin(), choices.end());
    tcl().call(menu);
    tcl().call({route_field(n, "nic_dropdown"), "configure", "-borderwidth", "0", "-highlightthickness", "0",
                "-background", t.entry_bg, "-foreground", t.entry_fg});
    tcl().call({"grid", route_field(n, "nic_dropdown"), "-row", std::to_string(next_row), "-column", "1", "-sticky",
                "w", "-padx", "4", "-pady", "2"});
    ++next_row;
  }
  // The ports are numbered but no free block was found, so the start port stays empty and a note
  // says so.
  if (d.ports_numbered && !d.start_port) {
    label(route_field(n, "note"), "No block of " + std::to_string(d.width) + " free output ports was found.", next_row++,
          0, "w");
    tcl().call({"grid", "configure", route_field(n, "note"), "-columnspan", "2"});
  }
  // What stops the route: a value refused, named by its field, or the device's refusal.
  tcl().call({"label", route_field(n, "error"), "-text", "", "-anchor", "w", "-justify", "left", "-wraplength", "360",
              "-background", t.label_bg, "-foreground", t.attention_fg});
  tcl().call({"grid", route_field(n, "error"), "-row", std::to_string(next_row++), "-column", "0", "-columnspan", "2",
              "-sticky", "w", "-padx", "4", "-pady", "2"});
  // Each dialog gets a new serial; an answer to an earlier dialog's Create will not touch this
  // one.
  ++n.route_dialog_serial;
  const std::string buttons = route_field(n, "buttons");
  tcl().call({"frame", buttons, "-background", t.window_bg});
  tcl().call({"button", buttons + ".create_button", "-text", "Create", "-borderwidth", "0", "-background", t.button_bg,
              "-foreground", t.button_fg, "-highlightbackground", t.button_highlight, "-padx", "10", "-command",
              tcl().callback([this] { create_route(); }, "Route... Create")});
  tcl().call({"button", buttons + ".cancel_button", "-text", "Cancel", "-borderwidth", "0", "-background", t.button_bg,
              "-foreground", t.button_fg, "-highlightbackground", t.button_highlight, "-padx", "10", "-command",
              tcl().callback([this] { tcl().call({"destroy", view_.route_dialog}); }, "Route... Cancel")});
  tcl().call({"pack", buttons + ".cancel_button", "-side", "right", "-padx", "4"});
  tcl().call({"pack", buttons + ".create_button", "-side", "right", "-padx", "4"});
  tcl().call({"grid", buttons, "-row", std::to_string(next_row), "-column", "0", "-columnspan", "2", "-sticky", "e",
              "-pady", "6"});
  tcl().call({"focus", route_field(n, "label_field")});
}

// When a caption exists, a message such as "the receiver's port: must be below 100" loses
// everything up to the first ": " and is shown as the caption followed by ": must be below 100".
void NetworkWindow::show_route_error(const std::string& text, network_view::RouteField field) {
  View& n = view_;
  if (tcl().call({"winfo", "exists", n.route_dialog}) != "1") return;
  const std::string caption = network_view::route_field_caption(field);
  // The caption names the field; the checks' own name of it ("the receiver's port: ")
  // would say it twice.
  std::string rule = text;
  if (!caption.empty() && rule.rfind("the receiver's ", 0) == 0 && rule.find(": ") != std::string::npos) {
    rule = rule.substr(rule.find(": ") + 2);
  }
  tcl().call({route_field(n, "error"), "configure", "-text", caption.empty() ? rule : caption + ": " + rule});
  const char* widget = nullptr;
  switch (field) {
    case network_view::RouteField::label: widget = "label_field"; break;
    case network_view::RouteField::width: widget = "width_field"; break;
    case network_view::RouteField::start_port: widget = "startport_field"; break;
    case network_view::RouteField::link_offset: widget = "linkoffset_field"; break;
    case network_view::RouteField::nics: widget = "nic_dropdown"; break;
    case network_view::RouteField::none: break;
  }
  // The field to mend has the keyboard, its text selected.
  if (widget && tcl().call({"winfo", "exists", route_field(n, widget)}) == "1") {
    const std::string path = route_field(n, widget);
    // Only an enabled entry takes the keyboard; the NIC menu and a disabled start port get the
    // message alone.
    if (tcl().call({"winfo", "class", path}) == "Entry" && tcl().call({path, "cget", "-state"}) == "normal") {
      tcl().call({"focus", path});
      tcl().call({path, "selection", "range", "0", "end"});
    }
  }
}

// Reads the dialog's fields into a RouteRequest and stops at the first number that does not parse,
// with that field named. It then disables Create and makes the route on the background runner. The
// answer comes back to the dialog only if it is still the same one.
void NetworkWindow::create_route() {
  View& n = view_;
  // Runs only after open_route_dialog has stored a receiving and a sending reading.
  if (!n.route_cell || n.route_readings.size() != 2 || n.route_readings[1].senders.empty()) return;
  const network::DeviceReading& receiving = n.route_readings[0];
  const network::DeviceReading& sending = n.route_readings[1];
  const network::StreamRecord& sender = sending.senders.front();
  auto get = [&](const char* name) { return tcl().call({route_field(n, name), "get"}); };
  network::RouteRequest request;
  request.receiving = receiving.entry;
  request.sending = sending.entry;
  request.sender_uuid = sender.uuid;
  request.label = get("label_field");
  // Each number as typed, or the refusal named by its field, in the dialog.
  auto number = [&](const char* name, network_view::RouteField field) -> std::optional<long long> {
    try {
      return orvo_module::parse_whole_number(get(name));
    } catch (const std::exception&) {
      show_route_error("'" + get(name) + "' is not a whole number", field);
      return std::nullopt;
    }
  };
  const auto width = number("width_field", network_view::RouteField::width);
  if (!width) return;
  // Values are clamped to −1 through 1 << 20 (1048576) so the int cast stays in range; for
  // example, 5000000000 becomes 1048576.
  request.width = static_cast<int>(std::clamp<long long>(*width, -1, 1 << 20));
  // The start port is read only when the field is enabled and not blank; otherwise
  // request.start_port keeps its default.
  if (tcl().call({route_field(n, "startport_field"), "cget", "-state"}) == "normal" && !get("startport_field").empty()) {
    const auto start = number("startport_field", network_view::RouteField::start_port);
    if (!start) return;
    request.start_port = static_cast<int>(std::clamp<long long>(*start, -1, 1 << 20));
  }
  const auto link_offset = number("linkoffset_field", network_view::RouteField::link_offset);
  if (!link_offset) return;
  request.link_offset = static_cast<long>(*link_offset);
  if (tcl().call({"winfo", "exists", route_field(n, "nic_dropdown")}) == "1") {
    request.nic_choice = tcl().get_var("::orvo_var_network_route_nic");
  }
  // The dialog stays open until the device has answered: a refusal is shown in it, by
  // the field it is about, for the user to mend.
  const std::string what = sending.entry.name + ": " + network_view::stream_label(sender.record) + " to " +
                           receiving.entry.name;
  const unsigned long serial = n.route_dialog_serial;
  tcl().call({route_field(n, "error"), "configure", "-text", "Making the route..."});
  // Create stays disabled while the answer is awaited, so a second press sends nothing. It is
  // enabled again only after a refusal shown in the same dialog.
  tcl().call({route_field(n, "buttons") + ".create_button", "configure", "-state", "disabled"});
  show_status(n.grid_frame, "Making a route from " + what + "...");
  host_.runner().run(
      "create_route", [this, request, what, serial](std::stop_token stop) {
        auto http = std::make_shared<orvo_module::HttpSession>(orvo_module::timed_request);
        network::RouteOutcome outcome;
        bool refused_by_plan = false;
        try {
          outcome = network::create_route(request, *http);
          // An outcome with an empty body counts as refused by the plan, and its message is shown
          // without the device prefix below.
          refused_by_plan = outcome.body.empty();
        } catch (const std::exception& e) {
          // A thrown error's text becomes the message shown to the user.
          outcome.message = e.what();
        }
        diag::info("Route...: " + outcome.message);
        if (stop.stop_requested()) return;  // the window is going
        ui().run([&] {
          View& w = view_;
          // The dialog is changed only if it is the one this request came from and it is still
          // open. The status line is updated in every case.
          const bool same_dialog = serial == w.route_dialog_serial && tcl().call({"winfo", "exists", w.route_dialog}) == "1";
          if (outcome.created) {
            if (same_dialog) {
              tcl().call({"destroy", w.route_dialog});
              w.route_cell.reset();
            }
            show_status(w.grid_frame, outcome.message);
          } else {
            // route_refusal_field picks the field the message is about. A device refusal that
            // names no field is prefixed so it reads as the device's answer.
            const network_view::RouteField field = network_view::route_refusal_field(outcome.message);
            const std::string text = refused_by_plan || field != network_view::RouteField::none
                                         ? outcome.message
                                         : "The device did not make the receiver: " + outcome.message;
            if (same_dialog) {
              show_route_error(text, field);
              tcl().call({route_field(w, "buttons") + ".create_button", "configure", "-state", "normal"});
            }
            show_status(w.grid_frame, "Route from " + what + " not made: " + text);
          }
          // After either outcome a new reading round starts and last_round is reset to now.
          if (w.reader) {
            w.reader->read_all();
            w.last_round = network::Clock::now();
          }
        });
      });
}

// Lists the routes in one filled cell. cell_receivers (address, receiver uuid) and
// cell_receiver_labels are filled in listbox order, so a listbox index picks the matching entry in
// both.
void NetworkWindow::open_cell_receivers(std::size_t row, std::size_t column) {
  View& n = view_;
  const Theme& t = host_.theme();
  auto cell = n.grid.cells.find({row, column});
  if (cell == n.grid.cells.end()) return;
  const network::DeviceReading& receiving = n.readings.at(n.grid.rows[row]);
  const std::string source = network_view::column_title(n.grid, column, n.readings);
  n.cell_receivers.clear();
  n.cell_receiver_labels.clear();
  n.cell_receivers_device = receiving.entry.name;

  const std::string& w = n.receivers_dialog;
  if (tcl().call({"winfo", "exists", w}) == "1") tcl().call({"destroy", w});
  tcl().call({"toplevel", w, "-background", t.window_bg});
  tcl().call({"wm", "title", w, "Receivers"});
  tcl().call({"wm", "transient", w, n.window});
  tcl().call({"label", w + ".heading", "-anchor", "w", "-background", t.label_bg, "-foreground", t.label_fg, "-text",
              receiving.entry.name + " takes " + source + " in:"});
  tcl().call({"listbox", w + ".list", "-height", "5", "-width", "50", "-borderwidth", "0", "-background", t.entry_bg,
              "-foreground", t.entry_fg, "-selectbackground", t.list_selection, "-exportselection", "0"});
  for (std::size_t index : cell->second.routes) {
    const network::Route& route = n.routes.at(index);
    n.cell_receivers.emplace_back(receiving.entry.address, route.receiver_uuid);
    n.cell_receiver_labels.push_back(route.receiver_label);
    tcl().call({w + ".list", "insert", "end",
                route.receiver_label + " (" + network::route_state_text(route.state) + ")"});
  }
  // The first row is selected from the start, so Show and Remove work without a click.
  tcl().call({w + ".list", "selection", "set", "0"});
  tcl().call({"text", w + ".record", "-height", "12", "-width", "60", "-borderwidth", "0", "-background",
              t.terminal_bg, "-foreground", t.terminal_fg, "-state", "disabled"});
  tcl().call({"frame", w + ".buttons", "-background", t.window_bg});
  // Both buttons come from one table of member function pointers; each is copied into a local so
  // the callback lambda can capture it.
  for (const auto& [name, text, fn] :
       {std::tuple<const char*, const char*, void (NetworkWindow::*)()>{"show_button", "Show", &NetworkWindow::show_routed_receiver},
        {"remove_button", "Remove", &NetworkWindow::remove_routed_receiver}}) {
    auto call = fn;
    tcl().call({"button", w + ".buttons." + name, "-text", text, "-borderwidth", "0", "-background", t.button_bg,
                "-foreground", t.button_fg, "-highlightbackground", t.button_highlight, "-padx", "10", "-command",
                tcl().callback([this, call] { (this->*call)(); }, text)});
    tcl().call({"pack", w + ".buttons." + name, "-side", "left", "-padx", "4"});
  }
  tcl().call({"grid", w + ".heading", "-row", "0", "-column", "0", "-sticky", "w", "-padx", "4", "-pady", "4"});
  tcl().call({"grid", w + ".list", "-row", "1", "-column", "0", "-sticky", "nsew", "-padx", "4"});
  tcl().call({"grid", w + ".buttons", "-row", "2", "-column", "0", "-sticky", "w", "-pady", "4"});
  tcl().call({"grid", w + ".record", "-row", "3", "-column", "0", "-sticky", "nsew", "-padx", "4", "-pady", "4"});
  tcl().call({"grid", "columnconfigure", w, "0", "-weight", "1"});
  // Only the record row grows with the window.
  tcl().call({"grid", "rowconfigure", w, "3", "-weight", "1"});
}

namespace {
// The chosen receiver of the "Receivers" dialog: its index, or nothing.
std::optional<std::size_t> chosen_receiver(tk::Interp& tcl, const NetworkWindow::View& n) {
  // Returns nothing when the dialog is gone, nothing is selected, or the index is past the stored
  // receivers.
  const std::string list = n.receivers_dialog + ".list";
  if (tcl.call({"winfo", "exists", list}) != "1") return std::nullopt;
  const std::string selection = tcl.call({list, "curselection"});
  if (selection.empty()) return std::nullopt;
  const std::size_t index = std::stoul(tcl.call({"lindex", selection, "0"}));
  if (index >= n.cell_receivers.size()) return std::nullopt;
  return index;
}

// The box is kept disabled so the user cannot type in it, and it must be enabled for a moment to
// change its text. A box that no longer exists is left alone.
void set_record_text(tk::Interp& tcl, const std::string& box, const std::string& text) {
  if (tcl.call({"winfo", "exists", box}) != "1") return;
  tcl.call({box, "configure", "-state", "normal"});
  tcl.call({box, "delete", "1.0", "end"});
  tcl.call({box, "insert", "end", text});
  tcl.call({box, "configure", "-state", "disabled"});
}
}  // namespace

void NetworkWindow::show_routed_receiver() {
  View& n = view_;
  auto index = chosen_receiver(tcl(), n);
  if (!index) return;
  // Address and uuid are copied so the background task does not read view_.
  const auto [address, uuid] = n.cell_receivers[*index];
  const std::string box = n.receivers_dialog + ".record";
  set_record_text(tcl(), box, "Querying stream, please wait...");
  // The record as "Query Stream" of Sessions shows it, read anew.
  host_.runner().run(
      "show routed receiver", [this, address, uuid, box](std::stop_token stop) {
        auto http = std::make_shared<orvo_module::HttpSession>(orvo_module::timed_request);
        std::string text;
        try {
          for (const auto& line : orvo_module::get_single_stream_info(address, *http, uuid, "receivers")) {
            text += line + "\n";
          }
        } catch (const std::exception& e) {
          text = std::string("The receiver could not be read: ") + e.what();
        }
        if (stop.stop_requested()) return;  // the window is going
        ui().run([&] { set_record_text(tcl(), box, text); });
      });
}

void NetworkWindow::remove_routed_receiver() {
  View& n = view_;
  auto index = chosen_receiver(tcl(), n);
  if (!index) return;
  const auto [address, uuid] = n.cell_receivers[*index];
  const std::string label = "\"" + n.cell_receiver_labels.at(*index) + "\"";
  const std::string device = n.cell_receivers_device;
  // Nothing is sent without confirmation. The dialog closes before the request, so the result
  // appears only in the status line.
  if (!host_.ask_ok_cancel("Remove Receiver", "Remove the receiver " + label + " from " + device + "?")) return;
  if (tcl().call({"winfo", "exists", n.receivers_dialog}) == "1") tcl().call({"destroy", n.receivers_dialog});
  show_status(n.grid_frame, "Removing the receiver " + label + " from " + device + "...");
  host_.runner().run(
      "remove routed receiver", [this, address, uuid, label, device](std::stop_token stop) {
        auto http = std::make_shared<orvo_module::HttpSession>(orvo_module::timed_request);
        std::string message;
        try {
          orvo_module::orvo_remove(address, *http, uuid, "receivers");
          message = "Receiver " + label + " removed from " + device;
        } catch (const std::exception& e) {
          message = "Receiver " + label + " not removed from " + device + ": " + e.what();
        }
        if (stop.stop_requested()) return;  // the window is going
        ui().run([&] {
          show_status(view_.grid_frame, message);
          // A new reading round follows, so the grid is read again after the removal.
          if (view_.reader) {
            view_.reader->read_all();
            view_.last_round = network::Clock::now();
          }
        });
      });
}
