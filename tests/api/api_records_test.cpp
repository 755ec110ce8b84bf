// Hardware and PTP record reads against morvek-sim: settings lists, address list
// and display texts, and the reply shapes that make them fail.
#include <gtest/gtest.h>

#include "api/orvo_module.h"
#include "sim_process.h"

using orvo_module::Value;
using orvo_test::SimProcess;

namespace {

// nics lists "6" before "5", against numeric order, so the expected text shows whether interfaces
// keep the device's order; the quotes and é in description, the apostrophe in name, null, true and
// the real samplerate exercise the value spellings.
const char* const hardware_record = R"JSON({"model": "KM7140", "description": "Desk \"A\" \u00e9", "errors": [], "hid": "A7", "locked": true,
 "manufacturer": "Morvek Audio", "micheadroom": 240, "micimpedanceswitch": 180, "name": "it's", "operatinglevel": 180,
 "packettime": 125, "primary": null, "protocols": ["morvek_hca", "x"], "reboot": false, "samplerate": 48000.0, "slot": 3,
 "nics": {"6": {"address": "192.168.106.9", "bandwidthutilisation": 0.5, "gateway": "192.168.106.254", "ipallocation": "static",
   "linkspeed": 1000, "mac": "02:4d:00:00:09:06", "mtu": 1500, "name": "eth6", "netmask": "255.255.255.0", "primary": false, "up": true},
   "5": {"up": false, "address": "127.0.0.9", "bandwidthutilisation": 1e-05, "gateway": "0.0.0.0", "ipallocation": "dhcp",
   "linkspeed": 100, "mac": "02:4d:00:00:09:05", "mtu": 9000, "name": "eth5", "netmask": "255.0.0.0", "primary": true}},
 "limits": {"linkoffsetrange": [250, 20000], "maxchannels": 512, "maxchannelsperstream": 16, "maxstreams": 32,
   "supportedcodecs": ["L24", "Morvek32"], "supportedpackettimes": [125, 250, 1000], "supportedsamplerates": [48000],
   "supportsstreamptime": true, "supportsstreamsamplerate": false, "supportsunicast": null, "supportssourcespecificmulticast": true}})JSON";

const char* const hardware_text = R"TEXT([
   "description: Desk \"A\" \u00e9",
   "errors: []",
   "hid: A7",
   "locked: True",
   "manufacturer: Morvek Audio",
   "micheadroom: 240",
   "micimpedanceswitch: 180",
   "model: KM7140",
   "name: it's",
   "operatinglevel: 180",
   "packettime: 125",
   "primary: None",
   "protocols: ['morvek_hca', 'x']",
   "reboot: False",
   "samplerate: 48000.0",
   "slot: 3",
   "nics:",
   [
      {
         "6": [
            "address: 192.168.106.9",
            "bandwidthutilisation: 0.5",
            "gateway: 192.168.106.254",
            "ipallocation: static",
            "linkspeed: 1000",
            "mac: 02:4d:00:00:09:06",
            "mtu: 1500",
            "name: eth6",
            "netmask: 255.255.255.0",
            "primary: False",
            "up: True"
         ]
      },
      {
         "5": [
            "address: 127.0.0.9",
            "bandwidthutilisation: 1e-05",
            "gateway: 0.0.0.0",
            "ipallocation: dhcp",
            "linkspeed: 100",
            "mac: 02:4d:00:00:09:05",
            "mtu: 9000",
            "name: eth5",
            "netmask: 255.0.0.0",
            "primary: True",
            "up: False"
         ]
      }
   ],
   "limits-linkoffsetrange: [250, 20000]",
   "limits-maxchannels: 512",
   "limits-maxchannelsperstream: 16",
   "limits-maxstreams: 32",
   "limits-supportedcodecs: ['L24', 'Morvek32']",
   "limits-supportedpackettimes: [125, 250, 1000]",
   "limits-supportedsamplerates: [48000]",
   "limits-supportsstreamptime: True",
   "limits-supportsstreamsamplerate: False",
   "limits-supportsunicast: None"
])TEXT";

