// Stream queries against morvek-sim: label maps, stream details, SDP text.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "api/orvo_module.h"
#include "base/diag_log.h"
#include "sim_process.h"

using orvo_module::Value;
using orvo_test::SimProcess;

namespace {

const std::string uuid_a = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string uuid_b = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string uuid_c = "16fd2706-8baf-433b-82eb-8c7fada847da";
const std::string uuid_d = "886313e1-3b8a-4372-9b90-0c9aee199e5d";

// Builds a sender record for a PUT, without bandwidth or sessionid. The details test reads those
// two back from the simulator's state after the PUT. The length of `ports` is what the "width"
// line reports.
Value sender(const std::string& label, Value ports) {
  Value r = Value::object();
  r["nics"] = {5, 6};
  r["locked"] = false;
  r["ports"] = std::move(ports);
  r["username"] = label;
  r["transportips"] = {"239.1.2.3", "239.1.2.4"};
  r["udpports"] = {700, 702};
  r["ptime"] = 1000;
  r["mediaclockoffset"] = 0;
  r["enabled"] = true;
  r["codec"] = "L24";
  r["samplerate"] = 48000;
  r["dscp"] = 34;
  r["ttl"] = 64;
  r["payloadtype"] = 97;
  return r;
}

// `sender_member` may be null, a reference object (protocol, hostname, url), a description object
// or any other value. The receiver details lines depend on which kind it is.
Value receiver(const std::string& label, Value ports, Value sender_member) {
  Value r = Value::object();
  r["nics"] = {5, 6};
  r["locked"] = false;
  r["username"] = label;
  r["ports"] = std::move(ports);
  r["samplerate"] = 48000;
  r["linkoffset"] = 2000;
  r["enabled"] = true;
  r["sender"] = std::move(sender_member);
  return r;
}

// Each test gets its own simulator process and HTTP session, so state and request logs never carry
// over between tests.
class ApiStreams : public ::testing::Test {
 protected:
  // ASSERT_EQ in a void helper only returns from the helper, so a failed PUT does not stop the
  // calling test by itself.
  void put(const std::string& direction, const std::string& uuid, const Value& record) {
    auto reply = session.put(sim.base_url() + "/morvek/" + direction + "/" + uuid, orvo_module::json_body(record));
    ASSERT_EQ(reply.status, 200) << reply.body;
  }
  // Returns the formatted "name: value" lines for one stream, fetched through a single GET of that
  // stream.
  std::vector<std::string> details(const std::string& uuid, const char* direction) {
    return orvo_module::get_single_stream_info(sim.address(), session, uuid, direction, sim.port());
  }

  SimProcess sim{"TolvaX Core"};
  orvo_module::HttpSession session;
};

// With no collections patched in, both lookups give nullopt rather than an empty map, and each
// writes one INFO line to the diagnostic log.
TEST_F(ApiStreams, NullCollectionGivesAbsentMapAndLogLine) {
  orvo_test::TempDir dir;
  diag::open(dir.path() / "diag.log");
  EXPECT_EQ(orvo_module::get_sender_uuids(sim.address(), session, sim.port()), std::nullopt);
  EXPECT_EQ(orvo_module::get_receiver_uuids(sim.address(), session, sim.port()), std::nullopt);
  // Flushing before reading the file makes sure the buffered log lines are on disk when the
  // ifstream opens it.
  diag::flush();
  std::ifstream in(dir.path() / "diag.log");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("INFO " + sim.address() + " has no sender streams created\n"), std::string::npos)
      << text.str();
  EXPECT_NE(text.str().find("INFO " + sim.address() + " has no receivers created\n"), std::string::npos);
  // Exactly two logged requests show that each lookup makes one GET, with no retry or extra call.
  auto requests = sim.requests_to(0);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/morvek/senders");
  EXPECT_EQ(requests[1].path, "/morvek/receivers");
}

