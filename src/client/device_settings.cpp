/*
 * Reads and writes a device's global settings and interface addresses. read_global_settings
 * fetches the hardware and PTP documents and picks fields by fixed position from the flat lists
 * that hardware_settings_list and sync_settings_list return. sync_values_of builds the values to
 * write back, in a different order. The write functions post each write and collect the refusals
 * instead of stopping, while a transport failure still throws. The interface layout of the device
 * type decides which NICs are read and written, so reading and writing must use the same type.
 */
#include "client/device_settings.h"

#include "api/stream_layout.h"

namespace device_ops {

GlobalSettings read_global_settings(const Device& d, om::HttpSession& s, int port) {
  // Read as documents, so that an error status is named as such, not taken for a record.
  std::vector<Value> hw = om::hardware_settings_list(get_document(d, s, "/morvek/hardware", port));
  std::vector<Value> ptp = om::sync_settings_list(get_document(d, s, "/morvek/sync/ptp", port));
  GlobalSettings g;
  // Index 1 of the hardware list is skipped; indexes 2 to 4 are the three levels. at() throws
  // std::out_of_range when a list is shorter than these positions.
  g.packet_time = om::value_text(hw.at(0));
  for (int i = 0; i < 3; ++i) g.levels[i] = om::value_text(hw.at(2 + i));
  g.announce_interval[0] = om::value_text(ptp.at(0));
  g.announce_interval[1] = om::value_text(ptp.at(1));
  g.announce_timeout[0] = om::value_text(ptp.at(2));
  g.announce_timeout[1] = om::value_text(ptp.at(3));
  g.domain = om::value_text(ptp.at(4));
  g.pri1 = om::value_text(ptp.at(5));
  g.pri2 = om::value_text(ptp.at(6));
  g.sync_interval[0] = om::value_text(ptp.at(7));
  g.sync_interval[1] = om::value_text(ptp.at(8));
  // slave_only is kept as the value's truth, and every other field as text.
  g.slave_only = om::is_truthy(ptp.at(9));
  return g;
}

std::map<int, InterfaceAddresses> read_interfaces(const Device& d, om::HttpSession& s,
                                                  const std::optional<std::string>& type, int port) {
  std::map<int, InterfaceAddresses> out;
  const om::InterfaceLayout layout = om::interface_layout(type);
  // A type whose layout has no interfaces never asks for the nics document.
  if (layout.nics.empty()) return out;
  Value nics = get_document(d, s, "/morvek/hardware/nics", port);
  for (int n : layout.nics) {
    const std::string what = "interface \"" + std::to_string(n) + "\"";
    // Each NIC record is looked up by its number as text, for example "1". what names it for
    // member.
    const Value& nic = om::member(nics, std::to_string(n), "interface records");
    out[n] = {om::value_text(om::member(nic, "address", what)), om::value_text(om::member(nic, "netmask", what)),
              om::value_text(om::member(nic, "gateway", what))};
  }
  return out;
}

bool packet_time_writable(const std::optional<std::string>& type) {
  return !om::type_is_one_of(type, {"Zephon Core", "Plexo I/O", "Voxa Panel"});
}

namespace {

std::string refused_write(const std::string& path, const std::string& body, long status) {
  return path + " = " + body + " (status " + std::to_string(status) + ")";
}

}  // namespace

WriteOutcome write_global(const Device& d, om::HttpSession& s, const std::string& category,
                          const std::vector<Value>& values, bool vp, int port) {
  WriteOutcome outcome;
  const std::string base = om::base_url(d.address, port);
  for (const om::Write& w : om::global_writes(category, values, vp)) {
    om::HttpResponse answer = s.post(base + w.path, w.body);
    // A refused write is noted, and the loop goes on with the next one in the order global_writes
    // gives.
    if (!accepted(answer.status)) outcome.refused.push_back(refused_write(w.path, w.body, answer.status));
  }
  return outcome;
}

std::vector<Value> sync_values_of(const GlobalSettings& g, bool vp) {
  // The common values come first, then for each PTP interface the sync interval, announce interval
  // and announce timeout. With vp only the first interface is used, giving 7 values instead of 10.
  std::vector<Value> values = {g.domain, g.pri1, g.pri2, g.slave_only};
  for (int i = 0; i < (vp ? 1 : 2); ++i) {
    values.emplace_back(g.sync_interval[i]);
    values.emplace_back(g.announce_interval[i]);
    values.emplace_back(g.announce_timeout[i]);
  }
  return values;
}

WriteOutcome write_interfaces(const Device& d, om::HttpSession& s, const std::optional<std::string>& type,
                              const std::map<int, InterfaceAddresses>& values, int port) {
  const om::InterfaceLayout layout = om::interface_layout(type);
  std::vector<std::string> texts;
  for (int n : layout.nics) {
    // at() throws std::out_of_range when values lacks a NIC of the layout, before anything is
    // sent.
    const InterfaceAddresses& a = values.at(n);
    texts.insert(texts.end(), {a.address, a.netmask, a.gateway});
  }
  // Pads or cuts the list to 12 strings, three per NIC. A layout of two NICs fills six slots and
  // leaves six empty strings in NicValues.
  texts.resize(12);
  om::NicValues v{texts[0], texts[1], texts[2], texts[3], texts[4], texts[5],
                  texts[6], texts[7], texts[8], texts[9], texts[10], texts[11]};
  WriteOutcome outcome;
  for (const om::NicWriteReply& r :
       om::set_nics_paced(om::nic_write_pause, d.address, s, v, layout.plexo_io, layout.sg_io, layout.vp, port)) {
    // Each reply carries its own path and body, so a refusal is named exactly as it was sent.
    if (!accepted(r.status)) outcome.refused.push_back(refused_write(r.path, r.body, r.status));
  }
  return outcome;
}

}  // namespace device_ops
