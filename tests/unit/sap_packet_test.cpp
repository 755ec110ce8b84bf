// The SAP packet parser, and the listener's list kept from packets handed to it directly
// (deletions, hash-less sessions, time-out through its clock).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "api/sap_listener.h"

namespace {

using orvo_module::parse_sap_packet;
using orvo_module::SapListener;
using Bytes = std::vector<std::uint8_t>;

const std::string kSdp =
    "v=0\r\no=- 7 7 IN IP4 10.1.1.5\r\ns=Stage Left\r\nt=0 0\r\na=group:DUP primary secondary\r\n"
    "m=audio 5004 RTP/AVP 97\r\nc=IN IP4 239.1.2.3/64\r\na=source-filter: incl IN IP4 239.1.2.3 10.1.1.5\r\n"
    "a=rtpmap:97 L24/48000/8\r\na=ptime:1\r\na=mid:primary\r\n"
    "m=audio 5006 RTP/AVP 97\r\nc=IN IP4 239.1.2.4/64\r\na=source-filter: incl IN IP4 239.1.2.4 10.2.1.5\r\n"
    "a=rtpmap:97 L24/48000/8\r\na=ptime:1\r\na=mid:secondary\r\n";

// A SAP packet: first byte of flags, auth length in words, hash, origin bytes, auth
// data, payload type (none when empty) and payload.
Bytes packet(std::uint8_t flags, std::uint16_t hash, Bytes origin, Bytes auth, const std::string& type,
             const std::string& payload, int auth_words = -1) {
  // The four header bytes are the flags, the auth length in 32-bit words, then the hash
  // big-endian, so 0xBEEF becomes 0xBE, 0xEF. The length defaults to auth.size() / 4, so 8 auth
  // bytes give 2. Passing auth_words claims more auth data than is actually appended.
  Bytes b{flags, static_cast<std::uint8_t>(auth_words >= 0 ? auth_words : auth.size() / 4),
          static_cast<std::uint8_t>(hash >> 8), static_cast<std::uint8_t>(hash & 0xFF)};
  b.insert(b.end(), origin.begin(), origin.end());
  b.insert(b.end(), auth.begin(), auth.end());
  // An empty type writes neither a type field nor its NUL, so the payload follows the auth data
  // directly. The "no payload type" and "payload type not ended" cases depend on this.
  if (!type.empty()) {
    b.insert(b.end(), type.begin(), type.end());
    b.push_back(0);
  }
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}
const Bytes kV4{10, 1, 1, 5};
const std::uint8_t kAnnounce = 0x20, kDelete = 0x24;

// Each case names a datagram and whether parse_sap_packet accepts it. Accepted cases also give the
// deletion flag, origin text, hash and payload it must report. Flag 0x08 must be ignored and 0x10
// selects a 16-byte IPv6 origin, while 0x01 and 0x02 (compressed, encrypted) are refused.
TEST(SapPacket, ParsesOrRefusesEachKindOfDatagram) {
  // Sixteen origin bytes, the length that flag 0x10 calls for; the parser prints them back as
  // "2001:db8::42".
  Bytes v6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42};
  Bytes full = packet(kAnnounce, 0xBEEF, kV4, {}, "application/sdp", kSdp);
  // The defaults let a refused case give only its name, datagram and false.
  struct Case {
    const char* name;
    Bytes datagram;
    bool accepted;
    bool deletion = false;
    std::string origin = {};
    std::uint16_t hash = 0;
    std::string payload = {};
  };
  // "truncated IPv6 origin" sets 0x10 but carries only four origin bytes. "auth data longer than
  // the packet" claims 200 words (800 bytes) before a three-byte payload. "payload type not ended"
  // sends "application/sdp" with no NUL after it. The accepted deletions carry only an "o=" line
  // as payload.
  std::vector<Case> cases{
      {"announcement", full, true, false, "10.1.1.5", 0xBEEF, kSdp},
      {"reserved bit ignored", packet(kAnnounce | 0x08, 1, kV4, {}, "application/sdp", kSdp), true, false,
       "10.1.1.5", 1, kSdp},
      {"deletion", packet(kDelete, 0x1234, kV4, {}, "application/sdp", "o=- 7 7 IN IP4 10.1.1.5\r\n"), true, true,
       "10.1.1.5", 0x1234, "o=- 7 7 IN IP4 10.1.1.5\r\n"},
      {"deletion without payload type", packet(kDelete, 0x1234, kV4, {}, "", "o=- 7 7 IN IP4 10.1.1.5\r\n"), true,
       true, "10.1.1.5", 0x1234, "o=- 7 7 IN IP4 10.1.1.5\r\n"},
      {"IPv6 origin", packet(kAnnounce | 0x10, 9, v6, {}, "application/sdp", kSdp), true, false, "2001:db8::42", 9,
       kSdp},
      {"no payload type", packet(kAnnounce, 5, kV4, {}, "", kSdp), true, false, "10.1.1.5", 5, kSdp},
      {"payload type in capitals", packet(kAnnounce, 5, kV4, {}, "Application/SDP", kSdp), true, false, "10.1.1.5",
       5, kSdp},
      {"authentication data skipped", packet(kAnnounce, 6, kV4, Bytes(8, 0xAA), "application/sdp", kSdp), true,
       false, "10.1.1.5", 6, kSdp},
      {"compressed", packet(kAnnounce | 0x01, 5, kV4, {}, "application/sdp", kSdp), false},
      {"encrypted", packet(kAnnounce | 0x02, 5, kV4, {}, "application/sdp", kSdp), false},
      {"version 0", packet(0x00, 5, kV4, {}, "application/sdp", kSdp), false},
      {"version 2", packet(0x40, 5, kV4, {}, "application/sdp", kSdp), false},
      {"other payload type", packet(kAnnounce, 5, kV4, {}, "text/plain", kSdp), false},
      {"payload type not ended", packet(kAnnounce, 5, kV4, {}, "", "application/sdp"), false},
      {"empty payload", packet(kAnnounce, 5, kV4, {}, "application/sdp", ""), false},
      {"NUL in payload", packet(kAnnounce, 5, kV4, {}, "application/sdp", std::string("v=0\r\n\0s=x", 10)), false},
      {"not UTF-8", packet(kAnnounce, 5, kV4, {}, "application/sdp", "v=0\r\ns=\xC3\x28\r\n"), false},
      {"truncated header", Bytes{0x20, 0, 1}, false},
      {"truncated origin", Bytes{0x20, 0, 1, 2, 10, 1}, false},
      {"truncated IPv6 origin", packet(kAnnounce | 0x10, 1, kV4, {}, "", ""), false},
      {"auth data longer than the packet", packet(kAnnounce, 5, kV4, {}, "", "v=0", 200), false},
      {"empty datagram", Bytes{}, false},
      {"garbage", Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = parse_sap_packet(c.datagram);
    // ASSERT rather than EXPECT, because the checks below dereference packet. On a mismatch the
    // refusal text is printed.
    ASSERT_EQ(result.packet.has_value(), c.accepted) << result.refusal;
    if (!c.accepted) {
      // Every refusal must carry a non-empty reason.
      EXPECT_FALSE(result.refusal.empty());
      continue;
    }
    EXPECT_EQ(result.packet->deletion, c.deletion);
    EXPECT_EQ(result.packet->origin, c.origin);
    EXPECT_EQ(result.packet->msg_id_hash, c.hash);
    EXPECT_EQ(result.packet->payload, c.payload);
  }
  // Every shorter prefix of a valid packet is refused or read without reaching past it.
  for (std::size_t n = 0; n < full.size(); ++n) {
    // The first n bytes of the valid announcement; the cast is for the iterator arithmetic.
    Bytes prefix(full.begin(), full.begin() + static_cast<long>(n));
    auto result = parse_sap_packet(prefix);
    // A cut inside the SDP can still leave an acceptable packet, so acceptance is not asserted.
    // The check is only that any payload read fits within the n bytes given, which fails if the
    // parser reads past the end.
    if (result.packet) {
      EXPECT_LE(result.packet->payload.size(), n);
    }
  }
}

// parse_sap_endpoint reads "address:port" with an IPv4 address, and uses 9875 when there is no
// port. It refuses an empty text, a host name, an empty port, port 0, ports above 65535, trailing
// non-digits and a three-part address.
TEST(SapPacket, EndpointText) {
  auto e = orvo_module::parse_sap_endpoint("127.0.0.9:19875");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->address, "127.0.0.9");
  EXPECT_EQ(e->port, 19875);
  auto plain = orvo_module::parse_sap_endpoint("239.255.255.255");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->port, 9875);
  for (const char* bad : {"", "host:9875", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:70000", "127.0.0.1:9x", "1.2.3"}) {
    EXPECT_FALSE(orvo_module::parse_sap_endpoint(bad)) << bad;
  }
}

