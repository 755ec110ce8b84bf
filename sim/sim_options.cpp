/*
 * Reads the simulator's command line into a SimOptions value. parse_options resets to defaults,
 * then walks the arguments once, and each recognised option writes its field. Every --device value
 * goes to parse_device, which splits MODEL@ADDRESS[:PORT] and then its comma-separated options,
 * handing ones it does not match itself to parse_rtp_fault and parse_fault. Each parser reports a
 * problem by returning false with a message in error. usage_text, default_data_dir and
 * default_devices supply the help text, a default data folder and the six-device default set.
 */
#include "sim_options.h"

#include <arpa/inet.h>

#include <cstdlib>

namespace morvek_sim {
namespace {

// Accepts up to five digits and nothing else, so "+80", " 80" and "-1" fail and stoi cannot
// overflow. The value must then be at most 65535, with 0 allowed.
bool parse_port(const std::string& text, int& port) {
  if (text.empty() || text.size() > 5) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  port = std::stoi(text);
  return port <= 65535;
}

bool is_ipv4(const std::string& text) {
  in_addr a{};
  // inet_pton with AF_INET accepts only the four-part dotted-decimal form, so a host name is
  // refused.
  return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

}  // namespace

// The help text. Its option list has to be kept in step by hand with parse_options and
// parse_device, which decide what is actually accepted.
const char* usage_text() {
  return R"(Usage: morvek-sim [OPTION]... [--device DEVICE]...

Simulates Morvek devices: each answers the HTTP JSON control service under
"/morvek" on its own loopback address. Each also has an SSH shell
(user "root") that answers "tail -N FILE" over a small simulated file system
(the control-service log and a build-information file) and "reboot". Prints
one "device" line per device ("device ADDRESS:PORT MODEL ssh=PORT") and then
"ready" on standard output once every device listens.

Options:
  --device DEVICE        simulate a device; DEVICE is MODEL@ADDRESS[:PORT][,OPTION...]
                       MODEL is the model string the device reports (e.g. KM7140,
                       "TolvaX Core"); it picks a preset for every device type.
                       With no --device: six devices of different types on
                       127.0.0.2 to 127.0.0.7.
  --port N             service port of every device without its own (default
                       50002; 0 picks a free port, shown in the "device" line)
  --request-log FILE   append one JSON line per request to FILE: device,
                       connection number, method, path, headers and body
                       (bytes above 0x7F as \u00XX)
  --ssh-port N         SSH port of every device's shell (default 22; where 22
                       cannot be listened on, as without root or when taken, a
                       free port is picked; 0 always picks a free port). The
                       port is shown in each "device" line as ssh=PORT.
  --ssh-password TEXT  password of the shell's account "root" (default: the
                       demo password "morvek")
  --data-dir DIR       folder of the simulator's own files: one SSH host key
                       per device address, made on first start and kept
                       (default ~/.cache/morvek-sim)
  --reboot-downtime MS how long a device's HTTP service stays silent after its
                       shell runs "reboot" (default 5000); it then answers again
  --sap                each device announces its senders by SAP: every
                       sender's SDP (as its "/sdps" resource serves it) from
                       the device's address, soon after the sender is made
                       and every 30 s; a deletion packet when the sender is
                       removed and, for each sender, when the simulator ends
  --sap-destination ADDRESS[:PORT]
                       where the announcements go (default 239.255.255.255:9875,
                       sent out of the device's own interface with TTL 1); a
                       unicast address such as 127.0.0.1:9875 serves where "lo"
                       carries no multicast. Implies --sap.
  --sap-interval MS    how often every sender is announced again (default 30000,
                       at least 100). Implies --sap.
  --sap-replace        a sender whose SDP changes is announced anew with a
                       higher version in its "o=" line and no deletion of the
                       old announcement first, as some devices do. Implies --sap.
  --rtp                every device sends the audio of each of its enabled
                       senders as RTP: to the sender's primary and secondary
                       group and port, from the device's address, with the
                       record's TTL, DSCP, payload type, packet time, codec
                       (L16, L24 or Morvek32: 24 audio bits in each 32-bit
                       word, its top byte the label 0x40, as in AM824),
                       sample rate and channel count (its number of ports).
                       Channel k carries a 1 kHz sine at -6*k dBFS. Sending
                       starts within 250 ms of a sender's creation or
                       enabling and stops as soon when it is removed or
                       disabled. Multicast needs an interface that carries it
                       (see the guide: "lo" often does not).
  -v, --verbose        also print every request on standard error
  --list-models        print the known model strings and their device types
  --dump-state MODEL   print the preset state of MODEL as JSON (a start for
                       state=FILE) and exit
  -h, --help           show this text

Device options (after the address, separated by commas):
  name=NAME            the device's name
  state=FILE           load the whole device state from FILE: the JSON tree at
                       "/morvek", or {"morvek": tree}
  no-log               the shell has no control-service log file, so "tail" on it
                       fails as a shell's does (message on standard error, exit
                       status 1)
  reboot=MODE          what the shell does with "reboot": goes-down (the
                       default: the device goes down for the reboot downtime,
                       exit status 0); refused (nothing happens; "Call to Reboot
                       failed: Interactive authentication required." on standard
                       error, exit status 1); not-found ("-sh: reboot: not
                       found", exit status 127); no-status (the refusal's message,
                       then the channel ends without an exit status); cut (the
                       device goes down and drops the SSH connection at once,
                       without an exit status, as a real reboot does)
  rtp                  this device sends RTP as with --rtp
RTP faults of the device's streams (each implies rtp):
  rtp-loss=PERCENT[:primary|secondary]
                       leave out PERCENT % of the packets of one path, evenly
                       spread (default path: secondary)
  rtp-loss-both=PERCENT
                       leave out PERCENT % of the packets on both paths at once
                       (the same packets), evenly spread
  rtp-reorder          every 100th packet goes after the one that follows it
  rtp-duplicate        every 100th packet goes twice
  rtp-stop=primary|secondary
                       that path sends nothing
  rtp-ssrc-change=S    a new SSRC and sequence start every S seconds
  rtp-payload-type=N   send payload type N instead of the record's
Faults, each applying to every path or to one TARGET, written KIND:TARGET, where
TARGET is a path prefix such as /morvek/hardware (the path and all below it),
optionally preceded by a method: DELETE/morvek/senders
  delay=MS             answer after MS milliseconds
  hang                 accept the request and never answer
  html[=STATUS]        answer an HTML page (status 502 unless given)
  drop                 send the headers and half the body, then close
  trickle=MS           answer in three pieces MS milliseconds apart: the head after
                       MS, then each half of the body after another MS
  status=CODE          answer status CODE with {"code": CODE, "error": ...}
  status-once=CODE     as status=CODE, to the first request it matches only; the
                       later ones are answered as usual
  reply=FILE           answer the bytes of FILE with status 200

Control paths outside "/morvek" (per device):
  GET /sim/stats       {"connections": N, "requests": N}
  GET /sim/state       the whole state; PUT /sim/state replaces it
  POST /sim/swap       the device is swapped for a new box (or factory-reset): it
                       forgets every sender and receiver and every port's label,
                       and keeps its identity (hardware record, host name,
                       interfaces) and clock settings; answers {"code": 200,
                       "senders": N, "receivers": N} with the counts forgotten.
                       Senders made again get new UUIDs, so receivers elsewhere
                       that took the old ones find their sender gone.

Exit status: 0 after SIGINT or SIGTERM, 2 for a bad command line or state file,
3 when an address cannot be listened on.

Example:
  morvek-sim --device KM7140@127.0.0.5,hang:/morvek/hardware --device "TolvaX Core@127.0.0.6"
)";
}

