/*
 * Builds and sends writes of a device's global settings and of its network interface addresses.
 * Global writes come from fixed row tables, each row pairing a path with an index into the
 * caller's values; global_writes picks a table and a row count, update_global_now posts the rows
 * in order, and update_global does the same on a detached thread. For interfaces, nic_form chooses
 * a layout, nic_writes expands it into address, netmask and gateway writes, and set_nics_paced
 * orders them, holding back the Plexo I/O address writes of the NIC currently reached at `ip`,
 * then sends each write after a pause and records its status.
 */
#include "api/settings_writes.h"

#include <exception>
#include <thread>

#include "api/orvo_module.h"
#include "base/diag_log.h"

namespace orvo_module {
namespace {

// `entry` is the index into the caller's values vector; in every table shown it equals the row's
// own position.
struct Row {
  const char* path;
  std::size_t entry;
};

constexpr Row hardware_rows[] = {{"/morvek/hardware/packettime", 0}};
constexpr Row running_level_rows[] = {
    {"/morvek/hardware/operatinglevel", 0},
    {"/morvek/hardware/micheadroom", 1},
    {"/morvek/hardware/micimpedanceswitch", 2},
};
// The last three rows are the second PTP interface's, left out for a Voxa Panel.
constexpr Row sync_rows[] = {
    {"/morvek/sync/ptp/domain", 0},
    {"/morvek/sync/ptp/pri1", 1},
    {"/morvek/sync/ptp/pri2", 2},
    {"/morvek/sync/ptp/slaveonly", 3},
    {"/morvek/sync/ptp/syncinterval/0", 4},
    {"/morvek/sync/ptp/announceinterval/0", 5},
    {"/morvek/sync/ptp/announcetimeout/0", 6},
    {"/morvek/sync/ptp/syncinterval/1", 7},
    {"/morvek/sync/ptp/announceinterval/1", 8},
    {"/morvek/sync/ptp/announcetimeout/1", 9},
};

// Only the first `count` rows are used, so a longer values vector has its extra entries ignored.
// The length is checked before any write is built.
template <std::size_t N>
std::vector<Write> writes_of(const Row (&rows)[N], std::size_t count, std::string_view category,
                             const std::vector<Value>& values) {
  if (values.size() < count) {
    throw ArgumentError("update of \"" + std::string(category) + "\" needs " + std::to_string(count) +
                        " values, got " + std::to_string(values.size()));
  }
  std::vector<Write> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back({rows[i].path, bare_text_body(values[rows[i].entry])});
  return out;
}

// Only the status survives; the answer's body is discarded.
long send_write(std::string_view ip, HttpSession& session, const std::string& path, const std::string& body,
                int http_port) {
  return session.post(base_url(ip, http_port) + path, body).status;
}

}  // namespace

std::vector<Write> global_writes(std::string_view category, const std::vector<Value>& values, bool vp) {
  if (category == "hardware") return writes_of(hardware_rows, 1, category, values);
  if (category == "running_levels") return writes_of(running_level_rows, 3, category, values);
  // With `vp` the last three rows, those of the second PTP interface, are cut off, so only 7
  // values are needed.
  if (category == "sync") return writes_of(sync_rows, vp ? 7 : 10, category, values);
  // An unknown category yields no writes, so update_global_now sends nothing and reports nothing.
  return {};
}

void update_global_now(std::string_view ip, HttpSession& session, std::string_view category,
                       const std::vector<Value>& values, bool vp, int http_port) {
  // Each write is posted after the one before it has returned; the statuses are ignored.
  for (const Write& w : global_writes(category, values, vp)) send_write(ip, session, w.path, w.body, http_port);
}

void update_global(std::string_view ip, std::shared_ptr<HttpSession> session, std::string category,
                   std::vector<Value> values, bool vp, int http_port) {
  // Everything is captured by value: `ip` becomes an owned string because the caller's string_view
  // may dangle once update_global returns, and the shared_ptr keeps the session alive for the
  // worker's whole run.
  std::thread([ip = std::string(ip), session = std::move(session), category = std::move(category),
               values = std::move(values), vp, http_port] {
    try {
      // A null session is reported through the same log path as any other failure rather than
      // being dereferenced.
      if (!session) throw ArgumentError("no HTTP session");
      update_global_now(ip, *session, category, values, vp, http_port);
    } catch (const std::exception& e) {
      diag::error("update_global " + category + " on " + ip + " ended: " + e.what());
    } catch (...) {
      diag::error("update_global " + category + " on " + ip + " ended by an unknown failure");
    }
  }).detach();
}

// The order of the tests sets the precedence: plexo_io over sg_io over vp, and standard only when
// no flag is set.
NicForm nic_form(bool plexo_io, bool sg_io, bool vp) {
  if (plexo_io) return NicForm::plexo_io;
  if (sg_io) return NicForm::sg_io;
  if (vp) return NicForm::vp;
  return NicForm::standard;
}

// The pointers in Triple refer into `v` and are only read during this call; each write gets its
// own body string. Writes go NIC by NIC as address, netmask, gateway, so the vp form gives three
// writes, the first to "/morvek/hardware/nics/0/address".
std::vector<NicWrite> nic_writes(const NicValues& v, NicForm form) {
  struct Triple {
    int nic;
    const std::string *address, *netmask, *gateway;
  };
  std::vector<Triple> triples;
  switch (form) {
    case NicForm::plexo_io:
      triples = {{0, &v.ip5or0, &v.mask5or0, &v.gw5or0},
                 {1, &v.ip6or1, &v.mask6or1, &v.gw6or1},
                 {2, &v.ip2, &v.mask2, &v.gw2},
                 {3, &v.ip3, &v.mask3, &v.gw3}};
      break;
    case NicForm::sg_io:
      triples = {{0, &v.ip5or0, &v.mask5or0, &v.gw5or0}, {1, &v.ip6or1, &v.mask6or1, &v.gw6or1}};
      break;
    case NicForm::vp:
      triples = {{0, &v.ip5or0, &v.mask5or0, &v.gw5or0}};
      break;
    case NicForm::standard:
      // The standard form sends the same first two field groups as sg_io, but to NICs 5 and 6
      // instead of 0 and 1.
      triples = {{5, &v.ip5or0, &v.mask5or0, &v.gw5or0}, {6, &v.ip6or1, &v.mask6or1, &v.gw6or1}};
      break;
  }
  std::vector<NicWrite> out;
  for (const Triple& t : triples) {
    std::string base = "/morvek/hardware/nics/" + std::to_string(t.nic) + "/";
    for (auto [member, text] : {std::pair{"address", t.address}, std::pair{"netmask", t.netmask},
                                std::pair{"gateway", t.gateway}}) {
      // Each text goes as a JSON string, so an empty text is written as an empty string, not
      // skipped.
      out.push_back({t.nic, member, base + member, json_body(Value(*text))});
    }
  }
  return out;
}

std::vector<NicWriteReply> set_nics_paced(std::chrono::milliseconds pause, std::string_view ip,
                                          HttpSession& session, const NicValues& values, bool plexo_io, bool sg_io,
                                          bool vp, int http_port) {
  NicForm form = nic_form(plexo_io, sg_io, vp);
  std::vector<NicWrite> writes = nic_writes(values, form);
  // The Plexo I/O form changes the address the tool talks through last. When several
  // NICs hold that address, every one of them is held back, in table order.
  std::vector<NicWrite> held;
  // Only the Plexo I/O form reads the current interface table; the other forms send in table
  // order.
  if (form == NicForm::plexo_io) {
    Value nics = get_json(ip, session, "/morvek/hardware/nics", http_port);
    // A malformed table ends the call before any write is sent.
    if (!nics.is_object()) throw ReplyShapeError("interface records are not an object: " + describe_for_error(nics));
    // Four flags match NICs 0 to 3, the only NIC numbers the Plexo I/O form writes, so
    // `holds[w.nic]` stays in range.
    std::vector<bool> holds(4, false);
    for (int n = 0; n < 4; ++n) {
      auto it = nics.find(std::to_string(n));
      // A missing record or address for any of NICs 0 to 3 throws, again before any write.
      if (it == nics.end() || !it->is_object() || !it->contains("address")) {
        throw ReplyShapeError("interface record " + std::to_string(n) + " or its address is missing");
      }
      const Value& address = (*it)["address"];
      // Exact string comparison with `ip`; a non-string address never holds the NIC back.
      holds[n] = address.is_string() && address.get<std::string>() == ip;
    }
    std::vector<NicWrite> now;
    for (NicWrite& w : writes) {
      (w.member == "address" && holds[w.nic] ? held : now).push_back(std::move(w));
    }
    writes = std::move(now);
  }
  std::vector<NicWriteReply> replies;
  // The first pass is the writes not held back, then the held ones; for forms other than Plexo
  // I/O, `held` is empty.
  for (const std::vector<NicWrite>* list : {&writes, &held}) {
    for (const NicWrite& w : *list) {
      // The pause comes before each write, the first included, so the twelve Plexo I/O writes take
      // at least 6 s at the default 500 ms.
      std::this_thread::sleep_for(pause);
      // A status is recorded whatever its value; only an exception from the send stops the loop.
      replies.push_back({w.path, w.body, send_write(ip, session, w.path, w.body, http_port)});
    }
  }
  return replies;
}

std::vector<NicWriteReply> set_nics(std::string_view ip, HttpSession& session, const std::string& ip5or0,
                                    const std::string& mask5or0, const std::string& gw5or0,
                                    const std::string& ip6or1, const std::string& mask6or1,
                                    const std::string& gw6or1, const std::string& ip2, const std::string& mask2,
                                    const std::string& gw2, const std::string& ip3, const std::string& mask3,
                                    const std::string& gw3, bool plexo_io, bool sg_io, bool vp, int http_port) {
  // Aggregate initialisation follows the field order of NicValues: address, mask and gateway for
  // each group in turn.
  NicValues values{ip5or0, mask5or0, gw5or0, ip6or1, mask6or1, gw6or1, ip2, mask2, gw2, ip3, mask3, gw3};
  return set_nics_paced(nic_write_pause, ip, session, values, plexo_io, sg_io, vp, http_port);
}

}  // namespace orvo_module