// The listener's list, from datagrams handed to it, with a clock the test moves.
class SapList : public ::testing::Test {
 protected:
  // Seconds on the listener's clock. The lambda below turns this value into a steady_clock time
  // point, so tests move time by adding to it.
  std::atomic<std::int64_t> seconds{1000};
  // A default endpoint; these tests never start the listener and feed it only through take().
  SapListener listener{orvo_module::SapEndpoint{}, [this] {
                         return std::chrono::steady_clock::time_point(std::chrono::seconds(seconds.load()));
                       }};
  // Gives each listed session as "origin session_name", in the order sessions() returns them,
  // which is the form the expectations compare.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& s : listener.sessions()) out.push_back(s.origin + " " + s.description.session_name);
    return out;
  }
  // Changes only the 10-character session name. The "o=" line stays "- 7 7", so all sessions built
  // this way share one session id and version.
  std::string sdp_named(const std::string& name) {
    std::string s = kSdp;
    s.replace(s.find("Stage Left"), 10, name);
    return s;
  }
};

TEST_F(SapList, KeepsAnnouncedSessionsUntilDeletedOrTimedOut) {
  listener.take(packet(kAnnounce, 1, kV4, {}, "application/sdp", sdp_named("One")));
  listener.take(packet(kAnnounce, 2, kV4, {}, "application/sdp", sdp_named("Two")));
  listener.take(packet(kAnnounce, 1, Bytes{10, 1, 1, 6}, {}, "", sdp_named("Other")));
  EXPECT_EQ(names(), (std::vector<std::string>{"10.1.1.5 One", "10.1.1.5 Two", "10.1.1.6 Other"}));
  const auto shown = listener.sessions();
  EXPECT_EQ(shown[0].sdp, sdp_named("One"));
  EXPECT_EQ(shown[0].description.sender.transportip1, "239.1.2.3");
  EXPECT_EQ(shown[0].description.sender.numchannels, 8);

  // The same announcement again changes nothing.
  const auto before = listener.generation();
  listener.take(packet(kAnnounce, 1, kV4, {}, "application/sdp", sdp_named("One")));
  EXPECT_EQ(listener.generation(), before);

  // Deletion removes only the session of that origin and hash.
  listener.take(packet(kDelete, 1, kV4, {}, "application/sdp", "o=- 7 7 IN IP4 10.1.1.5\r\n"));
  EXPECT_EQ(names(), (std::vector<std::string>{"10.1.1.5 Two", "10.1.1.6 Other"}));
  EXPECT_NE(listener.generation(), before);

  // Refused and unreadable datagrams change nothing.
  const auto ignored = listener.ignored();
  listener.take(packet(kAnnounce | 0x01, 3, kV4, {}, "application/sdp", sdp_named("Zipped")));
  listener.take(Bytes{0xFF, 0x00});
  listener.take(packet(kAnnounce, 4, kV4, {}, "application/sdp", "v=0\r\ns=Video only\r\nm=video 5000 RTP/AVP 96\r\n"));
  EXPECT_EQ(listener.ignored(), ignored + 3);
  EXPECT_EQ(names().size(), 2u);

  // "Two" is announced again 9 minutes on; "Other" is not, and goes at 10 minutes.
  seconds += 9 * 60;
  listener.take(packet(kAnnounce, 2, kV4, {}, "application/sdp", sdp_named("Two")));
  seconds += 60 - 1;
  EXPECT_EQ(names().size(), 2u);
  seconds += 1;
  EXPECT_EQ(names(), (std::vector<std::string>{"10.1.1.5 Two"}));
  seconds += 10 * 60;
  EXPECT_TRUE(names().empty());
}