// An empty object gives an engaged but empty map, unlike the null collection above.
TEST_F(ApiStreams, LabelMapSortedByCodePointAndLaterDoubleWins) {
  sim.patch_state("/senders", Value::object());
  auto empty = orvo_module::get_sender_uuids(sim.address(), session, sim.port());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  put("senders", uuid_a, sender("b", {-1}));
  put("senders", uuid_b, sender("A", {-1}));
  put("senders", uuid_c, sender("a", {-1}));
  put("senders", uuid_d, sender("B", {-1}));
  put("senders", "11111111-1111-4111-8111-111111111111", sender("Mic 10", {-1}));
  put("senders", "22222222-2222-4222-8222-222222222222", sender("Mic 2", {-1}));
  // The second "A" comes after uuid_b, so the map must keep this later record for label "A".
  put("senders", "33333333-3333-4333-8333-333333333333", sender("A", {-1}));  // a second A, listed later
  auto map = orvo_module::get_sender_uuids(sim.address(), session, sim.port());
  ASSERT_TRUE(map.has_value());
  // The map is compared in iteration order. Byte order puts "A"/"B" before "Mic..." before
  // "a"/"b", and "Mic 10" before "Mic 2" because '1' < '2'. So the sort is neither natural nor
  // case-insensitive.
  std::vector<std::pair<std::string, std::string>> got(map->begin(), map->end());
  std::vector<std::pair<std::string, std::string>> expected = {
      {"A", "33333333-3333-4333-8333-333333333333"},
      {"B", uuid_d},
      {"Mic 10", "11111111-1111-4111-8111-111111111111"},
      {"Mic 2", "22222222-2222-4222-8222-222222222222"},
      {"a", uuid_c},
      {"b", uuid_a},
  };
  EXPECT_EQ(got, expected);
}

TEST_F(ApiStreams, LabelMapOfRecordsOfTheWrongShapeFails) {
  // The four shapes are a record without username, a member that is a string, an array collection
  // and a bare string. Each one must throw instead of giving a partial map.
  for (const char* collection : {R"({"x": {"codec": "L24"}})", R"({"x": "not a record"})", R"([{"username": "a"}])",
                                 R"("senders")"}) {
    sim.patch_state("/receivers", Value::parse(collection));
    EXPECT_THROW(orvo_module::get_receiver_uuids(sim.address(), session, sim.port()), orvo_module::ReplyShapeError)
        << collection;
  }
  // A label that is not a string is keyed by its value text.
  sim.patch_state("/receivers", Value::parse(R"({"u1": {"username": 7}, "u2": {"username": null}})"));
  auto map = orvo_module::get_receiver_uuids(sim.address(), session, sim.port());
  // The number 7 is keyed as "7" and null as "None", the same value text used for booleans
  // ("False") in the details lines.
  EXPECT_EQ(map, (orvo_module::LabelMap{{"7", "u1"}, {"None", "u2"}}));
}

TEST_F(ApiStreams, SenderDetailsHaveSixteenLines) {
  // Eight ports, so the expected width line is "width: 8".
  put("senders", uuid_a, sender("Desk 1", Value::array({-1, -1, -1, -1, -1, -1, -1, -1})));
  // bandwidth and sessionid are not in the PUT body, so their expected text comes from what the
  // simulator stored.
  Value stored = sim.state()["morvek"]["senders"][uuid_a];
  // After uuid, label and width, the remaining members follow in alphabetical order, with
  // username, enabled and payloadtype left out. That gives 3 + 13 = 16 lines. Lists use
  // single-quoted strings and booleans print as "False".
  std::vector<std::string> expected = {
      "uuid: " + uuid_a,
      "label: Desk 1",
      "width: 8",
      "bandwidth: " + orvo_module::value_text(stored["bandwidth"]),
      "codec: L24",
      "dscp: 34",
      "locked: False",
      "mediaclockoffset: 0",
      "nics: [5, 6]",
      "ports: [-1, -1, -1, -1, -1, -1, -1, -1]",
      "ptime: 1000",
      "samplerate: 48000",
      "sessionid: " + orvo_module::value_text(stored["sessionid"]),
      "transportips: ['239.1.2.3', '239.1.2.4']",
      "ttl: 64",
      "udpports: [700, 702]",
  };
  EXPECT_EQ(details(uuid_a, "senders"), expected);
  // The last logged request confirms the lines came from the single-stream path, not from the
  // collection.
  EXPECT_EQ(sim.requests_to(0).back().path, "/morvek/senders/" + uuid_a);
}

