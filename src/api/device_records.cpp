/*
 * Turns a device's hardware record and PTP record, each fetched as JSON by get_json, into one of
 * three shapes. The first is an ordered list of setting values for dropdowns. The second is a flat
 * list of interface address fields. The third is display text: a JSON array of "name: value" lines
 * rendered by json_text. Every member read passes a label naming the record or interface it came
 * from. Each get_* function fetches the record afresh and hands it to one builder;
 * get_hardware_info and get_sync_info choose the builder from their flags.
 */
#include <array>

#include "api/orvo_module.h"

namespace orvo_module {
namespace {

// Display order of the hardware lines. The array size must equal the number of names, or the
// unfilled slots are null pointers that the display loop would pass to member.
constexpr std::array<const char*, 16> hardware_lines{
    "description", "errors",  "hid",        "locked",   "manufacturer", "micheadroom", "micimpedanceswitch",
    "model",       "name",    "operatinglevel", "packettime", "primary",  "protocols",   "reboot",
    "samplerate",  "slot"};

constexpr std::array<const char*, 11> interface_lines{
    "address", "bandwidthutilisation", "gateway", "ipallocation", "linkspeed", "mac",
    "mtu",     "name",                 "netmask", "primary",      "up"};

constexpr std::array<const char*, 10> limit_lines{
    "linkoffsetrange",     "maxchannels",          "maxchannelsperstream", "maxstreams",
    "supportedcodecs",     "supportedpackettimes", "supportedsamplerates", "supportsstreamptime",
    "supportsstreamsamplerate", "supportsunicast"};

constexpr std::array<const char*, 17> sync_lines{
    "announceinterval", "announcetimeout", "clockaccuracy", "delreqinterval", "domain",   "e2e",
    "gmid",             "id",              "meanpathdelay", "offsetfrommaster", "pri1",   "pri2",
    "slaveonly",        "status",          "stepsremoved",  "syncinterval",   "twostep"};

// One display line: for name "mtu" whose value_text is "1500", the result is "mtu: 1500".
std::string line(std::string_view name, const Value& v) { return std::string(name) + ": " + value_text(v); }

// Reads element `index` of a two-element PTP member, such as announceinterval[1]. The label names
// that member.
const Value& pair_element(const Value& ptp, const char* name, std::size_t index) {
  return element(member(ptp, name, "PTP record"), index, std::string("PTP member \"") + name + "\"");
}

}  // namespace

// The position in this list is the index that setting_text and returnindex select by: 0 is
// packettime and 4 is micimpedanceswitch. Reordering changes what callers' indices mean.
std::vector<Value> hardware_settings_list(const Value& hw) {
  const char* what = "hardware record";
  return {member(hw, "packettime", what), member(hw, "samplerate", what), member(hw, "operatinglevel", what),
          member(hw, "micheadroom", what), member(hw, "micimpedanceswitch", what)};
}

// Adds four values per interface (address, netmask, gateway, up), so the list holds four entries
// for each member of "nics".
std::vector<Value> hardware_address_list(const Value& hw) {
  const Value& nics = require_object(member(hw, "nics", "hardware record"), "hardware member \"nics\"");
  std::vector<Value> out;
  for (auto it = nics.begin(); it != nics.end(); ++it) {
    std::string what = "interface \"" + it.key() + "\"";
    for (const char* name : {"address", "netmask", "gateway", "up"}) out.push_back(member(it.value(), name, what));
  }
  return out;
}

std::string hardware_display_text(const Value& hw) {
  const char* what = "hardware record";
  Value lines = Value::array();
  // The array holds the hardware lines first, then the string "nics:". Next comes one array with
  // an object per interface, mapping its name to its own lines. Last are the limit lines, each
  // prefixed "limits-".
  for (const char* name : hardware_lines) lines.push_back(line(name, member(hw, name, what)));
  lines.push_back("nics:");
  const Value& nics = require_object(member(hw, "nics", what), "hardware member \"nics\"");
  Value interfaces = Value::array();
  for (auto it = nics.begin(); it != nics.end(); ++it) {
    std::string entry_what = "interface \"" + it.key() + "\"";
    Value entry_lines = Value::array();
    for (const char* name : interface_lines) entry_lines.push_back(line(name, member(it.value(), name, entry_what)));
    Value entry = Value::object();
    entry[it.key()] = std::move(entry_lines);
    interfaces.push_back(std::move(entry));
  }
  lines.push_back(std::move(interfaces));
  const Value& limits = require_object(member(hw, "limits", what), "hardware member \"limits\"");
  for (const char* name : limit_lines) {
    lines.push_back(std::string("limits-") + name + ": " + value_text(member(limits, name, "hardware limits")));
  }
  return json_text(lines, 3);
}

// Holds 12 values. Each pair member contributes both of its elements in turn, so indices 0 and 1
// are the announceinterval pair, 4 is domain and 11 is status[1].
std::vector<Value> sync_settings_list(const Value& ptp) {
  const char* what = "PTP record";
  return {pair_element(ptp, "announceinterval", 0),
          pair_element(ptp, "announceinterval", 1),
          pair_element(ptp, "announcetimeout", 0),
          pair_element(ptp, "announcetimeout", 1),
          member(ptp, "domain", what),
          member(ptp, "pri1", what),
          member(ptp, "pri2", what),
          pair_element(ptp, "syncinterval", 0),
          pair_element(ptp, "syncinterval", 1),
          member(ptp, "slaveonly", what),
          pair_element(ptp, "status", 0),
          pair_element(ptp, "status", 1)};
}

std::string sync_display_text(const Value& ptp) {
  Value lines = Value::array();
  for (const char* name : sync_lines) lines.push_back(line(name, member(ptp, name, "PTP record")));
  return json_text(lines, 3);
}

std::string setting_text(const std::vector<Value>& list, int index, std::string_view what) {
  // The negative test comes first, because casting -1 to size_t would turn it into a huge index.
  // For example, index 12 on the 12-value PTP list throws ArgumentError.
  if (index < 0 || static_cast<std::size_t>(index) >= list.size()) {
    throw ArgumentError("index " + std::to_string(index) + " is beyond the " + std::string(what) + " of " +
                        std::to_string(list.size()) + " values");
  }
  return value_text(list[static_cast<std::size_t>(index)]);
}

// The dropdowns flag takes precedence over just_addresses. With dropdowns, a returnindex of 0 or
// more returns one value's text instead of the whole list.
InfoResult get_hardware_info(std::string_view ip, HttpSession& session, int returnindex, bool child, bool dropdowns,
                             bool just_addresses, int http_port) {
  Value hw = get_json(ip, session, "/morvek/hardware", http_port);
  if (dropdowns) {
    std::vector<Value> list = hardware_settings_list(hw);
    if (returnindex >= 0) return setting_text(list, returnindex, "hardware settings list");
    return list;
  }
  if (just_addresses) return hardware_address_list(hw);
  // The display text is built even when child is false, so a record that lacks a member still
  // fails here. A successful call then returns monostate.
  std::string text = hardware_display_text(hw);
  if (child) return text;
  return std::monostate{};
}

InfoResult get_sync_info(std::string_view ip, HttpSession& session, int returnindex, bool child, bool dropdowns,
                         int http_port) {
  Value ptp = get_json(ip, session, "/morvek/sync/ptp", http_port);
  if (dropdowns) {
    std::vector<Value> list = sync_settings_list(ptp);
    if (returnindex >= 0) return setting_text(list, returnindex, "PTP settings list");
    return list;
  }
  std::string text = sync_display_text(ptp);
  if (child) return text;
  return std::monostate{};
}

std::vector<Value> get_hardware_settings(std::string_view ip, HttpSession& session, int http_port) {
  return hardware_settings_list(get_json(ip, session, "/morvek/hardware", http_port));
}

// Fetches and builds the whole hardware settings list just to return one entry of it.
std::string get_hardware_setting_text(std::string_view ip, HttpSession& session, int index, int http_port) {
  return setting_text(get_hardware_settings(ip, session, http_port), index, "hardware settings list");
}

std::vector<Value> get_hardware_addresses(std::string_view ip, HttpSession& session, int http_port) {
  return hardware_address_list(get_json(ip, session, "/morvek/hardware", http_port));
}

std::string get_hardware_display_text(std::string_view ip, HttpSession& session, int http_port) {
  return hardware_display_text(get_json(ip, session, "/morvek/hardware", http_port));
}

std::vector<Value> get_sync_settings(std::string_view ip, HttpSession& session, int http_port) {
  return sync_settings_list(get_json(ip, session, "/morvek/sync/ptp", http_port));
}

std::string get_sync_setting_text(std::string_view ip, HttpSession& session, int index, int http_port) {
  // Same pattern for PTP: the index runs from 0 to 11 over sync_settings_list.
  return setting_text(get_sync_settings(ip, session, http_port), index, "PTP settings list");
}

std::string get_sync_display_text(std::string_view ip, HttpSession& session, int http_port) {
  return sync_display_text(get_json(ip, session, "/morvek/sync/ptp", http_port));
}

}  // namespace orvo_module