// announceinterval, announcetimeout, syncinterval and status are two-element arrays, which the
// settings list unpacks into separate values.
const char* const ptp_record = R"JSON({"announceinterval": [1, -2], "announcetimeout": [3, 3], "clockaccuracy": 254, "delreqinterval": 0, "domain": 0,
 "e2e": true, "gmid": "00-1d-c1", "id": "02-4d", "meanpathdelay": 1250.5, "offsetfrommaster": -12, "pri1": 128, "pri2": 127,
 "slaveonly": false, "status": ["S0", "S1"], "stepsremoved": 1, "syncinterval": [-3, -7], "twostep": null})JSON";

// Same spellings as the hardware text, one line per member in alphabetical order, with nothing
// flattened or nested.
const char* const ptp_text = R"TEXT([
   "announceinterval: [1, -2]",
   "announcetimeout: [3, 3]",
   "clockaccuracy: 254",
   "delreqinterval: 0",
   "domain: 0",
   "e2e: True",
   "gmid: 00-1d-c1",
   "id: 02-4d",
   "meanpathdelay: 1250.5",
   "offsetfrommaster: -12",
   "pri1: 128",
   "pri2: 127",
   "slaveonly: False",
   "status: ['S0', 'S1']",
   "stepsremoved: 1",
   "syncinterval: [-3, -7]",
   "twostep: None"
])TEXT";

// Members are built before the constructor body runs, so sim exists when the two records replace
// the simulator's /hardware and /sync/ptp state, and every test starts from those records.
class ApiRecords : public ::testing::Test {
 protected:
  ApiRecords() {
    sim.patch_state("/hardware", Value::parse(hardware_record));
    sim.patch_state("/sync/ptp", Value::parse(ptp_record));
  }
  SimProcess sim{"KM7140"};
  orvo_module::HttpSession session;
  std::string ip() const { return sim.address(); }
  int port() const { return sim.port(); }
};

// The flag arguments after the index are child, dropdowns and just_addresses, as the comments
// below name them; child alone selects the display text, which is identical to
// get_hardware_display_text.
TEST_F(ApiRecords, HardwareDisplayTextInFixedLineOrderWithInterfacesInDeviceOrder) {
  EXPECT_EQ(orvo_module::get_hardware_display_text(ip(), session, port()), hardware_text);
  auto result = orvo_module::get_hardware_info(ip(), session, -1, true, false, false, port());
  ASSERT_TRUE(std::holds_alternative<std::string>(result));
  EXPECT_EQ(std::get<std::string>(result), hardware_text);
  // Without `child` the display form gives nothing back.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(orvo_module::get_hardware_info(ip(), session, -1, false, false,
                                                                                    false, port())));
}

// get_sync_info has one flag fewer, index followed by child and dropdowns; child alone gives the
// same text as get_sync_display_text.
TEST_F(ApiRecords, PtpDisplayText) {
  EXPECT_EQ(orvo_module::get_sync_display_text(ip(), session, port()), ptp_text);
  auto result = orvo_module::get_sync_info(ip(), session, -1, true, false, port());
  EXPECT_EQ(std::get<std::string>(result), ptp_text);
}

// Five settings: 125 from packettime, then samplerate kept as the real 48000.0 so that value_text
// spells it "48000.0", then 180, 240 and 180.
TEST_F(ApiRecords, HardwareSettingsListAndOneIndex) {
  auto list = orvo_module::get_hardware_settings(ip(), session, port());
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0], 125);
  EXPECT_EQ(orvo_module::value_text(list[1]), "48000.0");
  EXPECT_EQ(list[2], 180);
  EXPECT_EQ(list[3], 240);
  EXPECT_EQ(list[4], 180);
  auto via_flags = orvo_module::get_hardware_info(ip(), session, -1, false, true, false, port());
  EXPECT_EQ(std::get<std::vector<Value>>(via_flags), list);
  // With dropdowns and an index, the result is that entry's text; 5 is one past the end and throws
  // ArgumentError, while -1 asks for the whole list.
  EXPECT_EQ(std::get<std::string>(orvo_module::get_hardware_info(ip(), session, 2, false, true, false, port())), "180");
  EXPECT_EQ(orvo_module::get_hardware_setting_text(ip(), session, 1, port()), "48000.0");
  EXPECT_THROW(orvo_module::get_hardware_info(ip(), session, 5, false, true, false, port()), orvo_module::ArgumentError);
  // `dropdowns` is looked at before `just_addresses`.
  EXPECT_EQ(std::get<std::vector<Value>>(orvo_module::get_hardware_info(ip(), session, -1, true, true, true, port())),
            list);
}

