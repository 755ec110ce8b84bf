#pragma once
// Writes of a device's global settings (packet time, running levels, PTP) and of the
// addresses of its network interfaces.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/http_session.h"
#include "api/value_text.h"

namespace orvo_module {

// One write: the path from "/morvek" on and the exact body.
struct Write {
  std::string path;
  std::string body;
  bool operator==(const Write&) const = default;
};

// The bare-text writes of one `update_global` category, in the order they are sent:
// "hardware" (1 value), "running_levels" (3), "sync" (10, or 7 when `vp` is set). An
// unknown category gives no write. Each value goes as its bare text (strings
// unquoted, booleans as true/false). ArgumentError when `values` is too short.
std::vector<Write> global_writes(std::string_view category, const std::vector<Value>& values, bool vp = false);

// Sends the writes of `global_writes` one after the other, answers unread, on the
// caller's thread. The first request that cannot be carried out ends it.
void update_global_now(std::string_view ip, HttpSession& session, std::string_view category,
                       const std::vector<Value>& values, bool vp = false, int http_port = 50002);

// The same on a new detached worker of its own; returns at once. The worker keeps the
// session alive and logs a failure to the diagnostic log; the caller never learns of it.
void update_global(std::string_view ip, std::shared_ptr<HttpSession> session, std::string category,
                   std::vector<Value> values, bool vp = false, int http_port = 50002);

// The pause before every interface write.
inline constexpr std::chrono::milliseconds nic_write_pause{500};

// The twelve interface texts of `set_nics`: "5or0" is NIC 5 (default form) or NIC 0,
// "6or1" NIC 6 or NIC 1.
struct NicValues {
  std::string ip5or0, mask5or0, gw5or0;
  std::string ip6or1, mask6or1, gw6or1;
  std::string ip2, mask2, gw2;
  std::string ip3, mask3, gw3;
};

enum class NicForm { plexo_io, sg_io, vp, standard };
// The first flag set wins, in the order plexo_io, sg_io, vp.
NicForm nic_form(bool plexo_io, bool sg_io, bool vp);

struct NicWrite {
  int nic;
  std::string member;  // "address", "netmask" or "gateway"
  std::string path;    // "/morvek/hardware/nics/{nic}/{member}"
  std::string body;    // the value as a JSON string
};
// The writes of a form in table order, before any is held back.
std::vector<NicWrite> nic_writes(const NicValues& values, NicForm form);

// One interface write as sent, with the status the device answered it with.
struct NicWriteReply {
  std::string path;
  std::string body;
  long status = 0;
};

// Writes the interface values in the form chosen by the flags, pausing 0.5 s before
// every write. The Plexo I/O form first reads "/morvek/hardware/nics" and sends the
// address write of the NIC that currently holds `ip` last. Every write is sent whatever
// the device answered the ones before; the replies come back in the order sent. A write
// that cannot be carried out ends it (TransportError).
std::vector<NicWriteReply> set_nics(std::string_view ip, HttpSession& session, const std::string& ip5or0,
                                    const std::string& mask5or0, const std::string& gw5or0,
                                    const std::string& ip6or1 = "", const std::string& mask6or1 = "",
                                    const std::string& gw6or1 = "", const std::string& ip2 = "",
                                    const std::string& mask2 = "", const std::string& gw2 = "",
                                    const std::string& ip3 = "", const std::string& mask3 = "",
                                    const std::string& gw3 = "", bool plexo_io = false, bool sg_io = false,
                                    bool vp = false, int http_port = 50002);

// `set_nics` with the pause before each write given. The tool always uses
// nic_write_pause; only tests shorten it.
std::vector<NicWriteReply> set_nics_paced(std::chrono::milliseconds pause, std::string_view ip,
                                          HttpSession& session, const NicValues& values, bool plexo_io, bool sg_io,
                                          bool vp, int http_port = 50002);

}  // namespace orvo_module