// The first seven receiver lines are uuid, label, width, linkoffset, locked, nics and ports;
// samplerate and enabled are not shown. The sender member then adds one line, three or seven,
// depending on its kind.
TEST_F(ApiStreams, ReceiverDetailsByKindOfSender) {
  Value eight_empty = Value::array();
  for (int i = 0; i < 8; ++i) eight_empty.push_back(Value::array());
  Value reference = {{"protocol", "morvek_hca"}, {"hostname", "A7-3-pri.local"}, {"url", "/morvek/senders/" + uuid_d}};
  Value description = {{"transportips", {"239.1.2.3", "239.1.2.4"}},
                       {"udpports", {700, 702}},
                       {"ptime", 125},
                       {"codec", "L24"},
                       {"numchannels", 8},
                       {"samplerate", 48000},
                       {"mediaclockoffset", 0},
                       {"senderuid", ""}};
  // A null sender gives the single line "sender: null" in lowercase, unlike the "None" a null
  // hostname gives below.
  put("receivers", uuid_a, receiver("None", eight_empty, nullptr));
  put("receivers", uuid_b, receiver("Ref", Value::array({Value::array({12}), Value::array({13})}), reference));
  put("receivers", uuid_c, receiver("Desc", Value::array({Value::array({1})}), description));
  Value null_host = reference;
  null_host["hostname"] = nullptr;
  put("receivers", uuid_d, receiver("Ref2", Value::array({Value::array({2})}), null_host));

  std::vector<std::string> no_sender = {"uuid: " + uuid_a, "label: None", "width: 8", "linkoffset: 2000",
                                        "locked: False",   "nics: [5, 6]", "ports: [[], [], [], [], [], [], [], []]",
                                        "sender: null"};
  EXPECT_EQ(details(uuid_a, "receivers"), no_sender);

  // A reference sender adds uuid (taken from the url), hostname and protocol: 7 + 3 = 10 lines.
  // Two ports give width 2.
  auto ref = details(uuid_b, "receivers");
  ASSERT_EQ(ref.size(), 10u);
  EXPECT_EQ(ref[2], "width: 2");
  EXPECT_EQ(ref[6], "ports: [[12], [13]]");
  EXPECT_EQ(ref[7], "sender uuid: " + uuid_d);
  EXPECT_EQ(ref[8], "sender hostname: A7-3-pri.local");
  EXPECT_EQ(ref[9], "sender protocol: morvek_hca");
  EXPECT_EQ(details(uuid_d, "receivers")[8], "sender hostname: None");

  // A description sender adds one "sender <member>" line per member in alphabetical order, leaving
  // senderuid out: 7 + 7 = 14 lines.
  auto desc = details(uuid_c, "receivers");
  std::vector<std::string> tail(desc.begin() + 7, desc.end());
  std::vector<std::string> expected_tail = {"sender codec: L24",       "sender mediaclockoffset: 0",
                                            "sender numchannels: 8",   "sender ptime: 125",
                                            "sender samplerate: 48000", "sender transportips: ['239.1.2.3', '239.1.2.4']",
                                            "sender udpports: [700, 702]"};
  EXPECT_EQ(desc.size(), 14u);
  EXPECT_EQ(tail, expected_tail);
}

TEST_F(ApiStreams, SenderUuidTakenFromTheEndOfTheUrl) {
  // The uuid is taken from the url even though the protocol is not the device's own and the url
  // has a different prefix.
  Value s = {{"protocol", "other"}, {"hostname", "h"}, {"url", "http://x/" + uuid_b}};
  put("receivers", uuid_a, receiver("R", Value::array(), s));
  EXPECT_EQ(details(uuid_a, "receivers")[7], "sender uuid: " + uuid_b);
  std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  // Upper-case UUID text is accepted and returned unchanged.
  EXPECT_EQ(orvo_module::sender_uuid_of(Value{{"url", upper}}), upper);
  // Cases that give nullopt: a first character that is not hex, a trailing slash after the uuid,
  // and no url member at all.
  EXPECT_EQ(orvo_module::sender_uuid_of(Value{{"url", "x" + uuid_b.substr(1)}}), std::nullopt);
  EXPECT_EQ(orvo_module::sender_uuid_of(Value{{"url", uuid_b + "/"}}), std::nullopt);
  EXPECT_EQ(orvo_module::sender_uuid_of(Value{{"hostname", "h"}}), std::nullopt);
  // A URL that names no UUID makes the sender a description, whose members are then missing.
  Value bad_url = {{"protocol", "morvek_hca"}, {"hostname", "h"}, {"url", "/morvek/senders/not-a-uuid"}};
  put("receivers", uuid_c, receiver("R2", Value::array(), bad_url));
  EXPECT_THROW(details(uuid_c, "receivers"), orvo_module::ReplyShapeError);
}