// Four values per interface in the device's order: address, netmask, gateway and then the up flag,
// which is why "6", being up, ends its group with true and "5" ends with false.
TEST_F(ApiRecords, AddressListFollowsTheDevicesInterfaceOrder) {
  auto list = orvo_module::get_hardware_addresses(ip(), session, port());
  std::vector<Value> expected = {"192.168.106.9", "255.255.255.0", "192.168.106.254", true,
                                 "127.0.0.9",     "255.0.0.0",     "0.0.0.0",         false};
  EXPECT_EQ(list, expected);
  EXPECT_EQ(std::get<std::vector<Value>>(orvo_module::get_hardware_info(ip(), session, -1, true, false, true, port())),
            expected);
  // A form reads only what it needs: an entry without its bandwidth figure still
  // gives its addresses and fails the display text alone.
  sim.erase_state("/hardware/nics/5/bandwidthutilisation");
  EXPECT_EQ(orvo_module::get_hardware_addresses(ip(), session, port()), expected);
  EXPECT_THROW(orvo_module::get_hardware_display_text(ip(), session, port()), orvo_module::ReplyShapeError);
}

// An empty nics object gives no addresses, and the display text keeps the "nics:" line followed by
// an empty array before the limits lines.
TEST_F(ApiRecords, NoInterfacesGiveAnEmptyListAndEmptyArray) {
  sim.patch_state("/hardware/nics", Value::object());
  EXPECT_TRUE(orvo_module::get_hardware_addresses(ip(), session, port()).empty());
  std::string text = orvo_module::get_hardware_display_text(ip(), session, port());
  EXPECT_NE(text.find("   \"nics:\",\n   [],\n   \"limits-linkoffsetrange: [250, 20000]\""), std::string::npos) << text;
}

// Twelve values: the announceinterval and announcetimeout pairs, a 0, pri1 and pri2, the
// syncinterval pair, slaveonly false and the status pair; so indexes 10 and 11 are the status
// pair, 8 is -7 and 12 throws ArgumentError.
TEST_F(ApiRecords, PtpSettingsListAndStatusPair) {
  auto list = orvo_module::get_sync_settings(ip(), session, port());
  std::vector<Value> expected = {1, -2, 3, 3, 0, 128, 127, -3, -7, false, "S0", "S1"};
  EXPECT_EQ(list, expected);
  EXPECT_EQ(std::get<std::string>(orvo_module::get_sync_info(ip(), session, 10, false, true, port())), "S0");
  EXPECT_EQ(orvo_module::get_sync_setting_text(ip(), session, 11, port()), "S1");
  EXPECT_EQ(orvo_module::get_sync_setting_text(ip(), session, 8, port()), "-7");
  EXPECT_THROW(orvo_module::get_sync_setting_text(ip(), session, 12, port()), orvo_module::ArgumentError);
}

// A one-element status fails every index, even -1 and those before the pair, so the list is
// checked whole whatever index is asked.
TEST_F(ApiRecords, ShortPairFailsEveryIndexOfTheSettingsList) {
  sim.patch_state("/sync/ptp/status", Value::array({"S0"}));
  for (int index : {-1, 0, 9, 10, 11}) {
    EXPECT_THROW(orvo_module::get_sync_info(ip(), session, index, false, true, port()), orvo_module::ReplyShapeError)
        << index;
  }
  // The display text shows the pair whole, whatever its length.
  EXPECT_NE(orvo_module::get_sync_display_text(ip(), session, port()).find("\"status: ['S0']\""), std::string::npos);
}