// Hash 0 carries no message id, so two such announcements from one origin are told apart by their
// "o=" lines: A keeps "- 7 7" and B gets "- 8 8".
TEST_F(SapList, HashlessSessionsAreToldApartByTheirOriginLine) {
  std::string a = sdp_named("A");
  std::string b = sdp_named("B");
  b.replace(b.find("o=- 7 7"), 7, "o=- 8 8");
  listener.take(packet(kAnnounce, 0, kV4, {}, "application/sdp", a));
  listener.take(packet(kAnnounce, 0, kV4, {}, "application/sdp", b));
  EXPECT_EQ(names(), (std::vector<std::string>{"10.1.1.5 A", "10.1.1.5 B"}));
  listener.take(packet(kDelete, 0, kV4, {}, "application/sdp", "o=- 8 8 IN IP4 10.1.1.5\r\n"));
  // A hash-0 deletion removes only the session whose "o=" line matches its payload, here B.
  EXPECT_EQ(names(), (std::vector<std::string>{"10.1.1.5 A"}));
}

// kSdp named `name`, with `origin` after its "o=".
std::string sdp_of(const std::string& name, const std::string& origin) {
  std::string s = kSdp;
  s.replace(s.find("Stage Left"), 10, name);
  s.replace(s.find("- 7 7 IN IP4 10.1.1.5"), 21, origin);
  return s;
}

