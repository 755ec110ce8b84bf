// Stream creation against morvek-sim: the exact bodies the simulator receives, the
// messages, refusals and connection failures, and the SDP round trip between devices.
#include <gtest/gtest.h>

#include <regex>

#include "api/orvo_module.h"
#include "sim_process.h"

using orvo_module::Value;
using orvo_test::LoggedRequest;
using orvo_test::SimProcess;

namespace {

// Matches a lower-case version-4 UUID: the version nibble is 4 and the variant nibble is one of 8,
// 9, a or b.
const std::regex uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// The PUT that created a stream, checked for its path form and headers.
LoggedRequest the_put(const SimProcess& sim, std::size_t device, const std::string& direction) {
  // Collects the PUTs logged for one device under the direction's path and expects exactly one. If
  // there are none, it returns an empty request so the calling test can go on after the failed
  // expectation.
  std::vector<LoggedRequest> puts;
  for (const auto& r : sim.requests_to(device, "/morvek/" + direction + "/"))
    if (r.method == "PUT") puts.push_back(r);
  EXPECT_EQ(puts.size(), 1u);
  if (puts.empty()) return {};
  const LoggedRequest& put = puts.front();
  std::string prefix = "/morvek/" + direction + "/";
  EXPECT_EQ(put.path.rfind(prefix, 0), 0u) << put.path;
  EXPECT_TRUE(std::regex_match(put.path.substr(prefix.size()), uuid_v4)) << put.path;
  EXPECT_FALSE(put.has_header("Content-Type"));
  return put;
}

// Takes the text after the last '/'. For example, "/morvek/senders/abc" gives "abc".
std::string uuid_of(const LoggedRequest& put) { return put.path.substr(put.path.rfind('/') + 1); }

orvo_module::SourceParams two_channel_sender() {
  orvo_module::SourceParams p;
  p.label = "Desk 1";
  p.ports = {-1, -1};
  p.transport_ip = "239.1.2.3";
  p.udp_port = 700;
  p.codec = "L24";
  p.nics = {5, 6};
  p.ptime = 250;
  return p;
}

TEST(CreateSource, BodyFormFollowsTheModel) {
  struct Case {
    const char* model;
    const char* body;
  };
  // Member order and bytes are compared exactly. KM7101 adds "channels": null, and both it and
  // TolvaX Core send ptime 1000 rather than the given 250, while KM7130 keeps 250.
  const Case cases[] = {
      {"KM7101",
       R"({"nics": [5, 6], "locked": false, "ports": [-1, -1], "username": "Desk 1", "transportips": )"
       R"(["239.1.2.3", "239.1.2.3"], "udpports": [700, 702], "channels": null, "ptime": 1000, )"
       R"("mediaclockoffset": 0, "enabled": true, "codec": "L24", "samplerate": 48000, "dscp": 34, "ttl": 5, )"
       R"("payloadtype": 97})"},
      {"KM7130",
       R"({"nics": [5, 6], "locked": false, "ports": [-1, -1], "username": "Desk 1", "transportips": )"
       R"(["239.1.2.3", "239.1.2.3"], "udpports": [700, 702], "ptime": 250, "mediaclockoffset": 0, )"
       R"("enabled": true, "codec": "L24", "samplerate": 48000, "dscp": 34, "ttl": 5, "payloadtype": 97})"},
      {"TolvaX Core",
       R"({"nics": [5, 6], "locked": false, "ports": [-1, -1], "username": "Desk 1", "transportips": )"
       R"(["239.1.2.3", "239.1.2.3"], "udpports": [700, 702], "ptime": 1000, "mediaclockoffset": 0, )"
       R"("enabled": true, "codec": "L24", "samplerate": 48000, "dscp": 34, "ttl": 5, "payloadtype": 97})"},
  };
  // One simulated device per case, so sim.address(i) and requests_to(i) refer to the case's own
  // device.
  std::vector<orvo_test::SimDeviceSpec> specs;
  for (const Case& c : cases) specs.push_back({c.model, {}, ""});
  SimProcess sim(specs);
  orvo_module::HttpSession session;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].model);
    std::string message = orvo_module::orvo_create_source(sim.address(i), session, two_channel_sender());
    LoggedRequest put = the_put(sim, i, "senders");
    EXPECT_EQ(put.body, cases[i].body);
    EXPECT_EQ(message, "Source stream created: " + sim.base_url(i) + put.path);
    // Hardware read, then the PUT, then the read-back of the same path.
    auto all = sim.requests_to(i);
    // Exactly three requests: the hardware read, the PUT, and the read-back of the new record's
    // path.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].method + " " + all[0].path, "GET /morvek/hardware");
    EXPECT_EQ(all[2].method + " " + all[2].path, "GET " + put.path);
  }
}

