/*
 * Maps a device type text to the choices a new sender or receiver gets: whether ports are
 * numbered, which NIC numbers it uses, which NIC pair choices are offered, and which interfaces
 * carry addresses. The two matching helpers come first and are used by the rest; some choices need
 * an exact type name, others only a substring such as "SG". An absent type matches nothing, so it
 * gets numbered ports and NICs {5, 6}, and interface_layout gives it an empty layout.
 */
#include "api/stream_layout.h"

#include <stdexcept>

namespace orvo_module {

bool type_is_one_of(const std::optional<std::string>& type, std::initializer_list<std::string_view> names) {
  if (!type) return false;
  for (std::string_view n : names) {
    if (*type == n) return true;
  }
  return false;
}

bool type_contains(const std::optional<std::string>& type, std::initializer_list<std::string_view> parts) {
  if (!type) return false;
  for (std::string_view part : parts) {
    if (type->find(part) != std::string::npos) return true;
  }
  return false;
}

std::optional<std::string> sender_label_refusal(const std::string& label, bool taken) {
  if (taken) return "The source '" + label + "' already exists";
  // Any one listed character refuses the label, e.g. "in/out". Because the taken check comes
  // first, a taken label that also holds an illegal character reports only that it exists.
  if (label.find_first_of(illegal_chars) != std::string::npos) {
    return "The source label contains an illegal character. The following characters are not allowed: " +
           std::string(illegal_chars);
  }
  return std::nullopt;
}

bool takes_nic_choice(const std::optional<std::string>& type) {
  return type_is_one_of(type, {"Zephon Core", "Plexo I/O"});
}

std::vector<std::string> nic_choices(const std::optional<std::string>& type) {
  std::vector<std::string> pairs{"0/1", "2/3"};
  // An absent type compares unequal to "Plexo I/O" and so gets all four pairs.
  if (type != "Plexo I/O") pairs.insert(pairs.end(), {"4/5", "6/7"});
  return pairs;
}

std::vector<long long> nic_choice_numbers(const std::string& choice) {
  auto digit = [&](char c) -> long long {
    if (c < '0' || c > '9') throw std::invalid_argument("NIC choice \"" + choice + "\" is not of the form a/b");
    return c - '0';
  };
  // Only the characters at positions 0 and 2 are read, e.g. "2/3" gives {2, 3}; a text shorter
  // than three characters, or one with a non-digit at either place, throws.
  if (choice.size() < 3) throw std::invalid_argument("NIC choice \"" + choice + "\" is not of the form a/b");
  return {digit(choice[0]), digit(choice[2])};
}

bool sender_ports_numbered(const std::optional<std::string>& type) {
  return !type_is_one_of(type, {"Tolva-X Core", "Zephon Core", "Selka2 IP Gateway"});
}

bool receiver_ports_numbered(const std::optional<std::string>& type) {
  return !type_is_one_of(type, {"Tolva-X Core", "Zephon Core", "Selka2 IP Gateway", "Voxa Panel"});
}

std::vector<long long> sender_port_list(const std::optional<std::string>& type, long long width, long long start) {
  const bool numbered = sender_ports_numbered(type);
  std::vector<long long> ports;
  // Example: a numbered type with width 3 and start 10 gives {10, 11, 12}; an unnumbered type
  // gives {-1, -1, -1}. A width of 0 or less gives an empty list.
  for (long long i = 0; i < width; ++i) ports.push_back(numbered ? start + i : -1);
  return ports;
}

std::vector<std::vector<long long>> receiver_port_list(const std::optional<std::string>& type, long long width,
                                                       long long start) {
  const bool numbered = receiver_ports_numbered(type);
  std::vector<std::vector<long long>> ports;
  for (long long i = 0; i < width; ++i) {
    // Each channel is its own list: width 2 from start 1 gives {{1}, {2}}, unnumbered {{}, {}}.
    ports.push_back(numbered ? std::vector<long long>{start + i} : std::vector<long long>{});
  }
  return ports;
}

std::vector<long long> sender_nics(const std::optional<std::string>& type, const std::string& choice) {
  if (takes_nic_choice(type)) return nic_choice_numbers(choice);
  // The substring test only runs after the NIC-choice types are handled, so "Zephon Core" and
  // "Plexo I/O" never reach it.
  if (type_contains(type, {"SG", "Solid Grid", "Ostra"})) return {0, 1};
  return {5, 6};
}

std::vector<long long> receiver_nics(const std::optional<std::string>& type, const std::string& choice) {
  if (takes_nic_choice(type)) return nic_choice_numbers(choice);
  if (type_contains(type, {"SG", "Solid Grid", "Ostra"})) return {0, 1};
  // Only receivers single out "Voxa Panel"; a sender of that type falls through to {5, 6}.
  if (type == "Voxa Panel") return {0};
  return {5, 6};
}

InterfaceLayout interface_layout(const std::optional<std::string>& type) {
  // The fields go in the order nics, plexo_io, sg_io, vp. Unlike the NIC functions, only "SG" is
  // tested here, and it is tested before "Voxa Panel".
  if (!type || *type == "Zephon Core") return {};
  if (*type == "Plexo I/O") return {{0, 1, 2, 3}, true, false, false};
  if (type->find("SG") != std::string::npos) return {{0, 1}, false, true, false};
  if (*type == "Voxa Panel") return {{0}, false, false, true};
  return {{5, 6}, false, false, false};
}

}  // namespace orvo_module