bool parse_device(const std::string& text, DeviceOptions& device, std::string& error) {
  // The output is reset first, so nothing from an earlier call carries into this parse.
  device = DeviceOptions{};
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    parts.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  const std::string& head = parts[0];
  std::size_t at = head.rfind('@');
  if (at == std::string::npos) {
    error = "--device \"" + text + "\": expected MODEL@ADDRESS";
    return false;
  }
  device.model = head.substr(0, at);
  std::string where = head.substr(at + 1);
  // A port after the first colon applies to this device only; without one, the DeviceOptions
  // default is kept.
  if (std::size_t colon = where.find(':'); colon != std::string::npos) {
    if (!parse_port(where.substr(colon + 1), device.port)) {
      error = "--device \"" + text + "\": bad port \"" + where.substr(colon + 1) + "\"";
      return false;
    }
    where = where.substr(0, colon);
  }
  if (!is_ipv4(where)) {
    error = "--device \"" + text + "\": \"" + where + "\" is not an IPv4 address";
    return false;
  }
  device.address = where;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const std::string& opt = parts[i];
    if (opt.rfind("name=", 0) == 0) {
      device.name = opt.substr(5);
    } else if (opt.rfind("state=", 0) == 0) {
      device.state_file = opt.substr(6);
    } else if (opt == "no-log") {
      device.no_log = true;
    } else if (opt == "rtp") {
      device.rtp = true;
    } else if (std::string problem; parse_rtp_fault(opt, device.rtp_faults, problem)) {
      if (!problem.empty()) {
        error = "--device \"" + text + "\": " + problem;
        return false;
      }
      device.rtp = true;
    } else if (opt.rfind("reboot=", 0) == 0) {
      auto behaviour = parse_reboot_behaviour(opt.substr(7));
      if (!behaviour) {
        error = "--device \"" + text + "\": reboot= takes goes-down, refused, not-found, no-status or cut";
        return false;
      }
      device.reboot = *behaviour;
    } else {
      FaultRule rule;
      // parse_fault writes its own message into error, which is then prefixed with the device
      // text.
      if (!parse_fault(opt, rule, error)) {
        error = "--device \"" + text + "\": " + error;
        return false;
      }
      device.faults.push_back(std::move(rule));
    }
  }
  if (device.model.empty() && device.state_file.empty()) {
    error = "--device \"" + text + "\": a model is needed unless state=FILE is given";
    return false;
  }
  return true;
}