TEST(CreateSource, GivenSecondaryValuesAndOtherTextsGoOutAsGiven) {
  SimProcess sim("TolvaX Core");
  orvo_module::HttpSession session;
  orvo_module::SourceParams p = two_channel_sender();
  p.label = "B\xC3\xBChne \"A\"";
  p.ports = {17, 18};
  p.sec_transport_ip = "239.9.9.9";
  p.sec_udp_port = 5000;
  p.codec = "Morvek32";
  p.nics = {0, 1};
  p.dscp = 46;
  p.ttl = 64;
  p.ptype = 98;
  // For TolvaX Core the body's ptime follows /hardware/packettime, so it shows 125 rather than the
  // given 250.
  sim.patch_state("/hardware/packettime", 125);
  orvo_module::orvo_create_source(sim.address(), session, p);
  EXPECT_EQ(the_put(sim, 0, "senders").body,
            R"({"nics": [0, 1], "locked": false, "ports": [17, 18], "username": "B\u00fchne \"A\"", )"
            R"("transportips": ["239.1.2.3", "239.9.9.9"], "udpports": [700, 5000], "ptime": 125, )"
            R"("mediaclockoffset": 0, "enabled": true, "codec": "Morvek32", "samplerate": 48000, "dscp": 46, )"
            R"("ttl": 64, "payloadtype": 98})");
}

TEST(CreateStreams, RefusalGivesErrorWithTheRemainderOnly) {
  SimProcess sim("TolvaX Core");
  orvo_module::HttpSession session;
  const std::string too_long(40, 'x');
  orvo_module::SourceParams s = two_channel_sender();
  s.label = too_long;
  // The 40-character label is refused, and the message is "Error: " followed only by the part of
  // the device's error text after the stream uuid.
  EXPECT_EQ(orvo_module::orvo_create_source(sim.address(), session, s), "Error: bad label too long");

  orvo_module::DestinationParams d;
  d.label = too_long;
  d.ports = {{}, {}};
  d.nics = {5, 6};
  d.no_sender = true;
  EXPECT_EQ(orvo_module::orvo_create_destination(sim.address(), session, d), "Error: bad label too long");

  orvo_module::DestinationSdpParams sdp;
  sdp.label = too_long;
  sdp.ports = {{}};
  sdp.nics = {5, 6};
  sdp.src_sdp = "v=0\nc=IN IP4 239.1.1.1\nm=audio 5004 RTP/AVP 96\na=rtpmap:96 L24/48000/1\n";
  EXPECT_EQ(orvo_module::orvo_create_destination_sdp(sim.address(), session, sdp), "Error: bad label too long");
  // None of the three refused creations left a record on the device.
  EXPECT_EQ(sim.state()["morvek"]["senders"], nullptr);
  EXPECT_EQ(sim.state()["morvek"]["receivers"], nullptr);
}

TEST(CreateStreams, RefusalWithoutAUsableErrorTextIsAFailure) {
  // error_remainder needs an "error" string that contains the uuid. It returns what follows the
  // uuid with commas removed, so "x/abc: a, b, c" gives ": a b c". Without either, it raises
  // ReplyShapeError.
  EXPECT_THROW(orvo_module::error_remainder(Value::parse(R"({"code": 400})"), "abc"), orvo_module::ReplyShapeError);
  EXPECT_THROW(orvo_module::error_remainder(Value::parse(R"({"error": "no uuid here"})"), "abc"),
               orvo_module::ReplyShapeError);
  EXPECT_EQ(orvo_module::error_remainder(Value::parse(R"({"error": "x/abc: a, b, c"})"), "abc"), ": a b c");
}

// Ports are given per channel as lists, so they appear in the body as [[1], [2]].
orvo_module::DestinationParams receiver_base() {
  orvo_module::DestinationParams p;
  p.label = "In 1";
  p.ports = {{1}, {2}};
  p.nics = {5, 6};
  return p;
}