// Fills the list to kMaxSessions, then checks which announcements still get in. Renewals and newer
// versions of listed sessions do; a new session does not until one is deleted.
TEST_F(SapList, KeepsAtMostItsCapOfSessions) {
  const std::uint16_t cap = SapListener::kMaxSessions;
  // Each session gets its own id in the "o=" line, so an announcement under another hash with the
  // same id and a higher version replaces the entry instead of adding one.
  auto announce = [&](std::uint16_t hash, int session, int version) {
    const std::string id = std::to_string(session);
    listener.take(packet(kAnnounce, hash, kV4, {}, "application/sdp",
                         sdp_of("S" + id, "- " + id + " " + std::to_string(version) + " IN IP4 10.1.1.5")));
  };
  auto listed = [&](const std::string& name) {
    const auto n = names();
    return std::find(n.begin(), n.end(), "10.1.1.5 " + name) != n.end();
  };
  // Hash, session id and name all follow i, giving cap distinct sessions at version 1.
  for (std::uint16_t i = 1; i <= cap; ++i) announce(i, i, 1);
  EXPECT_EQ(listener.sessions().size(), cap);
  EXPECT_EQ(listener.ignored(), 0u);
  // One session more is ignored.
  announce(cap + 1, cap + 1, 1);
  // The session beyond the cap is dropped and counted as ignored.
  EXPECT_EQ(listener.sessions().size(), cap);
  EXPECT_EQ(listener.ignored(), 1u);
  EXPECT_FALSE(listed("S" + std::to_string(cap + 1)));
  // The listed sessions go on at the cap: announced again, or replaced by a newer version.
  announce(1, 1, 1);
  // Under the new hash cap + 2, session id cap at version 2 replaces the listed version-1 entry.
  // The count therefore stays at cap, and the replacement is listed last.
  announce(cap + 2, cap, 2);
  EXPECT_EQ(listener.sessions().size(), cap);
  EXPECT_EQ(listener.ignored(), 1u);
  EXPECT_EQ(listener.sessions().back().msg_id_hash, cap + 2);
  // Below the cap again, a new session is taken.
  listener.take(packet(kDelete, 1, kV4, {}, "application/sdp", "o=- 1 1 IN IP4 10.1.1.5\r\n"));
  // Deleting hash 1, session 1 leaves cap - 1 sessions, so the session refused before now fits.
  announce(cap + 1, cap + 1, 1);
  EXPECT_EQ(listener.sessions().size(), cap);
  EXPECT_TRUE(listed("S" + std::to_string(cap + 1)));
}