// The shape error must name the missing member in quotes, so a maintainer can see which member was
// absent.
TEST_F(ApiStreams, DetailsOfRecordsThatLackMembersFail) {
  // An unknown stream: the device's not-found document lacks every member.
  EXPECT_THROW(details(uuid_a, "senders"), orvo_module::ReplyShapeError);
  EXPECT_THROW(details(uuid_a, "receivers"), orvo_module::ReplyShapeError);
  Value s = sender("S", Value::array({-1}));
  s.erase("ttl");
  put("senders", uuid_b, s);
  try {
    details(uuid_b, "senders");
    // FAIL() is only reached if details() returned normally.
    FAIL() << "no failure";
  } catch (const orvo_module::ReplyShapeError& e) {
    EXPECT_NE(std::string(e.what()).find("\"ttl\""), std::string::npos) << e.what();
  }
  // A string sender is neither null nor an object, so the receiver details cannot be built.
  put("receivers", uuid_c, receiver("R", Value::array(), "a sender"));
  EXPECT_THROW(details(uuid_c, "receivers"), orvo_module::ReplyShapeError);
  // A direction other than "senders" or "receivers" raises ArgumentError, not a shape error.
  EXPECT_THROW(details(uuid_c, "streams"), orvo_module::ArgumentError);
}

// The uuid text goes into the request path as given. The logged paths below show "../" and "?"/"#"
// kept inside it, and the replies are handled as ordinary device answers.
TEST_F(ApiStreams, StreamUuidCannotChangeTheRequestPath) {
  EXPECT_THROW(details("../hardware", "senders"), orvo_module::ReplyShapeError);
  std::string sdp = orvo_module::get_sdp(sim.address(), session, "x?y#z", sim.port());
  // get_sdp does not throw on the 404 document; it returns its value text, which holds "'code':
  // 404".
  EXPECT_NE(sdp.find("'code': 404"), std::string::npos) << sdp;
  auto requests = sim.requests_to(0, "/");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/morvek/senders/../hardware");  // one segment, as the device decodes it
  EXPECT_EQ(requests[1].path, "/morvek/senders/x?y#z/sdps");
}

TEST_F(ApiStreams, SdpTextAsTheDeviceGivesIt) {
  put("senders", uuid_a, sender("Desk 1", Value::array({1, 2})));
  auto raw = session.get(sim.base_url() + "/morvek/senders/" + uuid_a + "/sdps");
  // The expected SDP is the first string of the raw JSON array reply, fetched with the same
  // session.
  std::string expected = orvo_module::decode_json(raw.body)[0].get<std::string>();
  std::string sdp = orvo_module::get_sdp(sim.address(), session, uuid_a, sim.port());
  EXPECT_EQ(sdp, expected);
  // rfind with position 0 checks that the text starts with "v=0" followed by CRLF.
  EXPECT_EQ(sdp.rfind("v=0\r\n", 0), 0u);
  EXPECT_NE(sdp.find("a=mid:primary\r\n"), std::string::npos);
  EXPECT_EQ(sim.requests_to(0).back().path, "/morvek/senders/" + uuid_a + "/sdps");
  // Another shape: the value text of the whole reply.
  std::string missing = orvo_module::get_sdp(sim.address(), session, uuid_b, sim.port());
  EXPECT_EQ(missing, "{'code': 404, 'error': 'Stream not found: /morvek/senders/" + uuid_b + "/sdps'}");
  // A one-element array gives the value text of the whole array, not its element. A two-element
  // array whose first string begins with "v=0" gives that string unchanged, apostrophe included.
  EXPECT_EQ(orvo_module::sdp_from_reply(Value::array({"only"})), "['only']");
  EXPECT_EQ(orvo_module::sdp_from_reply(Value::array({"v=0\r\nit's", ""})), "v=0\r\nit's");
}

}  // namespace