TEST(CreateDestination, BodiesForEverySenderKind) {
  const std::string sender_uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string head =
      R"({"nics": [5, 6], "locked": false, "username": "In 1", "ports": [[1], [2]], "samplerate": 48000, )"
      R"("linkoffset": 2000, "enabled": true, "sender": )";
  struct Case {
    std::string name;
    std::function<void(orvo_module::DestinationParams&)> set;
    std::string sender;
  };
  // The "sender" member depends on the kind. A reference gives protocol, hostname and url
  // /morvek/senders/<uid>, with hostname null when none is given. Another protocol uses sender_uid
  // as the url as it stands. no_sender gives null even when a reference is set. orvo_source false
  // gives a full description.
  const std::vector<Case> cases = {
      {"reference",
       [&](auto& p) {
         p.protocol = "morvek_hca";
         p.sender_hostname = "M0203-1-pri.local";
         p.sender_uid = sender_uuid;
       },
       R"({"protocol": "morvek_hca", "hostname": "M0203-1-pri.local", "url": "/morvek/senders/)" + sender_uuid +
           R"("})"},
      {"reference without host name",
       [&](auto& p) {
         p.protocol = "morvek_hca";
         p.sender_uid = sender_uuid;
       },
       R"({"protocol": "morvek_hca", "hostname": null, "url": "/morvek/senders/)" + sender_uuid + R"("})"},
      {"other protocol",
       [&](auto& p) {
         p.protocol = "other";
         p.sender_uid = "rtsp://10.0.0.1/x";
       },
       R"({"protocol": "other", "hostname": null, "url": "rtsp://10.0.0.1/x"})"},
      {"no sender wins over a reference",
       [&](auto& p) {
         p.protocol = "morvek_hca";
         p.sender_uid = sender_uuid;
         p.no_sender = true;
       },
       "null"},
      {"description",
       [&](auto& p) {
         p.orvo_source = false;
         p.sender_transportip1 = "239.1.1.1";
         p.sender_transportip2 = "239.1.1.2";
         p.sender_udp1 = 700;
         p.sender_udp2 = 702;
         p.sender_width = 8;
         p.sender_codec = "L24";
       },
       R"({"transportips": ["239.1.1.1", "239.1.1.2"], "udpports": [700, 702], "ptime": 125, "codec": "L24", )"
       R"("numchannels": 8, "samplerate": 48000, "mediaclockoffset": 0, "senderuid": ""})"},
  };
  // This model reports no SSM support, so p.ssm set to true never adds an "ssm" member.
  SimProcess sim("SG Analogue 24x8 I/O");  // reports no SSM support
  orvo_module::HttpSession session;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto p = receiver_base();
    // Each case gets its own label, and PUTs accumulate on the one device, so the case's PUT is
    // number i + 1 and the expected head has "In 1" replaced with that label.
    p.label = "In " + std::to_string(i + 1);
    p.ssm = true;  // not written: the device does not support it
    cases[i].set(p);
    std::string message = orvo_module::orvo_create_destination(sim.address(), session, p);
    std::vector<LoggedRequest> puts;
    for (const auto& r : sim.requests_to(0, "/morvek/receivers/"))
      if (r.method == "PUT") puts.push_back(r);
    ASSERT_EQ(puts.size(), i + 1);
    std::string expected_head = head;
    expected_head.replace(expected_head.find("In 1"), 4, p.label);
    EXPECT_EQ(puts.back().body, expected_head + cases[i].sender + "}");
    EXPECT_EQ(message, "Destination stream created: " + sim.base_url() + puts.back().path);
  }
}

TEST(CreateDestination, SsmIsTheLastMemberOnlyWhereSupported) {
  SimProcess sim({{"TolvaX Core", {}, ""}, {"Voxa Panel", {}, ""}});
  orvo_module::HttpSession session;
  // The false pass runs first, so each device's bodies come in the order Off, then On.
  for (bool ssm : {false, true}) {
    auto p = receiver_base();
    p.no_sender = true;
    p.ssm = ssm;
    p.label = ssm ? "On" : "Off";
    orvo_module::orvo_create_destination(sim.address(0), session, p);
    orvo_module::orvo_create_destination(sim.address(1), session, p);
  }
  auto bodies = [&](std::size_t device) {
    std::vector<std::string> out;
    for (const auto& r : sim.requests_to(device, "/morvek/receivers/"))
      if (r.method == "PUT") out.push_back(r.body);
    return out;
  };
  const std::string head =
      R"({"nics": [5, 6], "locked": false, "username": "LABEL", "ports": [[1], [2]], "samplerate": 48000, )"
      R"("linkoffset": 2000, "enabled": true, "sender": null)";
  auto with = [&](const std::string& label, const std::string& tail) {
    std::string s = head;
    s.replace(s.find("LABEL"), 5, label);
    return s + tail + "}";
  };
  // TolvaX Core supports SSM and gets "ssm" as the last member, while Voxa Panel gets none.
  EXPECT_EQ(bodies(0), (std::vector<std::string>{with("Off", R"(, "ssm": false)"), with("On", R"(, "ssm": true)")}));
  EXPECT_EQ(bodies(1), (std::vector<std::string>{with("Off", ""), with("On", "")}));
  // The capability is asked before each PUT.
  auto first = sim.requests_to(0).front();
  EXPECT_EQ(first.method + " " + first.path, "GET /morvek/hardware/limits/supportssourcespecificmulticast");
}

