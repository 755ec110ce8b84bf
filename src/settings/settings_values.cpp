/*
 * Maps a device type to the address-list positions and NIC numbers whose IP, mask and gateway fill
 * the Interfaces page.
 */
#include "settings/settings_values.h"

#include <cmath>
#include <stdexcept>

std::vector<std::pair<int, int>> interface_fill(const std::optional<std::string>& type) {
  if (type == "Plexo I/O") return {{0, 0}, {4, 1}, {8, 2}, {12, 3}};
  if (type && type->find("SG") != std::string::npos) return {{0, 0}, {4, 1}};
  if (type == "Voxa Panel") return {{0, 0}};
  if (type == "Zephon Core") return {};
  return {{0, 5}, {4, 6}};
}
