// `orvo set`: packet time, running levels, PTP settings and interface addresses.
#include <CLI/CLI.hpp>

#include <functional>
#include <memory>

#include "api/settings_text.h"
#include "api/stream_layout.h"
#include "cli/checks.h"
#include "cli/common.h"
#include "cli/device_settings.h"

namespace orvo_cli {
namespace {

// An empty optional means the option was not given. In the arrays, index 0 is eth1 and index 1 is
// eth2. The levels are, in order, operating level, mic headroom and mic impedance switch.
struct SetOptions {
  std::string device;
  std::optional<std::string> packet_time;
  std::optional<std::string> levels[3];
  std::optional<std::string> domain, pri1, pri2, slave_only;
  std::optional<std::string> sync_interval[2], announce_interval[2], announce_timeout[2];
  std::vector<std::string> addresses, netmasks, gateways;  // NIC=VALUE
};

// An interval given as its label ("125ms") or as the device's own value ("-3").
std::string interval_value(const om::IntervalMap& map, const std::string& text, const std::string& option) {
  // A label is turned into its key, and text that is already a key is kept as it is, so both forms
  // return the device's own value.
  if (auto key = om::interval_key(map, text)) return *key;
  if (om::interval_label(map, text)) return text;
  std::string labels;
  // The labels are listed in the map's order for the error message.
  for (const auto& [key, label] : map) labels += (labels.empty() ? "" : ", ") + label;
  throw UsageError(option + ": '" + text + "' is not an interval; one of " + labels + " (or its log2 value)");
}

std::string level_value(const std::string& text, const std::string& option) {
  try {
    // Any exception from the conversion becomes a usage error that names the option.
    return om::level_tenths(text);
  } catch (const std::exception&) {
    throw UsageError(option + ": '" + text + "' is not a level in whole dB, such as \"18 dBu\" or 18");
  }
}

std::string whole_number(const std::string& text, const std::string& option, long long low, long long high) {
  // The parsed value is written back in decimal, so the text sent is that number's plain form.
  return std::to_string(whole_in_range(text, low, high, option));
}

// The member pointer chooses which field of each NIC the items set. Several items for the same NIC
// overwrite one another, and the last one wins.
void apply_nic_values(std::map<int, InterfaceAddresses>& current, const std::vector<std::string>& given,
                      std::string InterfaceAddresses::*member, const std::string& option) {
  for (const std::string& item : given) {
    std::size_t eq = item.find('=');
    int nic = -1;
    try {
      // A missing '=' or a prefix that does not parse leaves `nic` at -1. A negative number is
      // refused the same way.
      nic = eq == std::string::npos ? -1 : static_cast<int>(om::parse_whole_number(item.substr(0, eq)));
    } catch (const std::exception&) {
    }
    if (nic < 0) throw UsageError(option + " takes NIC=VALUE, such as 5=192.168.1.20");
    // Only NICs that the device already reported can be set.
    auto it = current.find(nic);
    if (it == current.end()) {
      std::string nics;
      for (const auto& [n, a] : current) nics += (nics.empty() ? "" : ", ") + std::to_string(n);
      throw UsageError(option + ": this device type has no NIC " + std::to_string(nic) +
                       (nics.empty() ? std::string(" (it has no interfaces to set)") : "; its NICs are " + nics));
    }
    const std::string value = item.substr(eq + 1);
    if (!om::is_ip_address(value)) {
      throw UsageError("One or more fields contain invalid data. Please correct the issue and try again (" +
                       option + " " + item + ")");
    }
    it->second.*member = value;
  }
}

int run_set(const Globals& g, const SetOptions& o) {
  Device d = resolve_device(g, o.device);
  DeviceSession s;
  const std::optional<std::string> type = read_type(d, s, g.port);
  // This is false when the type could not be read.
  const bool vp = type == "Voxa Panel";

  const bool want_ptime = o.packet_time.has_value();
  const bool want_levels = o.levels[0] || o.levels[1] || o.levels[2];
  const bool want_sync = o.domain || o.pri1 || o.pri2 || o.slave_only || o.sync_interval[0] || o.sync_interval[1] ||
                         o.announce_interval[0] || o.announce_interval[1] || o.announce_timeout[0] ||
                         o.announce_timeout[1];
  const bool want_nics = !o.addresses.empty() || !o.netmasks.empty() || !o.gateways.empty();
  // This check comes before any settings are read, so an empty command sends nothing more.
  if (!want_ptime && !want_levels && !want_sync && !want_nics) throw UsageError("set: nothing to set; see orvo set --help");
  if (want_ptime && !packet_time_writable(type)) {
    throw UsageError("--packet-time: a " + type.value_or("device of no type") +
                     " has no global packet time to set (Zephon Core and Plexo I/O take it per sender)");
  }
  if (vp && (o.sync_interval[1] || o.announce_interval[1] || o.announce_timeout[1])) {
    throw UsageError("a Voxa Panel takes PTP settings for its first interface only");
  }

  // Values not given keep the device's current ones, as the forms hold them.
  GlobalSettings cur = read_global_settings(d, s, g.port);
  const char* level_options[3] = {"--operating-level", "--mic-headroom", "--mic-impedance-switch"};
  for (int i = 0; i < 3; ++i) {
    if (o.levels[i]) cur.levels[i] = level_value(*o.levels[i], level_options[i]);
  }
  // Only the operating level and the mic headroom get range checks here. The impedance switch
  // level is only converted.
  if (o.levels[0]) check_operating_level(om::parse_whole_number(cur.levels[0]), level_options[0]);
  if (o.levels[1]) check_mic_headroom(om::parse_whole_number(cur.levels[1]), level_options[1]);
  if (o.domain) cur.domain = whole_number(*o.domain, "--domain", 0, 127);
  if (o.pri1) cur.pri1 = whole_number(*o.pri1, "--priority1", 0, 255);
  if (o.pri2) cur.pri2 = whole_number(*o.pri2, "--priority2", 0, 255);
  // The option only accepts "true" or "false", so anything but "true" means false.
  if (o.slave_only) cur.slave_only = *o.slave_only == "true";
  // The suffix builds eth2's option names, such as "--sync-interval2", for the error messages.
  const char* suffix[2] = {"", "2"};
  for (int i = 0; i < 2; ++i) {
    if (o.sync_interval[i]) {
      cur.sync_interval[i] =
          interval_value(om::sync_values, *o.sync_interval[i], std::string("--sync-interval") + suffix[i]);
    }
    if (o.announce_interval[i]) {
      cur.announce_interval[i] =
          interval_value(om::announce_values, *o.announce_interval[i], std::string("--announce-interval") + suffix[i]);
    }
    if (o.announce_timeout[i]) {
      cur.announce_timeout[i] =
          whole_number(*o.announce_timeout[i], std::string("--announce-timeout") + suffix[i], 2, 255);
    }
  }
  std::map<int, InterfaceAddresses> nics;
  if (want_nics) {
    // Interfaces are read only when an address, netmask or gateway is given. Otherwise `nics`
    // stays empty.
    nics = read_interfaces(d, s, type, g.port);
    apply_nic_values(nics, o.addresses, &InterfaceAddresses::address, "--address");
    apply_nic_values(nics, o.netmasks, &InterfaceAddresses::netmask, "--netmask");
    apply_nic_values(nics, o.gateways, &InterfaceAddresses::gateway, "--gateway");
  }

  Value results = Value::array();
  std::string text;
  std::vector<std::string> failures;
  // Each group is sent whatever became of the ones before it. A write the device
  // refuses, or one it cannot be asked, is named on stderr and fails the command.
  auto group = [&](const std::string& name, const std::function<WriteOutcome()>& send, const std::string& note) {
    Value entry{{"group", name}};
    // Only `om::ApiError` is caught. Any other exception ends the command before the later groups
    // are sent.
    try {
      WriteOutcome w = send();
      entry["sent"] = true;
      entry["refused"] = w.refused;
      // Each refused item both marks the group in the text and fails the command.
      for (const std::string& r : w.refused) failures.push_back("the device refused " + r);
      text += name + ": sent" + (w.refused.empty() ? "" : ", refused in part") + note + "\n";
    } catch (const om::ApiError& e) {
      entry["sent"] = false;
      entry["error"] = e.what();
      failures.push_back(name + ": " + device_failure_text(e));
      text += name + ": failed\n";
    }
    results.push_back(entry);
  };
  if (want_ptime) {
    // The packet time is sent as given, since the option only accepts 125, 250 or 1000.
    group("packet time", [&] { return write_global(d, s, "hardware", {Value(*o.packet_time)}, false, g.port); }, "");
  }
  if (want_levels) {
    group("running levels", [&] {
      return write_global(d, s, "running_levels", {Value(cur.levels[0]), Value(cur.levels[1]), Value(cur.levels[2])},
                          false, g.port);
    }, "");
  }
  // The Voxa Panel flag both shapes the PTP values and is passed on to the write.
  if (want_sync) group("PTP", [&] { return write_global(d, s, "sync", sync_values_of(cur, vp), vp, g.port); }, "");
  if (want_nics) {
    // The address through which this tool reaches the device is written last.
    group("interfaces", [&] { return write_interfaces(d, s, type, nics, g.port); },
          " (if the address used here changed, reach the device at its new address)");
  }
  if (g.json) {
    print_json(Value{{"ok", failures.empty()}, {"device", d.json()}, {"writes", results}});
  } else {
    // The hint repeats the device as it was typed on the command line.
    print_text(text + "Check the result with: orvo info " + o.device + " hardware|ptp");
  }
  for (const std::string& f : failures) print_error(f);
  // Any refusal or failed group gives a failing exit status, even when the other groups were
  // written.
  return failures.empty() ? exit_ok : exit_failed;
}

}  // namespace

void add_settings_commands(CLI::App& app, Globals& g, Command& run) {
  // The options are shared with the callback below, so they outlive this function until the
  // command runs.
  auto o = std::make_shared<SetOptions>();
  CLI::App* set = add_command(app, 
      "set",
      "Change the device's packet time, running levels, PTP settings or interface addresses. Settings not given "
      "keep their current values. Interface addresses are written with a pause of half a second before each "
      "write; on a Plexo I/O the address this tool reaches the device through is written last.");
  set->add_option("DEVICE", o->device, "The device")->required();
  // Each setter writes into the shared options, so a given option fills its optional and one not
  // given leaves it empty.
  auto opt = [&](const std::string& name, std::optional<std::string>& target, const std::string& help) {
    return set->add_option_function<std::string>(name, [&target](const std::string& v) { target = v; }, help);
  };
  opt("--packet-time", o->packet_time, "Global packet time in microseconds: 125, 250 or 1000")
      ->check(CLI::IsMember({"125", "250", "1000"}));
  opt("--operating-level", o->levels[0],
      "Analogue level at 0 dBFS, in whole dBu (\"18 dBu\" or 18): 15, 18, 20, 22, 24 or 28");
  opt("--mic-headroom", o->levels[1], "Mic input headroom, in whole dB: 20 to 36 in steps of 2");
  opt("--mic-impedance-switch", o->levels[2], "Mic impedance switch level, in whole dBu");
  opt("--domain", o->domain, "PTP domain, 0 to 127");
  opt("--priority1", o->pri1, "PTP priority 1, 0 to 255");
  opt("--priority2", o->pri2, "PTP priority 2, 0 to 255");
  opt("--slave-only", o->slave_only, "PTP slave only: true or false")->check(CLI::IsMember({"true", "false"}));
  opt("--sync-interval", o->sync_interval[0], "Sync interval of eth1 (125ms, 1s, ...)");
  opt("--announce-interval", o->announce_interval[0], "Announce interval of eth1 (250ms, 1s, ...)");
  opt("--announce-timeout", o->announce_timeout[0], "Announce timeout of eth1, 2 to 255");
  opt("--sync-interval2", o->sync_interval[1], "Sync interval of eth2");
  opt("--announce-interval2", o->announce_interval[1], "Announce interval of eth2");
  opt("--announce-timeout2", o->announce_timeout[1], "Announce timeout of eth2");
  set->add_option("--address", o->addresses, "Interface address: NIC=ADDRESS (repeatable)")->type_name("NIC=IP");
  set->add_option("--netmask", o->netmasks, "Interface netmask: NIC=MASK (repeatable)")->type_name("NIC=IP");
  set->add_option("--gateway", o->gateways, "Interface gateway: NIC=GATEWAY (repeatable)")->type_name("NIC=IP");
  // Parsing only stores the closure in `run`, and `run_set` happens when the caller invokes it.
  // `g` is captured by reference and must still exist at that point.
  set->callback([&g, &run, o] { run = [&g, o] { return run_set(g, *o); }; });
}

}  // namespace orvo_cli