TEST(CreateDestination, UnreachableDeviceGivesTheConnectionErrorMessage) {
  orvo_module::HttpSession session;
  // Nothing listens at the random loopback address, so every request fails to connect.
  std::string address = orvo_test::random_loopback_address();  // nothing listens there
  auto p = receiver_base();
  p.no_sender = true;
  std::string message = orvo_module::orvo_create_destination(address, session, p);
  const std::string head = "Connection Error in \"create_destination\" ...stream was NOT created\n";
  // The destination message starts with a fixed head followed by the failure's own text, so the
  // check covers only the prefix and that more text follows.
  EXPECT_EQ(message.substr(0, head.size()), head);
  EXPECT_GT(message.size(), head.size());

  orvo_module::DestinationSdpParams sdp;
  sdp.label = "x";
  sdp.src_sdp = "v=0\nc=IN IP4 239.1.1.1\nm=audio 5004 RTP/AVP 96\na=rtpmap:96 L24/48000/1\n";
  EXPECT_EQ(orvo_module::orvo_create_destination_sdp(address, session, sdp).substr(0, head.size()), head);
  // A sender creation lets the failure reach its caller.
  EXPECT_THROW(orvo_module::orvo_create_source(address, session, two_channel_sender()), orvo_module::TransportError);
}

// The device takes the PUT, but the read-back of the new record fails: the message says
// the stream was accepted, how the read-back failed and to look in "Sessions"; the record
// is indeed on the device. A read-back that breaks off is such a failure too.
TEST(CreateStreams, AcceptedRecordWhoseReadBackFailsIsReportedAsMaybeCreated) {
  // Two devices that accept the PUT but fail the read-back: device 0 answers 500 to GETs under
  // senders and receivers, and device 1 drops them. The hardware read at /morvek/hardware matches
  // neither rule.
  SimProcess sim({{"TolvaX Core", {"status=500:GET/morvek/senders/", "status=500:GET/morvek/receivers/"}, ""},
                  {"TolvaX Core", {"drop:GET/morvek/senders/", "drop:GET/morvek/receivers/"}, ""}});
  orvo_module::HttpSession session;
  // Builds the message prefix from the logged PUT path. The remainder names the failure, and the
  // tail points to "Sessions".
  auto expected = [&](std::size_t device, const std::string& kind, const std::string& direction) {
    LoggedRequest put = the_put(sim, device, direction);
    return "The device accepted the new " + kind + " stream " + sim.base_url(device) + put.path +
           ", but reading it back failed: ";
  };
  const std::string tail = "\nThe stream may exist: check \"Sessions\".";
  auto ends_with_tail = [&](const std::string& m) {
    return m.size() > tail.size() && m.compare(m.size() - tail.size(), tail.size(), tail) == 0;
  };

  // An error status: the status is named.
  std::string message = orvo_module::orvo_create_source(sim.address(0), session, two_channel_sender());
  EXPECT_EQ(message, expected(0, "source", "senders") + "HTTP status 500" + tail);
  auto d = receiver_base();
  d.no_sender = true;
  message = orvo_module::orvo_create_destination(sim.address(0), session, d);
  EXPECT_EQ(message, expected(0, "destination", "receivers") + "HTTP status 500" + tail);
  // The records were stored despite the failed read-back, one per direction.
  EXPECT_EQ(sim.state(0)["morvek"]["senders"].size(), 1u);
  EXPECT_EQ(sim.state(0)["morvek"]["receivers"].size(), 1u);

  // A read-back that breaks off: the transport failure is named.
  message = orvo_module::orvo_create_source(sim.address(1), session, two_channel_sender());
  EXPECT_EQ(message.rfind(expected(1, "source", "senders"), 0), 0u) << message;
  EXPECT_TRUE(ends_with_tail(message)) << message;
  // For a dropped read-back, the transport error text varies, so the test only requires it to be
  // non-empty between the prefix and the tail.
  EXPECT_GT(message.size(), expected(1, "source", "senders").size() + tail.size());
  orvo_module::DestinationSdpParams sdp;
  sdp.label = "From SDP";
  sdp.ports = {{1}};
  sdp.nics = {5, 6};
  // CRLF line ends and a "/32" suffix after the group address in c=, as SDP allows.
  sdp.src_sdp = "v=0\r\ns=Stage\r\nc=IN IP4 239.0.0.1/32\r\nt=0 0\r\nm=audio 5004 RTP/AVP 96\r\na=rtpmap:96 L24/48000/2\r\n";
  message = orvo_module::orvo_create_destination_sdp(sim.address(1), session, sdp);
  EXPECT_EQ(message.rfind(expected(1, "destination", "receivers"), 0), 0u) << message;
  EXPECT_TRUE(ends_with_tail(message)) << message;
  EXPECT_EQ(sim.state(1)["morvek"]["receivers"].size(), 1u);
}

