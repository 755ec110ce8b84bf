// Reading what an SDP says about its stream: the shapes that devices of every maker
// publish, the ones that cannot describe a sender, and the receiver bodies of the SDPs
// that Morvek devices (and the simulator) publish, which must stay byte for byte.
#include <gtest/gtest.h>

#include <chrono>

#include "api/sdp_reading.h"
#include "api/stream_creation.h"
#include "api/value_text.h"
#include "sdp_writer.h"

namespace {

using orvo_module::read_sdp;
using orvo_module::SdpDescription;
using orvo_module::SdpUnreadable;
using Json = nlohmann::ordered_json;

// What a reading of an SDP must give. This is both group addresses and UDP ports, the packet time
// in microseconds (ptime 1 gives 1000, 0.125 gives 125), and the codec, channel count, sample rate
// and session name. A single-network SDP repeats its one group and port in the second pair.
struct Expected {
  std::string ip1, ip2;
  long long udp1, udp2, ptime;
  std::string codec;
  long long channels, rate;
  std::string session_name;
};

// Compares field by field so a failure names the field; the codec is compared as an
// orvo_module::Value built from the expected text.
void expect(const SdpDescription& d, const Expected& e) {
  EXPECT_EQ(d.sender.transportip1, e.ip1);
  EXPECT_EQ(d.sender.transportip2, e.ip2);
  EXPECT_EQ(d.sender.udp1, e.udp1);
  EXPECT_EQ(d.sender.udp2, e.udp2);
  EXPECT_EQ(d.sender.ptime, e.ptime);
  EXPECT_EQ(d.sender.codec, orvo_module::Value(e.codec));
  EXPECT_EQ(d.sender.numchannels, e.channels);
  EXPECT_EQ(d.sender.samplerate, e.rate);
  EXPECT_EQ(d.session_name, e.session_name);
}

// Returns the SdpUnreadable message, or "(read)" when read_sdp returns normally. Any other
// exception passes through and fails the test.
std::string message_of(std::string_view sdp) {
  try {
    read_sdp(sdp);
  } catch (const SdpUnreadable& e) {
    return e.what();
  }
  return "(read)";
}

// One media section of the single-network shape.
std::string single(const std::string& rtpmap, const std::string& ptime, const std::string& group = "239.69.1.10",
                   const std::string& port = "5004") {
  // One audio section with payload type 96 and its group in the section's "c=" line. The port and
  // group are inserted as given, so refusal cases can pass bad ones. An empty ptime omits the
  // "a=ptime" line, to test the default.
  return "v=0\n"
         "o=- 1311738121 1311738121 IN IP4 192.168.1.1\n"
         "s=Test\n"
         "t=0 0\n"
         "m=audio " + port + " RTP/AVP 96\n"
         "c=IN IP4 " + group + "/32\n" +
         rtpmap + "\n" +
         (ptime.empty() ? "" : "a=ptime:" + ptime + "\n") +
         "a=ts-refclk:ptp=IEEE1588-2008:39-A7-94-FF-FE-07-CB-D0:0\n"
         "a=mediaclk:direct=0\n";
}

// The AES67 shape: the group in the session's "c=" line.
const std::string aes67 =
    "v=0\n"
    "o=- 1311738121 1311738121 IN IP4 192.168.1.1\n"
    "s=Stage left I/O\n"
    "c=IN IP4 239.0.0.1/32\n"
    "t=0 0\n"
    "m=audio 5004 RTP/AVP 96\n"
    "i=Channels 1-8\n"
    "a=rtpmap:96 L24/48000/8\n"
    "a=sendonly\n"
    "a=ptime:1\n"
    "a=ts-refclk:ptp=IEEE1588-2008:39-A7-94-FF-FE-07-CB-D0:0\n"
    "a=mediaclk:direct=963214424\n";

// The ST 2110-30 shape, one network, the filter without a blank after the colon.
const std::string st2110_30 =
    "v=0\r\n"
    "o=- 1443716955 1443716955 IN IP4 192.168.1.230\r\n"
    "s=st2110 stream\r\n"
    "t=0 0\r\n"
    "m=audio 20000 RTP/AVP 97\r\n"
    "c=IN IP4 239.100.9.10/32\r\n"
    "a=source-filter:incl IN IP4 239.100.9.10 192.168.1.230\r\n"
    "a=rtpmap:97 L24/48000/2\r\n"
    "a=mediaclk:direct=0\r\n"
    "a=ptime:0.125\r\n"
    "a=ts-refclk:ptp=IEEE1588-2008:39-A7-94-FF-FE-07-CB-D0:37\r\n";

// Two networks, RFC 7104 duplication with the mids 1 and 2.
std::string dup(const std::string& group_line) {
  return "v=0\r\n"
         "o=- 1443716955 1443716955 IN IP4 192.168.1.230\r\n"
         "s=Dual\r\n"
         "t=0 0\r\n" +
         group_line +
         "m=audio 20000 RTP/AVP 97\r\n"
         "c=IN IP4 239.100.9.10/32\r\n"
         "a=source-filter: incl IN IP4 239.100.9.10 192.168.1.230\r\n"
         "a=rtpmap:97 L24/96000/4\r\n"
         "a=ptime:0.25\r\n"
         "a=mid:1\r\n"
         "m=audio 20002 RTP/AVP 97\r\n"
         "c=IN IP4 239.101.9.10/32\r\n"
         "a=source-filter: incl IN IP4 239.101.9.10 192.168.2.230\r\n"
         "a=rtpmap:97 L24/96000/4\r\n"
         "a=ptime:0.25\r\n"
         "a=mid:2\r\n";
}

// The later cases fix which line wins. Within a section, a source filter's group beats "c=", and a
// "*" group is skipped. A section's own "c=" beats the session's filter, and a section without one
// takes the session filter before the session "c=". A video section is passed over. Payload type
// 11 reads as L16, 44100 Hz, mono without an rtpmap. A second section without rtpmap or ptime
// takes the primary's.
TEST(SdpReading, ReadsTheCommonShapes) {
  struct Case {
    std::string name;
    std::string sdp;
    Expected expected;
  };
  const Case cases[] = {
      {"AES67, group in the session's c=", aes67,
       {"239.0.0.1", "239.0.0.1", 5004, 5004, 1000, "L24", 8, 48000, "Stage left I/O"}},
      {"ST 2110-30, one network, CRLF", st2110_30,
       {"239.100.9.10", "239.100.9.10", 20000, 20000, 125, "L24", 2, 48000, "st2110 stream"}},
      {"L16 at 44.1 kHz, ptime 1.0884", single("a=rtpmap:96 L16/44100/2", "1.0884"),
       {"239.69.1.10", "239.69.1.10", 5004, 5004, 1088, "L16", 2, 44100, "Test"}},
      {"L24 at 96 kHz, 64 channels, ptime 0.25", single("a=rtpmap:96 L24/96000/64", "0.25"),
       {"239.69.1.10", "239.69.1.10", 5004, 5004, 250, "L24", 64, 96000, "Test"}},
      {"ptime 1.0", single("a=rtpmap:96 L24/48000/2", "1.0"),
       {"239.69.1.10", "239.69.1.10", 5004, 5004, 1000, "L24", 2, 48000, "Test"}},
      {"a decimal packet time is cut exactly", single("a=rtpmap:96 L24/48000/2", "0.29"),
       {"239.69.1.10", "239.69.1.10", 5004, 5004, 290, "L24", 2, 48000, "Test"}},
      {"a packet time is cut, not rounded, past the microsecond", single("a=rtpmap:96 L24/48000/2", "0.1245"),
       {"239.69.1.10", "239.69.1.10", 5004, 5004, 124, "L24", 2, 48000, "Test"}},
      {"a packet time just under a millisecond stays under it", single("a=rtpmap:96 L24/48000/2", "0.9999"),
       {"239.69.1.10", "239.69.1.10", 5004, 5004, 999, "L24", 2, 48000, "Test"}},
      {"no ptime: 1 ms, no channel count: 1", single("a=rtpmap:96 L24/48000", ""),
       {"239.69.1.10", "239.69.1.10", 5004, 5004, 1000, "L24", 1, 48000, "Test"}},
      {"AM824 (ST 2110-31)", single("a=rtpmap:96 AM824/48000/2", "1"),
       {"239.69.1.10", "239.69.1.10", 5004, 5004, 1000, "AM824", 2, 48000, "Test"}},
      {"dual network, DUP 1 2", dup("a=group:DUP 1 2\r\n"),
       {"239.100.9.10", "239.101.9.10", 20000, 20002, 250, "L24", 4, 96000, "Dual"}},
      {"dual network, DUP 2 1 makes the second section primary", dup("a=group:DUP 2 1\r\n"),
       {"239.101.9.10", "239.100.9.10", 20002, 20000, 250, "L24", 4, 96000, "Dual"}},
      {"two audio sections and no group: in order", dup(""),
       {"239.100.9.10", "239.101.9.10", 20000, 20002, 250, "L24", 4, 96000, "Dual"}},
      {"no final line break, blank lines, indented lines",
       "v=0\n\n  s=Hall  \nm=audio 6000/2 RTP/AVP 98 96\n\na=ptime:0.125\na=rtpmap:96 L16/48000/1\n"
       "a=rtpmap:98 L24/48000/6\r\n\tc=IN IP4 239.9.9.9/127/3",
       {"239.9.9.9", "239.9.9.9", 6000, 6000, 125, "L24", 6, 48000, "Hall"}},
      {"the source filter overrides c= and skips the wildcard",
       "v=0\nm=audio 5004 RTP/AVP 97\nc=IN IP4 239.1.1.1/32\na=source-filter: incl IN IP4 * 10.0.0.1\n"
       "a=source-filter:incl IN IP4 239.2.2.2 10.0.0.1\na=rtpmap:97 L24/48000/2\n",
       {"239.2.2.2", "239.2.2.2", 5004, 5004, 1000, "L24", 2, 48000, ""}},
      {"a section's own c= comes before the session's source filter",
       "v=0\na=source-filter: incl IN IP4 239.5.5.5 10.0.0.1\nc=IN IP4 239.4.4.4/32\nm=audio 5004 RTP/AVP 97\n"
       "c=IN IP4 239.6.6.6/32\na=rtpmap:97 L24/48000/2\nm=audio 5006 RTP/AVP 97\n",
       {"239.6.6.6", "239.5.5.5", 5004, 5006, 1000, "L24", 2, 48000, ""}},
      {"IPv6 groups", "v=0\ns=Six\nc=IN IP6 ff15::9:1\nm=audio 5004 RTP/AVP 97\na=rtpmap:97 L24/48000/2\n"
                      "m=audio 5006 RTP/AVP 97\na=source-filter: incl IN IP6 ff15::9:2 fe80::1\n",
       {"ff15::9:1", "ff15::9:2", 5004, 5006, 1000, "L24", 2, 48000, "Six"}},
      {"a video section before the audio one",
       "v=0\nc=IN IP4 239.3.3.3\nm=video 5000 RTP/AVP 96\na=rtpmap:96 raw/90000\nm=audio 5002 RTP/AVP 97\n"
       "a=rtpmap:97 L24/48000/2\n",
       {"239.3.3.3", "239.3.3.3", 5002, 5002, 1000, "L24", 2, 48000, ""}},
      {"the static payload type 11 needs no rtpmap", "v=0\ns=Test\nm=audio 5004 RTP/AVP 11\nc=IN IP4 239.69.1.10\n",
       {"239.69.1.10", "239.69.1.10", 5004, 5004, 1000, "L16", 1, 44100, "Test"}},
      {"the mids primary and secondary, filter lines with a blank after the colon",
       "m=audio 700 RTP/AVP 97\na=rtpmap:97 L24/48000/8\na=ptime:0.125\n"
       "a=source-filter: incl IN IP4 239.1.2.3 192.168.1.10\na=mid:primary\n"
       "m=audio 702 RTP/AVP 97\na=source-filter: incl IN IP4 239.1.2.4 192.168.1.10\n",
       {"239.1.2.3", "239.1.2.4", 700, 702, 125, "L24", 8, 48000, ""}},
  };
  // Asserting "(read)" first turns an unexpected refusal into a failure that shows its message,
  // before read_sdp is called a second time for the values.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(message_of(c.sdp), "(read)");
    expect(read_sdp(c.sdp), c.expected);
  }
}