std::string default_data_dir() {
  // A non-empty XDG_CACHE_HOME wins, then HOME/.cache. With neither set, a folder relative to the
  // working directory is used.
  const char* cache = std::getenv("XDG_CACHE_HOME");
  if (cache && *cache) return std::string(cache) + "/morvek-sim";
  const char* home = std::getenv("HOME");
  if (home && *home) return std::string(home) + "/.cache/morvek-sim";
  return ".morvek-sim";
}

std::vector<DeviceOptions> default_devices() {
  const char* models[] = {"TolvaX Core", "KM7140", "Solid Grid Analogue 48x16 I/O", "KM7110", "KM7130", "KM7160"};
  std::vector<DeviceOptions> out;
  int host = 2;
  for (const char* m : models) {
    DeviceOptions d;
    d.model = m;
    d.address = "127.0.0." + std::to_string(host++);
    out.push_back(d);
  }
  return out;
}

bool parse_options(const std::vector<std::string>& args, SimOptions& options, std::string& error) {
  // Options are reset first. A repeated option overwrites the earlier value, except --device,
  // which appends a device each time.
  options = SimOptions{};
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes an option's value either from --name=value in the same argument or from the next
    // argument, which is then consumed by advancing i. A missing next argument is an error naming
    // the option.
    auto value = [&](std::string& out) {
      std::string name = a;
      if (std::size_t eq = a.find('='); eq != std::string::npos && a.rfind("--", 0) == 0) {
        out = a.substr(eq + 1);
        return true;
      }
      if (i + 1 >= args.size()) {
        error = "option " + name + " needs a value";
        return false;
      }
      out = args[++i];
      return true;
    };
    // Matches the exact name or the name followed by "=", so "--portx" is unknown rather than
    // taken as --port.
    auto is = [&](const char* name) {
      std::string n = name;
      return a == n || a.rfind(n + "=", 0) == 0;
    };
    // Flags without values are matched exactly, so "--rtp=1" or "--sap=yes" is an unknown option.
    if (a == "-h" || a == "--help") {
      options.help = true;
    } else if (a == "-v" || a == "--verbose") {
      options.verbose = true;
    } else if (a == "--list-models") {
      options.list_models = true;
    } else if (is("--dump-state")) {
      if (!value(options.dump_state_model)) return false;
    } else if (is("--device")) {
      std::string device_text;
      if (!value(device_text)) return false;
      DeviceOptions d;
      if (!parse_device(device_text, d, error)) return false;
      options.devices.push_back(std::move(d));
    } else if (is("--port")) {
      std::string p;
      if (!value(p)) return false;
      if (!parse_port(p, options.port)) {
        error = "--port: \"" + p + "\" is not a port number (0 to 65535)";
        return false;
      }
    } else if (is("--ssh-port")) {
      std::string p;
      if (!value(p)) return false;
      if (!parse_port(p, options.ssh_port)) {
        error = "--ssh-port: \"" + p + "\" is not a port number (0 to 65535)";
        return false;
      }
    } else if (is("--ssh-password")) {
      if (!value(options.ssh_password)) return false;
    } else if (is("--data-dir")) {
      if (!value(options.data_dir)) return false;
      // The --data-dir= form can give an empty value, which is refused here.
      if (options.data_dir.empty()) {
        error = "--data-dir needs a folder";
        return false;
      }
    } else if (is("--reboot-downtime")) {
      std::string ms;
      if (!value(ms)) return false;
      // At most nine digits keeps stoi within int range; 0 is accepted.
      if (ms.empty() || ms.size() > 9 || ms.find_first_not_of("0123456789") != std::string::npos) {
        error = "--reboot-downtime: \"" + ms + "\" is not a number of milliseconds";
        return false;
      }
      options.reboot_downtime_ms = std::stoi(ms);
    } else if (a == "--rtp") {
      options.rtp = true;
    } else if (a == "--sap") {
      options.sap = true;
    } else if (is("--sap-destination")) {
      std::string d;
      if (!value(d)) return false;
      // parse_sap_destination writes its own message into error on failure; a good destination
      // also turns SAP on.
      if (!parse_sap_destination(d, options.sap_destination, error)) return false;
      options.sap = true;
    } else if (is("--sap-interval")) {
      std::string ms;
      if (!value(ms)) return false;
      // Seven digits at most bounds the value before stoi, and the 100 ms floor is checked after
      // it: "99" fails and "100" passes.
      if (ms.empty() || ms.size() > 7 || ms.find_first_not_of("0123456789") != std::string::npos || std::stoi(ms) < 100) {
        error = "--sap-interval: \"" + ms + "\" is not a number of milliseconds from 100";
        return false;
      }
      options.sap_interval_ms = std::stoi(ms);
      options.sap = true;
    } else if (a == "--sap-replace") {
      options.sap = true;
      options.sap_replace = true;
    } else if (is("--request-log")) {
      if (!value(options.request_log)) return false;
    } else {
      // Anything else, positional arguments included, stops the parse at the first one.
      error = "unknown option \"" + a + "\" (see --help)";
      return false;
    }
  }
  return true;
}

}  // namespace morvek_sim
