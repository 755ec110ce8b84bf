// The simulated device's resource tree, stream records, port tables and SDP,
// in-process (the HTTP side is exercised by the API tests against the binary).
#include <gtest/gtest.h>

#include "models/model_table.h"
#include "presets.h"
#include "sdp_writer.h"
#include "sim_device.h"
#include "sim_options.h"

using morvek_sim::Json;
using morvek_sim::SimDevice;

namespace {

// Parses the reply's body text as JSON, so every reply checked through it must carry a JSON body,
// errors included.
Json body_of(const morvek_sim::SimReply& r) { return Json::parse(r.body); }

Json sender_record(const std::string& label, Json ports) {
  return Json{{"nics", {0, 1}},        {"locked", false},        {"ports", ports},
              {"username", label},     {"transportips", {"239.1.2.3", "239.1.2.4"}},
              {"udpports", {700, 702}}, {"ptime", 125},           {"mediaclockoffset", 0},
              {"enabled", true},       {"codec", "L24"},         {"samplerate", 48000},
              {"dscp", 34},            {"ttl", 64},              {"payloadtype", 97}};
}

// Each model of the table must give a preset of the table's type and model, a non-empty nics
// object, 11 limits and two values for each of the four PTP settings.
TEST(SimDevice, PresetsExistForEveryDeviceTypeAndChooseByModel) {
  std::set<std::string> types;
  for (const auto& m : models::model_table()) {
    morvek_sim::Preset p = morvek_sim::make_preset(m.model, "127.0.0.9");
    EXPECT_EQ(p.device_type, m.type) << m.model;
    const Json& hw = p.state["morvek"]["hardware"];
    EXPECT_EQ(hw["model"], std::string(m.model));
    EXPECT_TRUE(hw["nics"].is_object() && !hw["nics"].empty()) << m.model;
    EXPECT_EQ(hw["limits"].size(), 11u);
    for (const char* pair : {"announceinterval", "announcetimeout", "syncinterval", "status"}) {
      EXPECT_EQ(p.state["morvek"]["sync"]["ptp"][pair].size(), 2u);
    }
    types.insert(p.device_type);
  }
  // The 17 here is the number of distinct device types the model table holds, so adding a type to
  // the table changes it.
  EXPECT_EQ(types.size(), 17u);
  // Cores carry no port tables until they carry streams; I/O devices list theirs.
  EXPECT_TRUE(morvek_sim::make_preset("KM7130", "127.0.0.9").state["morvek"]["input"].is_null());
  // An I/O device's input table has one record per physical input, 48 for the 48x16 model, while a
  // core's is null.
  EXPECT_EQ(morvek_sim::make_preset("Solid Grid Analogue 48x16 I/O", "127.0.0.9").state["morvek"]["input"].size(), 48u);
  // An unknown model still gives a whole device reporting that model.
  EXPECT_EQ(morvek_sim::make_preset("KM9999", "127.0.0.9").state["morvek"]["hardware"]["model"], "KM9999");
}

// GET follows the path one segment at a time through the state tree. A number indexes an array, so
// syncinterval/1 is its second value, -3.
TEST(SimDevice, GetAnswersEveryRecordMemberAndElement) {
  SimDevice d(morvek_sim::make_preset("KM7140", "127.0.0.9").state);
  EXPECT_EQ(body_of(d.handle("GET", "/morvek/hardware/model", "")), "KM7140");
  EXPECT_EQ(body_of(d.handle("GET", "/morvek/hardware/nics/0/address", "")), "127.0.0.9");
  EXPECT_EQ(body_of(d.handle("GET", "/morvek/sync/ptp/syncinterval/1", "")), -3);
  EXPECT_TRUE(body_of(d.handle("GET", "/morvek", "")).contains("input"));
  // An unknown key, index 2 of a two-value array, an empty segment from the double slash and a
  // root other than /morvek each give 404, with the same code in the JSON body.
  for (const char* missing : {"/morvek/hardware/nope", "/morvek/sync/ptp/syncinterval/2", "/morvek//hardware", "/other"}) {
    auto r = d.handle("GET", missing, "");
    EXPECT_EQ(r.status, 404) << missing;
    EXPECT_EQ(body_of(r)["code"], 404) << missing;
  }
}

// POST keeps each value's JSON kind: a number only for a number, a boolean only for a boolean, a
// quoted string only for a string.
TEST(SimDevice, PostReplacesValuesOfTheSameKindOnly) {
  SimDevice d(morvek_sim::make_preset("KM7140", "127.0.0.9").state);
  EXPECT_EQ(d.handle("POST", "/morvek/hardware/packettime", "250").status, 200);
  EXPECT_EQ(body_of(d.handle("GET", "/morvek/hardware/packettime", "")), 250);
  EXPECT_EQ(d.handle("POST", "/morvek/sync/ptp/slaveonly", "false").status, 200);
  // Posting to one element replaces only that element; the other stays, giving {1, -2}.
  EXPECT_EQ(d.handle("POST", "/morvek/sync/ptp/announceinterval/1", "-2").status, 200);
  EXPECT_EQ(body_of(d.handle("GET", "/morvek/sync/ptp/announceinterval", "")), Json({1, -2}));
  EXPECT_EQ(d.handle("POST", "/morvek/hardware/nics/1/address", "\"10.0.0.1\"").status, 200);
  struct Bad {
    const char* path;
    const char* body;
    int status;
  } bad[] = {{"/morvek/hardware/packettime", "abc", 400},
             {"/morvek/hardware/packettime", "\"250\"", 400},
             {"/morvek/sync/ptp/slaveonly", "1", 400},
             {"/morvek/hardware/nics/1/address", "10.0.0.1", 400},
             {"/morvek/hardware/nosuch", "1", 404}};
  for (const Bad& b : bad) {
    auto r = d.handle("POST", b.path, b.body);
    EXPECT_EQ(r.status, b.status) << b.path << " " << b.body;
    EXPECT_TRUE(body_of(r)["error"].is_string());
  }
}

TEST(SimDevice, StreamsAreCreatedReadChangedAndDeleted) {
  SimDevice d(morvek_sim::make_preset("KM7140", "127.0.0.9").state);
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string path = "/morvek/senders/" + uuid;
  // With no streams the senders collection reads as null, not as an empty object.
  EXPECT_TRUE(body_of(d.handle("GET", "/morvek/senders", "")).is_null());
  auto missing = d.handle("GET", path, "");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(body_of(missing)["code"], 404);

  // PUT of a whole record creates the stream. The device adds members of its own, such as
  // bandwidth and sessionid, seen on the next GET.
  EXPECT_EQ(d.handle("PUT", path, sender_record("Desk 1", {17, 18}).dump()).status, 200);
  Json rec = body_of(d.handle("GET", path, ""));
  EXPECT_EQ(rec["username"], "Desk 1");
  EXPECT_TRUE(rec.contains("bandwidth") && rec.contains("sessionid"));
  // The sender's ports 17 and 18 are inputs, so input 17's port record takes the sender's label.
  EXPECT_EQ(body_of(d.handle("GET", "/morvek/input/17/ioport/username", "")), "Desk 1");

  // Label rules: empty and over 31 characters are refused with the record path in the error.
  for (const std::string& label : {std::string(), std::string(32, 'x')}) {
    // Both an empty label and one of 32 characters give 400, and the error begins with the
    // record's path, here a 36-character id.
    auto r = d.handle("PUT", "/morvek/senders/" + std::string(36, 'a'), sender_record(label, {1}).dump());
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(body_of(r)["error"].get<std::string>().find("/morvek/senders/" + std::string(36, 'a') + ": bad label"),
              std::string::npos);
  }
  // 31 characters is the longest label accepted. The id path + "x" makes a second sender, which is
  // deleted below.
  EXPECT_EQ(d.handle("PUT", path + "x", sender_record(std::string(31, 'y'), {1}).dump()).status, 200);

  // A new label is followed by the ports.
  EXPECT_EQ(d.handle("POST", path + "/username", "\"Desk 2\"").status, 200);
  // Relabelling the sender through its username member relabels its second port, 18, too.
  EXPECT_EQ(body_of(d.handle("GET", "/morvek/input/18/ioport/username", "")), "Desk 2");
  // An element POST on udpports changes only the primary port: {700, 702} becomes {710, 702}.
  EXPECT_EQ(d.handle("POST", path + "/udpports/0", "710").status, 200);
  EXPECT_EQ(body_of(d.handle("GET", path + "/udpports", "")), Json({710, 702}));

  EXPECT_EQ(d.handle("DELETE", path, "").status, 200);
  // A second DELETE of the same stream finds nothing and gives 404.
  EXPECT_EQ(d.handle("DELETE", path, "").status, 404);
  EXPECT_EQ(d.handle("DELETE", path + "x", "").status, 200);
  // With both senders deleted the collection is null again.
  EXPECT_TRUE(body_of(d.handle("GET", "/morvek/senders", "")).is_null());
  // DELETE is allowed only on records such as streams and port records; on the hardware branch it
  // gives 405.
  EXPECT_EQ(d.handle("DELETE", "/morvek/hardware", "").status, 405);
}

TEST(SimDevice, CoreMakesPortRecordsForItsStreamsAndDropsEmptyTables) {
  SimDevice d(morvek_sim::make_preset("TolvaX Core", "127.0.0.9").state, 16);
  Json receiver = {{"nics", {5, 6}}, {"locked", false}, {"username", "Rx"}, {"ports", {Json::array(), Json::array()}},
                   {"samplerate", 48000}, {"linkoffset", 2000}, {"enabled", true}, {"sender", nullptr}};
  // The receiver has two empty port lists, and the core makes one output record for each, keyed
  // "1" and "2".
  EXPECT_EQ(d.handle("PUT", "/morvek/receivers/r1", receiver.dump()).status, 200);
  Json output = body_of(d.handle("GET", "/morvek/output", ""));
  ASSERT_EQ(output.size(), 2u);
  EXPECT_EQ(output["1"]["ioport"]["username"], "Rx");
  EXPECT_EQ(output["1"]["ioport"]["type"], 16);
  // Deleting both port records empties the table, and an empty table reads as null, not as {}.
  EXPECT_EQ(d.handle("DELETE", "/morvek/output/1", "").status, 200);
  EXPECT_EQ(d.handle("DELETE", "/morvek/output/2", "").status, 200);
  EXPECT_TRUE(body_of(d.handle("GET", "/morvek/output", "")).is_null());
}

// A device's ports are hardware: a stream on a port it does not list is refused and
// makes no port record; deleting a port record clears its assignment, and the freed port
// takes a new stream.
TEST(SimDevice, PortsAreHardwareRefusedBeyondTheTableAndFreedByDelete) {
  SimDevice d(morvek_sim::make_preset("KM7140", "127.0.0.9").state);  // 32 inputs, 28 outputs
  const Json outputs_before = body_of(d.handle("GET", "/morvek/output", ""));
  ASSERT_EQ(outputs_before.size(), 28u);
  Json receiver = {{"nics", {0, 1}}, {"username", "Wide"}, {"ports", Json::array()}, {"linkoffset", 2000},
                   {"sender", nullptr}};
  // Ports 27 to 30 each go in a one-port list. 29 is the first past the 28 outputs, so the error
  // names 29.
  for (int p = 27; p <= 30; ++p) receiver["ports"].push_back(Json::array({p}));
  struct Case {
    const char* what;
    std::string path;
    Json record;
    const char* says;
  } refused[] = {
      {"a receiver past the outputs", "/morvek/receivers/r1", receiver, "port 29 is not one of the device's output"},
      {"a sender past the inputs", "/morvek/senders/s1", sender_record("Far", {32, 33}),
       "port 33 is not one of the device's input"},
      {"port 0", "/morvek/senders/s2", sender_record("Zero", {0}), "port 0 is not one"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    const auto r = d.handle("PUT", c.path, c.record.dump());
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(body_of(r)["error"].get<std::string>().find(c.says), std::string::npos) << r.body;
    // A refused record is not stored at all.
    EXPECT_EQ(d.handle("GET", c.path, "").status, 404);
  }
  // The output table is as before, so a refusal leaves no port record behind either.
  EXPECT_EQ(body_of(d.handle("GET", "/morvek/output", "")), outputs_before);
  EXPECT_EQ(body_of(d.handle("GET", "/morvek/input", "")).size(), 32u);

  // Made, its port records deleted: the ports stay, with their type and name, unassigned.
  ASSERT_EQ(d.handle("PUT", "/morvek/senders/s3", sender_record("Mic", {1, 2}).dump()).status, 200);
  // Port 1's record is kept so that its type and name can be compared after the delete.
  const Json port1 = body_of(d.handle("GET", "/morvek/input/1", ""));
  EXPECT_EQ(port1["ioport"]["username"], "Mic");
  EXPECT_EQ(d.handle("DELETE", "/morvek/senders/s3", "").status, 200);
  // The sender goes first and then its two port records. Each port stays in the table of 32 with
  // its type and name, and its label is cleared to "".
  EXPECT_EQ(d.handle("DELETE", "/morvek/input/1", "").status, 200);
  EXPECT_EQ(d.handle("DELETE", "/morvek/input/2", "").status, 200);
  const Json inputs = body_of(d.handle("GET", "/morvek/input", ""));
  ASSERT_EQ(inputs.size(), 32u);
  EXPECT_EQ(inputs["1"]["ioport"]["username"], "");
  EXPECT_EQ(inputs["1"]["ioport"]["type"], port1["ioport"]["type"]);
  EXPECT_EQ(inputs["1"]["ioport"]["name"], port1["ioport"]["name"]);
  // The freed ports 1 and 2 take a new sender, whose label reaches the port records again.
  ASSERT_EQ(d.handle("PUT", "/morvek/senders/s4", sender_record("Mic", {1, 2}).dump()).status, 200);
  EXPECT_EQ(body_of(d.handle("GET", "/morvek/input/2/ioport/username", "")), "Mic");

  // A core has no physical ports: it makes records for its streams, numbered or not.
  SimDevice core(morvek_sim::make_preset("TolvaX Core", "127.0.0.9").state);
  // On a core, ports of -1 are accepted and make no numbered port record.
  ASSERT_EQ(core.handle("PUT", "/morvek/senders/c1", sender_record("Own", {-1, -1}).dump()).status, 200);
  // Numbers a core is given are used as the keys of its port records, 12 and 13 here.
  EXPECT_EQ(core.handle("PUT", "/morvek/senders/c2", sender_record("Given", {12, 13}).dump()).status, 200);
  EXPECT_EQ(body_of(core.handle("GET", "/morvek/input/12/ioport/username", "")), "Given");
}

// A swapped box forgets its streams and its ports' labels, for a device with physical
// ports and for a core, and keeps who it is.
TEST(SimDevice, SwapForgetsStreamsAndPortLabelsAndKeepsTheIdentity) {
  struct Case {
    const char* model;
    Json sender_ports;
    // For the core, 0 stands for a table that must be null after the swap.
    std::size_t inputs_after;  // the port table's size after the swap (0: null)
  } cases[] = {{"KM7140", Json::array({1, 2}), 32}, {"TolvaX Core", Json::array({-1, -1}), 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    const Json preset = morvek_sim::make_preset(c.model, "127.0.0.9").state;
    SimDevice d(preset);
    ASSERT_EQ(d.handle("PUT", "/morvek/senders/s1", sender_record("Mix", c.sender_ports).dump()).status, 200);
    ASSERT_EQ(d.handle("PUT", "/morvek/senders/s2", sender_record("Talk", c.sender_ports).dump()).status, 200);
    Json receiver = {{"nics", {0, 1}}, {"username", "Rx"}, {"ports", {Json::array(), Json::array()}},
                     {"linkoffset", 2000}, {"sender", nullptr}};
    ASSERT_EQ(d.handle("PUT", "/morvek/receivers/r1", receiver.dump()).status, 200);
    ASSERT_EQ(d.handle("POST", "/morvek/hardware/name", "\"Stage box\"").status, 200);

    // swap returns how many senders and receivers it forgot: 2 senders (s1, s2) and 1 receiver
    // (r1).
    EXPECT_EQ(d.swap(), (std::pair<std::size_t, std::size_t>{2, 1}));
    EXPECT_TRUE(body_of(d.handle("GET", "/morvek/senders", "")).is_null());
    EXPECT_TRUE(body_of(d.handle("GET", "/morvek/receivers", "")).is_null());
    EXPECT_EQ(d.handle("GET", "/morvek/senders/s1", "").status, 404);
    const Json inputs = body_of(d.handle("GET", "/morvek/input", ""));
    if (c.inputs_after == 0) {
      EXPECT_TRUE(inputs.is_null()) << inputs.dump();
    } else {
      // The input table equals the preset's, so the labels "Mix" and "Talk" on ports 1 and 2 are
      // gone.
      EXPECT_EQ(inputs, preset["morvek"]["input"]) << "every port as it came, unlabelled";
    }
    EXPECT_EQ(body_of(d.handle("GET", "/morvek/output", "")), preset["morvek"]["output"]);
    // The identity and the clock stay, settings made by hand included.
    EXPECT_EQ(body_of(d.handle("GET", "/morvek/hardware/name", "")), "Stage box");
    EXPECT_EQ(body_of(d.handle("GET", "/morvek/hardware/hid", "")), preset["morvek"]["hardware"]["hid"]);
    EXPECT_EQ(body_of(d.handle("GET", "/morvek/sync/ptp", "")), preset["morvek"]["sync"]["ptp"]);
    // It takes new streams on the freed ports; a second swap forgets those.
    ASSERT_EQ(d.handle("PUT", "/morvek/senders/s3", sender_record("Mix", c.sender_ports).dump()).status, 200);
    // The second swap counts only what was made since the first: s3 and no receiver.
    EXPECT_EQ(d.swap(), (std::pair<std::size_t, std::size_t>{1, 0}));
  }
}

TEST(SimDevice, SdpDescribesBothNetworksOfTheSender) {
  SimDevice d(morvek_sim::make_preset("KM7140", "127.0.0.9").state);
  // Eight ports make eight channels, which appear in the rtpmap as L24/48000/8.
  d.handle("PUT", "/morvek/senders/s1", sender_record("Desk 1", Json::array({1, 2, 3, 4, 5, 6, 7, 8})).dump());
  Json sdps = body_of(d.handle("GET", "/morvek/senders/s1/sdps", ""));
  ASSERT_EQ(sdps.size(), 2u);
  // The device writes one SDP, in element 0, covering both networks; element 1 is an empty string.
  EXPECT_EQ(sdps[1], "");
  std::string sdp = sdps[0];
  // The text is split where "a=mid:primary" begins. Everything before it, the primary's media line
  // included, is checked as the primary part, and the rest as the secondary part.
  std::size_t mid = sdp.find("a=mid:primary\r\n");
  ASSERT_NE(mid, std::string::npos);
  std::string primary = sdp.substr(0, mid), secondary = sdp.substr(mid);
  EXPECT_NE(primary.find("m=audio 700 RTP/AVP 97\r\n"), std::string::npos);
  EXPECT_NE(primary.find("a=rtpmap:97 L24/48000/8\r\n"), std::string::npos);
  // The ptime of 125 is divided by 1000 to give milliseconds without trailing zeros: 125 gives
  // "0.125", 250 "0.25", 1000 "1".
  EXPECT_NE(primary.find("a=ptime:0.125\r\n"), std::string::npos);
  // The source filter names the primary group and the device's own address, 127.0.0.9. For the
  // secondary only the group is checked.
  EXPECT_NE(primary.find("a=source-filter: incl IN IP4 239.1.2.3 127.0.0.9\r\n"), std::string::npos);
  EXPECT_NE(secondary.find("m=audio 702 RTP/AVP 97\r\n"), std::string::npos);
  EXPECT_NE(secondary.find("a=source-filter: incl IN IP4 239.1.2.4 "), std::string::npos);
  // The first LF comes right after the first CR, so the text's first line ends in CRLF.
  EXPECT_EQ(sdp.find('\n'), sdp.find("\r\n") + 1);
  // A single SDP can also be read by its index.
  EXPECT_EQ(body_of(d.handle("GET", "/morvek/senders/s1/sdps/1", "")), "");
  EXPECT_EQ(d.handle("GET", "/morvek/senders/nope/sdps", "").status, 404);
  EXPECT_EQ(morvek_sim::ptime_ms_text(250), "0.25");
  EXPECT_EQ(morvek_sim::ptime_ms_text(1000), "1");
}

TEST(SimOptions, DeviceSpecsAndFaults) {
  morvek_sim::DeviceOptions d;
  std::string error;
  // A device spec is model@address, an optional :port, then comma-separated options: name=, a hang
  // fault given as METHOD/path, and delay= in milliseconds.
  ASSERT_TRUE(morvek_sim::parse_device("Tolva-X Combo I/O@127.0.0.7:8080,name=Desk,hang:DELETE/morvek/senders,delay=250",
                                       d, error))
      << error;
  EXPECT_EQ(d.model, "Tolva-X Combo I/O");
  EXPECT_EQ(d.address, "127.0.0.7");
  EXPECT_EQ(d.port, 8080);
  EXPECT_EQ(d.name, "Desk");
  ASSERT_EQ(d.faults.size(), 2u);
  // The hang fault needs both the method and a path under /morvek/senders. A path that merely
  // starts with the same letters, such as /morvek/sendersx, does not match.
  EXPECT_TRUE(d.faults[0].matches("DELETE", "/morvek/senders/x"));
  EXPECT_FALSE(d.faults[0].matches("GET", "/morvek/senders/x"));
  EXPECT_FALSE(d.faults[0].matches("DELETE", "/morvek/sendersx"));
  // The delay fault names no method or path, so it matches any request, with 250 ms.
  EXPECT_TRUE(d.faults[1].matches("GET", "/anything"));
  EXPECT_EQ(d.faults[1].millis, 250);
  EXPECT_FALSE(d.no_log);
  // Parsing into the same options again leaves no faults from the first spec and sets no_log.
  ASSERT_TRUE(morvek_sim::parse_device("KM7140@127.0.0.2,no-log", d, error)) << error;
  EXPECT_TRUE(d.no_log);
  EXPECT_TRUE(d.faults.empty());
  // Each spec here is refused with an error text: no address, a three-part address, port 70000, an
  // unknown option, a delay that is not a number, status=99 and a reply= file that is refused.
  for (const char* bad : {"KM7140", "KM7140@127.0.0", "KM7140@127.0.0.2:70000", "KM7140@127.0.0.2,bogus",
                          "KM7140@127.0.0.2,delay=x", "KM7140@127.0.0.2,status=99", "KM7140@127.0.0.2,reply=/no/file"}) {
    EXPECT_FALSE(morvek_sim::parse_device(bad, d, error)) << bad;
    EXPECT_FALSE(error.empty());
  }
  morvek_sim::SimOptions o;
  // --port needs a number, and --device needs a value after it.
  EXPECT_FALSE(morvek_sim::parse_options({"--port", "x"}, o, error));
  EXPECT_FALSE(morvek_sim::parse_options({"--device"}, o, error));
  // Both --name=value and --name value forms are accepted, and SAP stays off.
  ASSERT_TRUE(morvek_sim::parse_options({"--port=0", "-v", "--request-log", "/tmp/x"}, o, error));
  EXPECT_EQ(o.port, 0);
  EXPECT_TRUE(o.verbose);
  EXPECT_FALSE(o.sap);
  // SAP announcements: off unless asked for; a destination implies them.
  ASSERT_TRUE(morvek_sim::parse_options({"--sap"}, o, error));
  EXPECT_TRUE(o.sap);
  EXPECT_EQ(o.sap_destination.address, "239.255.255.255");
  EXPECT_EQ(o.sap_destination.port, 9875);
  ASSERT_TRUE(morvek_sim::parse_options({"--sap-destination=127.0.0.9:19875"}, o, error));
  EXPECT_TRUE(o.sap);
  EXPECT_EQ(o.sap_destination.address, "127.0.0.9");
  EXPECT_EQ(o.sap_destination.port, 19875);
  // Refused destinations: port 0, a port that is not a number, a host name instead of an address,
  // and an empty value.
  for (const char* bad : {"127.0.0.9:0", "127.0.0.9:x", "host:9875", ""}) {
    EXPECT_FALSE(morvek_sim::parse_options({"--sap-destination", bad}, o, error)) << bad;
  }
  // The SAP interval defaults to 30000 ms.
  EXPECT_EQ(o.sap_interval_ms, 30000);
  ASSERT_TRUE(morvek_sim::parse_options({"--sap-interval", "250"}, o, error));
  EXPECT_EQ(o.sap_interval_ms, 250);
  // 250 is accepted, while 99, empty text, text that is not a number, a negative value and
  // 99999999 are refused.
  for (const char* bad : {"99", "x", "", "-5", "99999999"}) {
    EXPECT_FALSE(morvek_sim::parse_options({"--sap-interval", bad}, o, error)) << bad;
  }
}

}  // namespace