// A session announced again under another hash with a changed SDP: a higher version in
// its "o=" line replaces the listed one at once; nothing else does.
TEST(SapListVersions, ANewerVersionReplacesTheListedSessionAtOnce) {
  // A second origin, for the case where only the origin differs.
  const Bytes kOther{10, 1, 1, 6};
  // One announcement: origin bytes, hash, the text after "o=", and the session name.
  struct Sent {
    Bytes origin;
    std::uint16_t hash;
    std::string o;  // what follows "o="
    std::string name;
  };
  // The announcements to send in order, the sessions then listed as "origin name", and how many
  // were ignored.
  struct Case {
    std::string what;
    std::vector<Sent> sent;
    std::vector<std::string> listed;
    std::uint64_t ignored;
  };
  const std::string at = " IN IP4 10.1.1.5";
  // Versions compare as numbers of any length, so 10 beats 9 although "10" sorts before "9" as
  // text. "018446744073709551616", with a leading zero, is one more than the largest 64-bit
  // unsigned value, and it beats 18446744073709551615. A stale older version counts as ignored. A
  // non-numeric version, or an "o=" line missing its address part, replaces nothing.
  const Case cases[] = {
      {"a higher version replaces", {{kV4, 1, "- 7 7" + at, "Old"}, {kV4, 2, "- 7 8" + at, "New"}}, {"10.1.1.5 New"}, 0},
      {"versions are numbers of any length",
       {{kV4, 1, "- 7 9" + at, "Nine"},
        {kV4, 2, "- 7 10" + at, "Ten"},
        {kV4, 3, "- 8 18446744073709551615" + at, "Big"},
        {kV4, 4, "- 8 018446744073709551616" + at, "Bigger"}},
       {"10.1.1.5 Ten", "10.1.1.5 Bigger"},
       0},
      {"an older version after the newer one is stale",
       {{kV4, 1, "- 7 7" + at, "Old"}, {kV4, 2, "- 7 8" + at, "New"}, {kV4, 1, "- 7 7" + at, "Old"}},
       {"10.1.1.5 New"},
       1},
      {"hash-less announcements", {{kV4, 0, "- 7 7" + at, "Old"}, {kV4, 0, "- 7 8" + at, "New"}}, {"10.1.1.5 New"}, 0},
      {"another origin, session id, user or address is another session",
       {{kV4, 1, "- 7 7" + at, "A"},
        {kOther, 2, "- 7 8" + at, "B"},
        {kV4, 3, "- 9 8" + at, "C"},
        {kV4, 4, "x 7 8" + at, "D"},
        {kV4, 5, "- 7 8 IN IP4 10.1.1.7", "E"}},
       {"10.1.1.5 A", "10.1.1.5 C", "10.1.1.5 D", "10.1.1.5 E", "10.1.1.6 B"},
       0},
      {"the same version under another hash stays beside it",
       {{kV4, 1, "- 7 7" + at, "A"}, {kV4, 2, "- 7 7" + at, "B"}},
       {"10.1.1.5 A", "10.1.1.5 B"},
       0},
      {"an o= line without a numeric version replaces nothing",
       {{kV4, 1, "- 7 x" + at, "A"}, {kV4, 2, "- 7 8" + at, "B"}, {kV4, 3, "- 7 9", "C"}},
       {"10.1.1.5 A", "10.1.1.5 B", "10.1.1.5 C"},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh listener for each case, built without a clock argument.
    SapListener listener{orvo_module::SapEndpoint{}};
    std::uint64_t generation = listener.generation();
    for (const Sent& sent : c.sent) {
      listener.take(packet(kAnnounce, sent.hash, sent.origin, {}, "application/sdp", sdp_of(sent.name, sent.o)));
    }
    std::vector<std::string> listed;
    for (const auto& s : listener.sessions()) listed.push_back(s.origin + " " + s.description.session_name);
    EXPECT_EQ(listed, c.listed);
    EXPECT_EQ(listener.ignored(), c.ignored);
    // Every case lists at least one session, so the generation must have moved.
    EXPECT_NE(listener.generation(), generation);
  }
}

// A failed start must report the endpoint and leave the listener stopped, and a later start on the
// freed port must succeed.
TEST(SapListenerSocket, SaysWhenItsPortCannotBeBound) {
  // A port held by a socket that does not share it.
  int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
  // Zeroed, so port 0 lets the kernel pick a free loopback port, which getsockname then writes
  // back into a.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t length = sizeof a;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &length);
  // The held port, converted back to host order.
  SapListener listener(orvo_module::SapEndpoint{"127.0.0.1", ntohs(a.sin_port), ""});
  std::string error;
  EXPECT_FALSE(listener.start(error));
  EXPECT_NE(error.find("127.0.0.1:" + std::to_string(ntohs(a.sin_port))), std::string::npos) << error;
  EXPECT_FALSE(listener.running());
  ::close(holder);
  // Once the port is free, starting again works.
  error.clear();
  // After the holder closes, the same listener object can start on that port.
  EXPECT_TRUE(listener.start(error)) << error;
  listener.stop();
  EXPECT_FALSE(listener.running());
}

}  // namespace
