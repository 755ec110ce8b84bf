#pragma once
// The colour set of every widget of the tool.
#include <string>

struct Theme {
  std::string window_bg = "#32383d";
  std::string button_bg = "#4e545b";
  std::string button_fg = "#ffffff";
  std::string button_highlight = "#939fad";
  std::string label_bg = "#32383d";
  std::string label_fg = "#ffffff";
  std::string checkbox_bg = "#32383d";
  std::string checkbox_fg = "#ffffff";
  std::string checkbox_activebg = "#32383d";
  std::string checkbox_activefg = "#ffffff";
  std::string checkbox_select = "#1c2123";
  std::string entry_bg = "#616972";
  std::string entry_fg = "#ffffff";
  std::string terminal_bg = "#1c2123";
  std::string terminal_fg = "#c5d5e8";
  std::string disabled_bg = "#454d54";
  std::string list_selection = "#848f9c";
  // Text that must stand out: something broken or growing worse (a broken route, lost
  // packets), and a warning said in words.
  std::string attention_fg = "#ffb347";
  std::string warning_fg = "#ff8080";
};