const char* const example_sdp =
    "v=0\r\n"
    "o=- 1 1 IN IP4 192.168.1.10\r\n"
    "s=Desk\r\n"
    "t=0 0\r\n"
    "m=audio 700 RTP/AVP 97\r\n"
    "c=IN IP4 239.1.2.3/64\r\n"
    "a=rtpmap:97 L24/48000/8\r\n"
    "a=ptime:0.125\r\n"
    "a=source-filter: incl IN IP4 239.1.2.3 192.168.1.10\r\n"
    "a=mid:primary\r\n"
    "m=audio 702 RTP/AVP 97\r\n"
    "a=source-filter: incl IN IP4 239.1.2.4 192.168.1.10\r\n"
    "a=mid:secondary\r\n";

TEST(CreateDestinationSdp, BodiesFromSdpTexts) {
  struct Case {
    std::string name;
    std::string sdp;
    std::string sender;
  };
  const Case cases[] = {
      {"example", example_sdp,
       R"({"transportips": ["239.1.2.3", "239.1.2.4"], "udpports": [700, 702], "ptime": 125, "codec": "L24", )"
       R"("numchannels": 8, "samplerate": 48000, "mediaclockoffset": 0, "senderuid": ""})"},
      {"single network, group in c=, rtpmap without channels",
       "v=0\nm=audio 700 RTP/AVP 97\nc=IN IP4 239.5.5.5/32\na=rtpmap:97 L24/48000\na=ptime:0.25",
       R"({"transportips": ["239.5.5.5", "239.5.5.5"], "udpports": [700, 700], "ptime": 250, "codec": "L24", )"
       R"("numchannels": 1, "samplerate": 48000, "mediaclockoffset": 0, "senderuid": ""})"},
  };
  SimProcess sim("TolvaX Core");
  orvo_module::HttpSession session;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orvo_module::DestinationSdpParams p;
    p.label = "Sdp " + std::to_string(++n);
    p.ports = {{}, {}};
    p.nics = {5, 6};
    p.src_sdp = c.sdp;
    // The outer samplerate and linkoffset come from the parameters, while the described sender
    // keeps the SDP's 48000.
    p.samplerate = 96000;  // the receiver's own rate, not the SDP's
    p.linkoffset = 20000;
    std::string message = orvo_module::orvo_create_destination_sdp(sim.address(), session, p);
    std::vector<LoggedRequest> puts;
    for (const auto& r : sim.requests_to(0, "/morvek/receivers/"))
      if (r.method == "PUT") puts.push_back(r);
    ASSERT_EQ(puts.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(puts.back().body,
              R"({"nics": [5, 6], "locked": false, "username": ")" + p.label +
                  R"(", "ports": [[], []], "samplerate": 96000, "linkoffset": 20000, "enabled": true, "sender": )" +
                  c.sender + R"(, "ssm": false})");
    EXPECT_EQ(message, "Destination stream created: " + sim.base_url() + puts.back().path);
  }
}