// Each SDP that cannot describe a sender must be refused with exactly this message: head first,
// then the one reason.
TEST(SdpReading, RefusesWhatCannotDescribeASender) {
  const std::string head = "Cannot create receiver from SDP: ";
  // No audio section at all gets this one message, whether the text is empty, has no "m=" line or
  // is video only.
  const std::string no_audio = head + "it has no audio section (no \"m=audio\" line)";
  struct Case {
    std::string name;
    std::string sdp;
    std::string message;
  };
  const Case cases[] = {
      {"empty", "", no_audio},
      {"no m= line", "v=0\ns=Nothing\nc=IN IP4 239.1.1.1/32\na=rtpmap:96 L24/48000/2\n", no_audio},
      {"m=video only", "v=0\nc=IN IP4 239.1.1.1/32\nm=video 5000 RTP/AVP 96\na=rtpmap:96 raw/90000\n", no_audio},
      {"a port that is not a number", single("a=rtpmap:96 L24/48000/2", "1", "239.1.1.1", "x"),
       head + "the UDP port \"x\" of the primary audio section is not a number from 1 to 65535"},
      {"a port out of range", single("a=rtpmap:96 L24/48000/2", "1", "239.1.1.1", "70000"),
       head + "the UDP port \"70000\" of the primary audio section is not a number from 1 to 65535"},
      {"no port", "v=0\nc=IN IP4 239.1.1.1\nm=audio\n", head + "the primary audio section has no UDP port"},
      {"an rtpmap for another payload type", single("a=rtpmap:97 L24/48000/2", "1"),
       head + "no \"a=rtpmap\" line for the payload type 96 of the primary audio section"},
      {"no payload type", "v=0\nc=IN IP4 239.1.1.1\nm=audio 5004 RTP/AVP\n",
       head + "the primary audio section names no payload type"},
      {"no group address", "v=0\nm=audio 5004 RTP/AVP 96\na=rtpmap:96 L24/48000/2\n",
       head + "the primary audio section has no group address (no \"c=\" or \"a=source-filter\" line)"},
      {"a group that is not an IP address", single("a=rtpmap:96 L24/48000/2", "1", "239.1.1"),
       head + "the group address \"239.1.1\" of the primary audio section is not an IP address"},
      {"a NUL byte inside the group address",
       single("a=rtpmap:96 L24/48000/2", "1", std::string("239.1.1.1\0\x7f", 11)),
       head + "the group address \"239.1.1.1??\" of the primary audio section is not an IP address"},
      {"a secondary without a group",
       "v=0\nm=audio 5004 RTP/AVP 96\nc=IN IP4 239.1.1.1\na=rtpmap:96 L24/48000/2\nm=audio 5004 RTP/AVP 96\n",
       head + "the secondary audio section has no group address (no \"c=\" or \"a=source-filter\" line)"},
      {"an rtpmap without a rate", single("a=rtpmap:96 L24", "1"),
       head + "the line \"a=rtpmap:96 L24\" is not \"<type> <codec>/<rate>[/<channels>]\""},
      {"an rtpmap with no channels", single("a=rtpmap:96 L24/48000/0", "1"),
       head + "the line \"a=rtpmap:96 L24/48000/0\" gives no channel count"},
      {"a packet time that is not a number", single("a=rtpmap:96 L24/48000/2", "fast"),
       head + "the packet time \"a=ptime:fast\" is not a positive number of milliseconds"},
      {"a zero packet time", single("a=rtpmap:96 L24/48000/2", "0"),
       head + "the packet time \"a=ptime:0\" is not a positive number of milliseconds"},
      {"NUL bytes in the port", single("a=rtpmap:96 L24/48000/2", "1", "239.1.1.1", std::string("50\0" "04", 5)),
       head + "the UDP port \"50?04\" of the primary audio section is not a number from 1 to 65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_of(c.sdp), c.message);
  }
}

// NUL bytes matter only where they land in a line that is read, and very large inputs must still
// be read in bounded time.
TEST(SdpReading, HugeTextsAndNulBytes) {
  // NUL bytes inside lines that do not matter change nothing.
  std::string with_nul = single("a=rtpmap:96 L24/48000/2", "1");
  // Two NULs right after "s=Test" become part of the session name, which is then the six bytes
  // "Test\0\0"; the rest of the reading is unchanged.
  with_nul.insert(with_nul.find("s=Test") + 6, std::string("\0\0", 2));
  // An attribute line full of NULs that the reading does not use is skipped.
  with_nul += std::string("a=x-tool:\0\0\0\n", 13);
  expect(read_sdp(with_nul), {"239.69.1.10", "239.69.1.10", 5004, 5004, 1000, "L24", 2, 48000, std::string("Test\0\0", 6)});

  // A 10 MB text: read in well under a second, whether it is a long SDP or junk.
  std::string long_sdp = single("a=rtpmap:96 L24/48000/2", "1");
  while (long_sdp.size() < 10'000'000) long_sdp += "a=x-padding:0123456789abcdef0123456789abcdef\n";
  // Junk of 10 million 'x' with every 997th byte replaced: by NUL where the index is a multiple of
  // 3, by a newline otherwise. It splits into many lines, none of them "m=audio".
  std::string junk(10'000'000, 'x');
  for (std::size_t i = 0; i < junk.size(); i += 997) junk[i] = (i % 3 == 0) ? '\0' : '\n';
  // One timer spans all three 10 MB reads, and the assertion allows 5 seconds for them together.
  auto start = std::chrono::steady_clock::now();
  expect(read_sdp(long_sdp), {"239.69.1.10", "239.69.1.10", 5004, 5004, 1000, "L24", 2, 48000, "Test"});
  EXPECT_EQ(message_of(junk), "Cannot create receiver from SDP: it has no audio section (no \"m=audio\" line)");
  EXPECT_EQ(message_of(std::string(10'000'000, '\0')),
            "Cannot create receiver from SDP: it has no audio section (no \"m=audio\" line)");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// The receiver body of an SDP, as it is PUT.
std::string body_of(const std::string& sdp) {
  // The receiver's own fields are fixed here: label "Rx", two empty port lists and NICs 5 and 6.
  // Only the sender read from the SDP varies between bodies.
  orvo_module::DestinationSdpParams p;
  p.label = "Rx";
  p.ports = {{}, {}};
  p.nics = {5, 6};
  // The expected strings are compared with this text exactly, so key order and spacing matter as
  // much as the values.
  return orvo_module::json_body(orvo_module::receiver_body_from_sdp(p, read_sdp(sdp).sender));
}

// Pins the bodies made from the vendor's own SDP form and from the simulator's SDP builder.
TEST(SdpReading, MorvekSdpsGiveTheSameBodiesAsBefore) {
  // Bodies as the reading of Morvek's own SDP form has always produced them.
  const std::string head =
      R"({"nics": [5, 6], "locked": false, "username": "Rx", "ports": [[], []], "samplerate": 48000, )"
      R"("linkoffset": 2000, "enabled": true, "sender": )";
  const std::string example =
      "v=0\r\no=- 1 1 IN IP4 192.168.1.10\r\ns=Desk\r\nt=0 0\r\nm=audio 700 RTP/AVP 97\r\nc=IN IP4 239.1.2.3/64\r\n"
      "a=rtpmap:97 L24/48000/8\r\na=ptime:0.125\r\na=source-filter: incl IN IP4 239.1.2.3 192.168.1.10\r\n"
      "a=mid:primary\r\nm=audio 702 RTP/AVP 97\r\na=source-filter: incl IN IP4 239.1.2.4 192.168.1.10\r\n"
      "a=mid:secondary\r\n";
  // The top-level samplerate stays 48000 in every case below, even for 96 kHz and 44.1 kHz
  // senders, so only the "sender" object follows the SDP.
  EXPECT_EQ(body_of(example),
            head + R"({"transportips": ["239.1.2.3", "239.1.2.4"], "udpports": [700, 702], "ptime": 125, )"
                   R"("codec": "L24", "numchannels": 8, "samplerate": 48000, "mediaclockoffset": 0, "senderuid": ""}})");

  // What the simulator publishes for senders of every shape it makes.
  const Json hardware = Json::parse(
      R"({"nics": {"0": {"address": "192.168.10.5"}, "1": {"address": "192.168.20.5"}, )"
      R"("5": {"address": "10.1.0.7"}, "6": {"address": "10.2.0.7"}}, "packettime": 250})");
  const Json ptp = Json::parse(R"({"gmid": "00-1D-C1-FF-FE-12-34-56", "domain": 0})");
  struct Case {
    std::string sender;
    std::string body;
  };
  // numchannels in each body equals the number of entries in the sender's "ports": 2, 8, 6, 1, 64
  // and 4. A sender ptime of 0 comes out as 250, the hardware packettime. Session id, payload type
  // and TTL leave no trace in the body, and the vendor codec name passes through unchanged.
  const Case cases[] = {
      {R"({"sessionid": 1, "nics": [0, 1], "username": "Stage", "transportips": ["239.30.0.1", "239.30.0.2"], "udpports": [5004, 5006], "ports": [1, 2], "ptime": 1000, "codec": "L24", "samplerate": 48000, "payloadtype": 97, "ttl": 5})",
       R"({"transportips": ["239.30.0.1", "239.30.0.2"], "udpports": [5004, 5006], "ptime": 1000, "codec": "L24", "numchannels": 2, "samplerate": 48000, "mediaclockoffset": 0, "senderuid": ""}})"},
      {R"({"sessionid": 2, "nics": [5, 6], "username": "Desk A", "transportips": ["239.1.2.3", "239.1.2.4"], "udpports": [700, 702], "ports": [1, 2, 3, 4, 5, 6, 7, 8], "ptime": 125, "codec": "L24", "samplerate": 48000, "payloadtype": 97, "ttl": 64})",
       R"({"transportips": ["239.1.2.3", "239.1.2.4"], "udpports": [700, 702], "ptime": 125, "codec": "L24", "numchannels": 8, "samplerate": 48000, "mediaclockoffset": 0, "senderuid": ""}})"},
      {R"({"sessionid": 3, "nics": [0, 1], "username": "Mics", "transportips": ["239.20.1.1", "239.20.2.1"], "udpports": [5004, 5006], "ports": [1, 2, 3, 4, 5, 6], "ptime": 250, "codec": "Morvek32", "samplerate": 96000, "payloadtype": 98, "ttl": 5})",
       R"({"transportips": ["239.20.1.1", "239.20.2.1"], "udpports": [5004, 5006], "ptime": 250, "codec": "Morvek32", "numchannels": 6, "samplerate": 96000, "mediaclockoffset": 0, "senderuid": ""}})"},
      {R"({"sessionid": 4, "nics": [0, 1], "username": "Mono", "transportips": ["239.5.0.9", "239.6.0.9"], "udpports": [6000, 6000], "ports": [3], "ptime": 0, "codec": "L16", "samplerate": 44100, "payloadtype": 96, "ttl": 5})",
       R"({"transportips": ["239.5.0.9", "239.6.0.9"], "udpports": [6000, 6000], "ptime": 250, "codec": "L16", "numchannels": 1, "samplerate": 44100, "mediaclockoffset": 0, "senderuid": ""}})"},
      {R"({"sessionid": 5, "nics": [0, 1], "username": "Wide", "transportips": ["239.7.7.7", "239.8.8.8"], "udpports": [5004, 5004], "ports": [1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32,33,34,35,36,37,38,39,40,41,42,43,44,45,46,47,48,49,50,51,52,53,54,55,56,57,58,59,60,61,62,63,64], "ptime": 333, "codec": "L24", "samplerate": 48000, "payloadtype": 100, "ttl": 5})",
       R"({"transportips": ["239.7.7.7", "239.8.8.8"], "udpports": [5004, 5004], "ptime": 333, "codec": "L24", "numchannels": 64, "samplerate": 48000, "mediaclockoffset": 0, "senderuid": ""}})"},
      {R"({"sessionid": 6, "nics": [0, 1], "username": "Long", "transportips": ["239.9.1.1", "239.9.2.1"], "udpports": [5010, 5012], "ports": [1, 2, 3, 4], "ptime": 4000, "codec": "L24", "samplerate": 48000, "payloadtype": 97, "ttl": 5})",
       R"({"transportips": ["239.9.1.1", "239.9.2.1"], "udpports": [5010, 5012], "ptime": 4000, "codec": "L24", "numchannels": 4, "samplerate": 48000, "mediaclockoffset": 0, "senderuid": ""}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sender);
    // The body comes from the simulator's SDP text, not the sender JSON, so it depends only on
    // what read_sdp takes from that text.
    std::string sdp = morvek_sim::build_sdp(Json::parse(c.sender), hardware, ptp);
    EXPECT_EQ(body_of(sdp), head + c.body);
    EXPECT_EQ(body_of(sdp + "\n"), head + c.body);  // as the text box hands it over
  }
}

}  // namespace
