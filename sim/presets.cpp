/*
 * Builds the whole simulated state tree of one device from a model string and an address.
 * make_preset looks the model up in the shared model table to get a type, picks that type's
 * TypeSpec (or the generic one), and fills the hardware, network interface, limit, PTP and port
 * records from it, with senders and receivers left null. The address's octets shape every
 * per-device identifier (second interface addresses, MAC, PTP id, host id, default name), so
 * devices on different loopback addresses do not collide. ordered_json keeps members in the order
 * they are written here.
 */
#include "presets.h"

#include <cctype>
#include <cstdio>

#include "models/model_table.h"

namespace morvek_sim {
namespace {

using Json = nlohmann::ordered_json;

// Port type codes.
enum : int { mic = 1, line = 2, aes = 3, madi = 4, gpi = 6, gpo = 7, sdi = 9, dante = 11, soundgrid = 12, selka = 14, aes67 = 16 };

// One run of ports of one type; with count 8 and name "AES " the ports are named "AES 1" to "AES
// 8".
struct PortGroup {
  int count;
  int type;
  const char* name;  // port names: name + number
};

// Everything a preset needs from a device type; packettime is in microseconds, and maxstreams
// times maxchannelsperstream gives the channel limit.
struct TypeSpec {
  const char* type;
  std::vector<int> nics;  // interface numbers, in the order the device lists them
  std::vector<PortGroup> inputs;
  std::vector<PortGroup> outputs;
  int packettime;
  bool stream_ptime;
  bool ssm;
  int maxstreams;
  int maxchannelsperstream;
};

// Built once on first call; make_preset keeps pointers into this vector, which stays alive for the
// whole run.
const std::vector<TypeSpec>& type_specs() {
  static const std::vector<TypeSpec> specs = {
      {"Tolva-X Core", {5, 6}, {}, {}, 1000, false, true, 64, 64},
      {"Selka2 IP Gateway", {5, 6}, {}, {}, 1000, false, false, 32, 16},
      {"Tolva-X Combo I/O", {5, 6}, {{8, mic, "Mic "}, {8, aes, "AES "}}, {{8, line, "Line "}, {8, aes, "AES "}},
       1000, false, true, 16, 8},
      {"Tolva-X Analogue I/O", {5, 6}, {{16, mic, "Mic "}}, {{16, line, "Line "}}, 1000, false, true, 16, 8},
      {"Tolva-X AES3 I/O", {5, 6}, {{16, aes, "AES "}}, {{16, aes, "AES "}}, 1000, false, true, 16, 8},
      {"Tolva-X AES I/O", {5, 6}, {{8, aes, "AES "}}, {{8, aes, "AES "}}, 1000, false, true, 8, 8},
      {"Selka2-AoIP box", {5, 6}, {{8, selka, "Selka "}}, {{8, selka, "Selka "}}, 1000, false, false, 8, 8},
      {"Zephon Core", {0, 1, 2, 3, 4, 5, 6, 7}, {}, {}, 125, true, true, 128, 64},
      {"Plexo I/O", {0, 1, 2, 3}, {{16, madi, "MADI "}, {8, dante, "Dante "}, {8, sdi, "SDI "}},
       {{16, madi, "MADI "}, {8, dante, "Dante "}, {4, gpo, "GPO "}}, 125, true, true, 32, 16},
      {"Solid Grid I/O", {0, 1}, {{32, soundgrid, "SG "}}, {{32, soundgrid, "SG "}}, 1000, true, false, 32, 8},
      {"SG Digital AES 32x32 I/O", {0, 1}, {{32, aes, "AES "}}, {{32, aes, "AES "}}, 1000, false, false, 32, 8},
      {"SG Digital AES 16x16 I/O", {0, 1}, {{16, aes, "AES "}}, {{16, aes, "AES "}}, 1000, false, false, 16, 8},
      {"SG Analogue 48x16 I/O", {0, 1}, {{48, mic, "Mic "}}, {{16, line, "Line "}}, 1000, false, false, 32, 8},
      {"SG Analogue 24x8 I/O", {0, 1}, {{24, mic, "Mic "}}, {{8, line, "Line "}}, 1000, false, false, 16, 8},
      {"SG Analogue 12x4 I/O", {0, 1}, {{12, mic, "Mic "}}, {{4, line, "Line "}}, 1000, false, false, 8, 8},
      {"SG Analogue 32x32 I/O", {0, 1}, {{32, mic, "Mic "}}, {{32, line, "Line "}}, 1000, false, false, 32, 8},
      {"Voxa Panel", {0}, {{4, mic, "Mic "}, {2, gpi, "GPI "}}, {{4, line, "Line "}, {2, gpo, "GPO "}}, 1000, false,
       false, 8, 8},
  };
  return specs;
}

// Generic device for a model string of no known type.
const TypeSpec& generic_spec() {
  // Used when the model maps to no type or its type has no entry here; the empty type string marks
  // it as generic.
  static const TypeSpec type_def{"", {5, 6}, {{8, aes67, "In "}}, {{8, aes67, "Out "}}, 1000, false, false, 16, 8};
  return type_def;
}

std::vector<int> octets(std::string_view address) {
  std::vector<int> out;
  int a = 0, b = 0, c = 0, d = 0;
  if (std::sscanf(std::string(address).c_str(), "%d.%d.%d.%d", &a, &b, &c, &d) == 4) return {a, b, c, d};
  return {127, 0, 0, 2};
}

// Two lower-case hex digits of the low byte: 10 gives "0a", 266 also gives "0a".
std::string hex2(int v) {
  char buf[4];
  std::snprintf(buf, sizeof buf, "%02x", v & 0xFF);
  return buf;
}

// Port numbers count on across groups: Plexo I/O inputs give keys "1" to "16" for MADI, then "17"
// to "24" for Dante 1 to Dante 8. A device with no ports of that direction gets null, not an empty
// object.
Json port_table(const std::vector<PortGroup>& groups) {
  if (groups.empty()) return nullptr;
  Json table = Json::object();
  int number = 1;
  for (const PortGroup& g : groups) {
    for (int i = 1; i <= g.count; ++i, ++number) {
      Json io = Json::object();
      io["type"] = g.type;
      io["username"] = "";
      io["name"] = std::string(g.name) + std::to_string(i);
      Json rec = Json::object();
      rec["ioport"] = io;
      table[std::to_string(number)] = rec;
    }
  }
  return table;
}

}  // namespace

Preset make_preset(std::string_view model, std::string_view address, std::string_view name) {
  const TypeSpec* type_def = &generic_spec();
  std::string type;
  for (const models::ModelEntry& m : models::model_table()) {
    // The whole table is scanned, so the last entry for the model sets the type.
    if (m.model == model) type = m.type;
  }
  for (const TypeSpec& s : type_specs()) {
    if (!type.empty() && type == s.type) type_def = &s;
  }
  std::vector<int> o = octets(address);
  // Only devices with ports get mic headroom and impedance values; cores and gateways get 0.
  bool is_io = !type_def->inputs.empty() || !type_def->outputs.empty();

  Json nics = Json::object();
  bool first = true;
  for (int n : type_def->nics) {
    Json nic = Json::object();
    // Only the first interface takes the given address; the others sit on 192.168.(100 + n) with
    // the last octet of the address, or 1 when that octet is 0.
    nic["address"] = first ? std::string(address)
                           : "192.168." + std::to_string(100 + n) + "." + std::to_string(o[3] == 0 ? 1 : o[3]);
    nic["bandwidthutilisation"] = 0.0;
    nic["gateway"] = first ? std::string("0.0.0.0") : "192.168." + std::to_string(100 + n) + ".254";
    nic["ipallocation"] = "static";
    nic["linkspeed"] = 1000;
    nic["mac"] = "02:4d:" + hex2(o[1]) + ":" + hex2(o[2]) + ":" + hex2(o[3]) + ":" + hex2(n);
    nic["mtu"] = 1500;
    nic["name"] = "eth" + std::to_string(n);
    nic["netmask"] = first ? std::string("255.0.0.0") : std::string("255.255.255.0");
    nic["primary"] = first;
    nic["up"] = true;
    nics[std::to_string(n)] = nic;
    first = false;
  }

  Json limits = Json::object();
  // Devices at 125 µs packet time allow a lower link offset of 250, all others 1000.
  limits["linkoffsetrange"] = Json::array({type_def->packettime == 125 ? 250 : 1000, 20000});
  // Plexo I/O: 32 streams of 16 channels gives 512.
  limits["maxchannels"] = type_def->maxstreams * type_def->maxchannelsperstream;
  limits["maxchannelsperstream"] = type_def->maxchannelsperstream;
  limits["maxstreams"] = type_def->maxstreams;
  limits["supportedcodecs"] = Json::array({"L24", "Morvek32"});
  limits["supportedpackettimes"] = Json::array({125, 250, 1000});
  limits["supportedsamplerates"] = Json::array({48000});
  limits["supportsstreamptime"] = type_def->stream_ptime;
  limits["supportsstreamsamplerate"] = false;
  limits["supportsunicast"] = false;
  limits["supportssourcespecificmulticast"] = type_def->ssm;

  // The host name (hid-slot-pri.local) differs for every loopback address: 127.0.c.d
  // gives Mccdd, other addresses Mbbccdd.
  std::string hid = "M" + (o[1] == 0 ? std::string() : hex2(o[1])) + hex2(o[2]) + hex2(o[3]);
  for (char& c : hid) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The generic spec's type is empty, so the model string itself is shown.
  std::string shown_type = type_def->type[0] ? type_def->type : std::string(model);

  Json hw = Json::object();
  hw["description"] = shown_type + " (simulated)";
  hw["errors"] = Json::array();
  hw["hid"] = hid;
  hw["limits"] = limits;
  hw["locked"] = false;
  hw["manufacturer"] = "Morvek Audio";
  hw["micheadroom"] = is_io ? 240 : 0;
  hw["micimpedanceswitch"] = is_io ? 180 : 0;
  hw["model"] = std::string(model);
  hw["name"] = name.empty() ? shown_type + " " + std::to_string(o[3]) : std::string(name);
  hw["nics"] = nics;
  hw["operatinglevel"] = 180;
  hw["packettime"] = type_def->packettime;
  hw["primary"] = true;
  hw["protocols"] = Json::array({"morvek_hca"});
  hw["reboot"] = false;
  hw["samplerate"] = 48000;
  hw["slot"] = 1;

  Json ptp = Json::object();
  ptp["announceinterval"] = Json::array({1, 1});
  ptp["announcetimeout"] = Json::array({3, 3});
  ptp["clockaccuracy"] = 254;
  ptp["delreqinterval"] = 0;
  ptp["domain"] = 0;
  ptp["e2e"] = true;
  ptp["gmid"] = "00-1d-c1-ff-fe-0e-10-01";
  ptp["id"] = "02-4d-" + hex2(o[1]) + "-ff-fe-" + hex2(o[2]) + "-" + hex2(o[3]) + "-01";
  ptp["meanpathdelay"] = 1250;
  ptp["offsetfrommaster"] = -12;
  ptp["pri1"] = 128;
  ptp["pri2"] = 128;
  ptp["slaveonly"] = true;
  ptp["status"] = Json::array({"SLAVE", "PASSIVE"});
  ptp["stepsremoved"] = 1;
  ptp["syncinterval"] = Json::array({-3, -3});
  ptp["twostep"] = false;

  Json tree = Json::object();
  tree["hardware"] = hw;
  // port_table yields null for a direction with no ports.
  tree["input"] = port_table(type_def->inputs);
  tree["output"] = port_table(type_def->outputs);
  tree["receivers"] = nullptr;
  tree["senders"] = nullptr;
  Json sync = Json::object();
  sync["ptp"] = ptp;
  tree["sync"] = sync;

  Preset preset;
  preset.state = Json::object();
  preset.state["morvek"] = tree;
  preset.device_type = type_def->type;
  // The type of the first input group, or aes67 for devices with no inputs; the generic spec gives
  // aes67 as well.
  preset.default_port_type = is_io ? (type_def->inputs.empty() ? aes67 : type_def->inputs.front().type) : aes67;
  return preset;
}

}  // namespace morvek_sim
