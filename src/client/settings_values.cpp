#include "client/settings_values.h"

#include <cmath>
#include <stdexcept>

std::string level_label(const orvo_module::Value& tenths, const std::string& unit) {
  long long whole = 0;
  if (tenths.is_number_integer() && !orvo_module::is_big_integer(tenths)) {
    whole = tenths.is_number_unsigned() ? static_cast<long long>(tenths.get<unsigned long long>() / 10)
                                        : tenths.get<long long>() / 10;
  } else if (tenths.is_number_float()) {
    double v = std::trunc(tenths.get<double>() / 10);
    if (!std::isfinite(v) || std::fabs(v) > 9e15) throw std::invalid_argument("running level out of range");
    whole = static_cast<long long>(v);
  } else {
    throw std::invalid_argument("running level is not a number: " + orvo_module::value_text(tenths));
  }
  return std::to_string(whole) + unit;
}

std::string default_link_offset(const std::string& packet_time) {
  if (packet_time == "1000") return "20000";
  if (packet_time == "250") return "4000";
  return "2000";
}

std::vector<std::pair<int, int>> interface_fill(const std::optional<std::string>& type) {
  if (type == "Plexo I/O") return {{0, 0}, {4, 1}, {8, 2}, {12, 3}};
  if (type && type->find("SG") != std::string::npos) return {{0, 0}, {4, 1}};
  if (type == "Voxa Panel") return {{0, 0}};
  if (type == "Zephon Core") return {};
  return {{0, 5}, {4, 6}};
}