TEST(CreateDestinationSdp, AnSdpWithoutASenderSendsNothing) {
  SimProcess sim("TolvaX Core");
  orvo_module::HttpSession session;
  orvo_module::DestinationSdpParams p;
  p.label = "Nothing";
  p.ports = {{}};
  p.nics = {5, 6};
  // The primary section has neither a c= line nor a source-filter, so no group address can be
  // read.
  p.src_sdp = "v=0\nm=audio 700 RTP/AVP 97\na=rtpmap:97 L24/48000/8\na=mid:primary\n";
  const std::size_t before = sim.requests().size();
  try {
    orvo_module::orvo_create_destination_sdp(sim.address(), session, p);
    ADD_FAILURE() << "an SDP without a group address was accepted";
  } catch (const orvo_module::SdpUnreadable& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot create receiver from SDP: the primary audio section has no group address "
              "(no \"c=\" or \"a=source-filter\" line)");
  }
  // The SDP is checked before anything is sent: the count over all devices is unchanged.
  EXPECT_EQ(sim.requests().size(), before);
}

TEST(CreateDestinationSdp, RoundTripBetweenTwoDevices) {
  // The source is created on a KM7140, and its SDP is fed to a receiver on a TolvaX Core.
  SimProcess sim({{"KM7140", {}, ""}, {"TolvaX Core", {}, ""}});
  orvo_module::HttpSession session;
  orvo_module::SourceParams s;
  s.label = "Stage Left";
  s.ports = {1, 2, 3, 4, 5, 6};
  s.transport_ip = "239.20.1.1";
  s.sec_transport_ip = "239.20.2.1";
  s.udp_port = 5004;
  s.sec_udp_port = 5006;
  s.codec = "Morvek32";
  s.nics = {2, 3};
  s.ptime = 250;
  ASSERT_EQ(orvo_module::orvo_create_source(sim.address(0), session, s).rfind("Source stream created: ", 0), 0u);
  std::string sender_uuid = uuid_of(the_put(sim, 0, "senders"));
  std::string sdp = orvo_module::get_sdp(sim.address(0), session, sender_uuid);

  orvo_module::DestinationSdpParams r;
  r.label = "From Stage";
  r.ports = {{}, {}, {}, {}, {}, {}};
  r.nics = {5, 6};
  // A trailing line break after the SDP text must not break the parse.
  r.src_sdp = sdp + "\n";  // the text box adds a line break at its end
  std::string message = orvo_module::orvo_create_destination_sdp(sim.address(1), session, r);
  ASSERT_EQ(message.rfind("Destination stream created: ", 0), 0u) << message;
  std::string receiver_uuid = uuid_of(the_put(sim, 1, "receivers"));

  Value sender = sim.state(0)["morvek"]["senders"][sender_uuid];
  Value described = sim.state(1)["morvek"]["receivers"][receiver_uuid]["sender"];
  EXPECT_EQ(described["transportips"], sender["transportips"]);
  EXPECT_EQ(described["udpports"], sender["udpports"]);
  EXPECT_EQ(described["ptime"], sender["ptime"]);
  EXPECT_EQ(described["codec"], sender["codec"]);
  // The channel count is derived from the sender's six ports, and ptime 250 shows the KM7140 kept
  // the given value.
  EXPECT_EQ(described["numchannels"], sender["ports"].size());
  EXPECT_EQ(described["samplerate"], sender["samplerate"]);
  EXPECT_EQ(described["ptime"], 250);
}

TEST(CreateStreams, StreamUuidsAreFreshLowerCaseVersion4) {
  std::set<std::string> seen;
  // 200 ids that all match the version-4 pattern and are pairwise distinct.
  for (int i = 0; i < 200; ++i) {
    std::string id = orvo_module::new_stream_uuid();
    EXPECT_TRUE(std::regex_match(id, uuid_v4)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(CreateStreams, TypedAddressCheck) {
  // Accepted: dotted IPv4 with four parts, each at most 255 and without leading zeros, and plain
  // IPv6 literals.
  for (const char* good : {"127.0.0.2", "10.0.0.1", "255.255.255.255", "0.0.0.0", "::1", "fe80::1"})
    EXPECT_TRUE(orvo_module::is_ip_address(good)) << good;
  // Rejected: an octet over 255, a leading zero, three or five parts, surrounding spaces, a
  // suffix, a port, a host name, empty text, brackets and a zone id.
  for (const char* bad : {"10.0.0.300", "010.0.0.1", "10.0.0", "10.0.0.1 ", " 10.0.0.1", "10.0.0.1/x",
                          "10.0.0.1:80", "localhost", "", "1.2.3.4.5", "[::1]", "::1%eth0", "10.0.0.1#"})
    EXPECT_FALSE(orvo_module::is_ip_address(bad)) << bad;
}

}  // namespace