// Each case restores the fixture state, changes one member, then runs every read of that record;
// at least one read must throw ReplyShapeError naming the member, and any other exception escapes
// the catch and fails the test.
TEST_F(ApiRecords, WrongShapesAndMissingMembersFail) {
  struct Case {
    const char* pointer;
    const char* value;  // "" = remove the member
  } cases[] = {
      {"/hardware/packettime", ""},
      {"/hardware/nics", "[]"},
      {"/hardware/nics", "null"},
      {"/hardware/limits", "\"none\""},
      {"/hardware/limits/maxstreams", ""},
      {"/sync/ptp/syncinterval", "{\"0\": 1, \"1\": 2}"},
      {"/sync/ptp/announcetimeout", "3"},
      {"/sync/ptp/domain", ""},
      {"/sync/ptp/twostep", ""},
  };
  // One copy is taken before the loop, so no case sees another case's change.
  Value pristine = sim.state();
  for (const Case& c : cases) {
    sim.set_state(pristine);
    if (*c.value) {
      sim.patch_state(c.pointer, Value::parse(c.value));
    } else {
      sim.erase_state(c.pointer);
    }
    // rfind at position 0 matches only at the start, so this is a prefix test for /hardware.
    bool hardware = std::string(c.pointer).rfind("/hardware", 0) == 0;
    try {
      if (hardware) {
        orvo_module::get_hardware_settings(ip(), session, port());
        orvo_module::get_hardware_addresses(ip(), session, port());
        orvo_module::get_hardware_display_text(ip(), session, port());
      } else {
        orvo_module::get_sync_settings(ip(), session, port());
        orvo_module::get_sync_display_text(ip(), session, port());
      }
      ADD_FAILURE() << "no failure for " << c.pointer << " = " << c.value;
    } catch (const orvo_module::ReplyShapeError& e) {
      // The text after the last slash, e.g. "/hardware/limits/maxstreams" gives "maxstreams".
      std::string leaf = std::string(c.pointer).substr(std::string(c.pointer).rfind('/') + 1);
      EXPECT_NE(std::string(e.what()).find(leaf), std::string::npos) << e.what();
    }
  }
}

// These replies are valid JSON of the wrong shape, so they fail as ReplyShapeError rather than
// NotJsonError.
TEST_F(ApiRecords, ARecordThatIsNotAnObjectFails) {
  sim.patch_state("/hardware", Value::array({1, 2}));
  EXPECT_THROW(orvo_module::get_hardware_settings(ip(), session, port()), orvo_module::ReplyShapeError);
  EXPECT_THROW(orvo_module::get_hardware_display_text(ip(), session, port()), orvo_module::ReplyShapeError);
  sim.patch_state("/sync/ptp", nullptr);
  EXPECT_THROW(orvo_module::get_sync_settings(ip(), session, port()), orvo_module::ReplyShapeError);
}

// Device 0 answers HTML on its hardware path and device 1 drops connections on its sync path; the
// record reads pass NotJsonError and TransportError on unchanged. Each device's other record still
// reads in full, giving 12 sync settings and 5 hardware settings.
TEST(ApiRecordsFaults, RecordReadsPassTransportAndDecodingFailuresOn) {
  SimProcess sim({{"KM7140", {"html:/morvek/hardware"}, ""}, {"KM7140", {"drop:/morvek/sync"}, ""}});
  orvo_module::HttpSession session;
  EXPECT_THROW(orvo_module::get_hardware_info(sim.address(0), session, -1, true, false, false, sim.port(0)),
               orvo_module::NotJsonError);
  EXPECT_THROW(orvo_module::get_sync_info(sim.address(1), session, 10, false, true, sim.port(1)),
               orvo_module::TransportError);
  // The hardware device's PTP record is fine, and so is the other's hardware record.
  EXPECT_EQ(orvo_module::get_sync_settings(sim.address(0), session, sim.port(0)).size(), 12u);
  EXPECT_EQ(orvo_module::get_hardware_settings(sim.address(1), session, sim.port(1)).size(), 5u);
}

}  // namespace
