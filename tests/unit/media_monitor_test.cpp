// The stream monitor's receiving thread, over loopback unicast addresses (a loopback
// that carries multicast is the end-to-end test's, in tests/api/).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "media/stream_diagnosis.h"
#include "media/stream_monitor.h"

using namespace media;
using namespace std::chrono_literals;

namespace {

// Binds a loopback UDP socket to port 0 so the kernel assigns a free port, reads that port back
// with getsockname, then closes the socket. The monitor binds the returned number later.
int free_udp_port() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  // Zero-initialising leaves sin_port at 0, which is what asks the kernel to pick the port.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // getsockname needs the buffer's size on entry and writes the address's real size back into it.
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  // sin_port is in network byte order, so ntohs turns it back into a host number.
  return ntohs(a.sin_port);
}

// Sends one datagram from the unbound socket `fd`, so the kernel picks its source port. The result
// of sendto is ignored: a send that fails shows up only as counts that never arrive.
void send_to(int fd, int port, const std::vector<std::uint8_t>& bytes) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  // Ports on the wire are big-endian, hence htons.
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// Builds a 108-byte RTP packet of L16 mono: version 2 (0x80), payload type 97, a big-endian
// sequence, a timestamp, SSRC 9, then 48 big-endian 16-bit samples. Each packet is 1 ms at 48 kHz.
// The samples alternate -sample and +sample, a square wave whose peak is |sample|. For example,
// 16384 is half of full scale 32768, which gives 20·log10(0.5) = -6.02 dBFS.
std::vector<std::uint8_t> l16_packet(std::uint16_t seq, std::int16_t sample) {
  // The timestamp advances 48 samples per sequence number, so consecutive packets are contiguous
  // in time. For example, seq 3 gives ts 144.
  const std::uint32_t ts = seq * 48u;
  std::vector<std::uint8_t> p = {0x80, 97, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq),
                                 static_cast<std::uint8_t>(ts >> 24), static_cast<std::uint8_t>(ts >> 16),
                                 static_cast<std::uint8_t>(ts >> 8), static_cast<std::uint8_t>(ts), 0, 0, 0, 9};
  for (int i = 0; i < 48; ++i) {
    // Even samples are negative and odd samples are positive.
    const std::int16_t v = i % 2 ? sample : static_cast<std::int16_t>(-sample);
    // The value is cast to uint16_t before shifting, so the high byte comes from its
    // two's-complement bit pattern.
    p.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) >> 8));
    p.push_back(static_cast<std::uint8_t>(v));
  }
  return p;
}

// An RTP packet of `channels` channels of L24 and `frames` samples each, of payload type
// `pt`: a tone on every channel.
std::vector<std::uint8_t> l24_packet(std::uint16_t seq, int channels, int frames, int pt = 98) {
  // The timestamp advances by `frames` per packet, so any frame count stays contiguous. For
  // example, seq 2 with 48 frames gives ts 96.
  const std::uint32_t ts = seq * static_cast<std::uint32_t>(frames);
  // Same 12-byte header layout as the L16 packet, with payload type `pt` and SSRC 7.
  std::vector<std::uint8_t> p = {0x80, static_cast<std::uint8_t>(pt), static_cast<std::uint8_t>(seq >> 8),
                                 static_cast<std::uint8_t>(seq), static_cast<std::uint8_t>(ts >> 24),
                                 static_cast<std::uint8_t>(ts >> 16), static_cast<std::uint8_t>(ts >> 8),
                                 static_cast<std::uint8_t>(ts), 0, 0, 0, 7};
  // Reserves the header plus 3 bytes per sample. For 64 channels of 48 frames: 12 + 64·48·3 =
  // 9228.
  p.reserve(12 + static_cast<std::size_t>(channels * frames * 3));
  for (int f = 0; f < frames; ++f) {
    // 0x200000 is a quarter of 24-bit full scale (0x800000), so every channel peaks at
    // 20·log10(0.25) = -12.04 dBFS.
    const int v = f % 2 ? 0x200000 : -0x200000;
    // Interleaved: every channel of frame f is written before frame f+1, and each sample is three
    // bytes, high byte first.
    for (int c = 0; c < channels; ++c) {
      p.push_back(static_cast<std::uint8_t>(v >> 16));
      p.push_back(static_cast<std::uint8_t>(v >> 8));
      p.push_back(static_cast<std::uint8_t>(v));
    }
  }
  return p;
}

// Builds a 48 kHz source labelled "Loop" with two loopback paths, each on its own free port. The
// tests use paths[0] as the primary and paths[1] as the secondary.
StreamSource loop_source(AudioCodec codec, int channels, int packet_time_us, int pt) {
  StreamSource source;
  source.label = "Loop";
  source.format = {codec, channels, 48000, packet_time_us, pt};
  source.paths = {StreamPath{"127.0.0.1", free_udp_port()}, StreamPath{"127.0.0.1", free_udp_port()}};
  return source;
}

// Polls `f` every 10 ms until it is true or `limit` passes. It calls `f` once more after the
// deadline and returns that result, so a condition that becomes true at the last moment still
// counts.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

// Drives one monitor end to end: counts, loss, malformed datagrams, SSRC, level, the quiet
// secondary, reset, and how fast stop returns.
TEST(MediaStreamMonitor, ReceivesCountsResetsAndStopsAtOnce) {
  StreamSource source;
  source.label = "Loop";
  // L16, one channel, 48 kHz, 1000 µs per packet, payload type 97, matching what l16_packet sends.
  source.format = {AudioCodec::L16, 1, 48000, 1000, 97};
  source.paths = {StreamPath{"127.0.0.1", free_udp_port()}, StreamPath{"127.0.0.1", free_udp_port()}};
  MonitorInterface interface;
  // Origin "system" is what the quiet message later renders as "the system's choice".
  interface.origin = "system";
  StreamMonitor monitor(source, interface);
  std::string error;
  // start reports its failure reason through `error`, which is printed when the assertion fails.
  ASSERT_TRUE(monitor.start(error)) << error;

  // The sending socket is never bound, so the source address the monitor reports for the path is
  // the loopback address.
  int out = ::socket(AF_INET, SOCK_DGRAM, 0);
  // Packets 0 to 99 on the primary, but 50 never comes; a malformed datagram too.
  for (std::uint16_t seq = 0; seq < 100; ++seq) {
    // Skipping sequence 50 leaves 99 packets received and one sequence number missing, which the
    // monitor must count as exactly one loss.
    if (seq != 50) send_to(out, source.paths[0].port, l16_packet(seq, 16384));  // -6 dBFS
  }
  // Three bytes beginning 0x40 are shorter than a 12-byte RTP header and do not carry version 2.
  // The test expects this datagram counted as malformed, not as received.
  send_to(out, source.paths[0].port, {0x40, 0, 0});
  // Receiving happens on the monitor's own thread, so both counts are polled rather than read
  // once.
  ASSERT_TRUE(eventually([&] {
    auto s = monitor.snapshot();
    return s.paths[0].figures.received == 99 && s.paths[0].figures.malformed == 1;
  }));
  MonitorSnapshot s = monitor.snapshot();
  // One lost packet: the single sequence number skipped above.
  EXPECT_EQ(s.paths[0].figures.lost, 1u);
  EXPECT_EQ(s.paths[0].source, "127.0.0.1");
  // The SSRC is read from the header's last four bytes, 0,0,0,9.
  EXPECT_EQ(s.paths[0].figures.ssrc, 9u);
  // 48 samples per packet at 48 kHz is 1000 µs.
  EXPECT_DOUBLE_EQ(s.paths[0].figures.packet_time_us, 1000);
  ASSERT_EQ(s.channels.size(), 1u);
  // The peak of the ±16384 square wave: -6.02 dBFS, within 0.01.
  EXPECT_NEAR(s.channels[0].peak_dbfs, -6.02, 0.01);
  EXPECT_EQ(s.paths[1].figures.received, 0u);
  // both_arrive stays false while the secondary has received nothing.
  EXPECT_FALSE(s.both_arrive);

  // Nothing on the secondary for 2 s: it says so, naming its address and the interface.
  ASSERT_TRUE(eventually([&] { return monitor.snapshot().paths[1].quiet; }));
  const std::string message = monitor.snapshot().paths[1].quiet_message;
  // rfind(prefix, 0) == 0 is a starts-with test, so any text after the interface part is allowed.
  EXPECT_EQ(message.rfind("No packets on 127.0.0.1:" + std::to_string(source.paths[1].port) +
                              " (interface the system's choice)",
                          0),
            0u)
      << message;

  // reset also takes effect on the receiving thread, so the zeroed count is awaited rather than
  // read at once.
  monitor.reset();
  ASSERT_TRUE(eventually([&] { return monitor.snapshot().paths[0].figures.received == 0; }));
  EXPECT_EQ(monitor.snapshot().paths[0].figures.malformed, 0u);

  // stop is timed and must return within 1 s, so the receiving thread cannot stay blocked in a
  // long wait for datagrams.
  auto before = std::chrono::steady_clock::now();
  monitor.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_FALSE(monitor.running());
  ::close(out);
}

// Two monitors receive the same jumbo datagrams, one with the loopback's real MTU and one claiming
// 1500, to check whole reads, the size check and the fragment note.
TEST(MediaStreamMonitor, DatagramsOfSixtyFourChannelsAreReadWholeAndBeyondTheMtuNoted) {
  // 64 channels of L24 at 1 ms: 12 + 64 * 3 * 48 = 9228 bytes a packet.
  const StreamSource source = loop_source(AudioCodec::L24, 64, 1000, 98);
  // 12 + 64 channels · 3 bytes · 48 samples = 9228.
  ASSERT_EQ(stream_datagram_bytes(source.format), 9228u);
  MonitorInterface lo;
  std::string error;
  // find_interface fills `lo`, including the MTU the system reports for it.
  ASSERT_TRUE(find_interface("lo", lo, error)) << error;
  // The loopback must carry 9228 bytes plus 28 (20-byte IPv4 and 8-byte UDP headers) = 9256
  // unfragmented, or the premise of the test fails.
  EXPECT_GT(lo.mtu, 9228 + 28) << "the loopback's MTU read from the system";
  // The same stream seen through an interface of an Ethernet MTU.
  MonitorInterface ethernet_sized = lo;
  // Only the monitor's idea of the MTU changes; the datagrams still cross the loopback whole.
  ethernet_sized.mtu = 1500;
  StreamMonitor on_lo(source, lo);
  StreamSource second = source;
  // The second monitor needs its own ports, since the first monitor binds the source's.
  second.paths = {StreamPath{"127.0.0.1", free_udp_port()}, StreamPath{"127.0.0.1", free_udp_port()}};
  StreamMonitor on_ethernet(second, ethernet_sized);
  ASSERT_TRUE(on_lo.start(error)) << error;
  ASSERT_TRUE(on_ethernet.start(error)) << error;

  int out = ::socket(AF_INET, SOCK_DGRAM, 0);
  // A 4 MiB send buffer lets the socket queue several 9228-byte datagrams without the sends
  // failing.
  int buffer = 4 << 20;
  ::setsockopt(out, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  // 60 packets: more than one 50 ms block of the meters.
  for (std::uint16_t seq = 0; seq < 60; ++seq) {
    // 48 frames of 64 channels at 1 ms: the exact size the format expects.
    const auto packet = l24_packet(seq, 64, 48);
    ASSERT_EQ(packet.size(), 9228u);
    send_to(out, source.paths[0].port, packet);
    // The same packet goes to both monitors' primary ports, so their counts can be compared one
    // for one.
    send_to(out, second.paths[0].port, packet);
    std::this_thread::sleep_for(1ms);  // at the stream's pace: the receive buffers stay small
  }
  // The largest datagram UDP over IPv4 carries is read whole too.
  const auto largest = l24_packet(60, 64, 339);
  ASSERT_EQ(largest.size(), 12u + 64 * 3 * 339);
  send_to(out, source.paths[0].port, largest);
  // Both monitors must first reach the 60 regular packets.
  for (StreamMonitor* m : {&on_lo, &on_ethernet}) {
    ASSERT_TRUE(eventually([&] { return m->snapshot().paths[0].figures.received >= 60; }));
  }
  // Only on_lo gets the 61st, oversized packet, so its count alone rises to 61.
  ASSERT_TRUE(eventually([&] { return on_lo.snapshot().paths[0].figures.received == 61; }));
  const MonitorSnapshot s = on_lo.snapshot();
  EXPECT_EQ(s.paths[0].figures.malformed, 0u);
  EXPECT_EQ(s.paths[0].figures.lost, 0u);
  // largest_datagram equal to 65100 shows the datagram was read in full, not cut to a smaller
  // buffer.
  EXPECT_EQ(s.paths[0].figures.largest_datagram, largest.size());
  ASSERT_EQ(s.channels.size(), 64u);
  // Channel 63, the last in each frame, must still carry the quarter-scale tone, so the
  // interleaving held across the whole datagram.
  EXPECT_NEAR(s.channels[63].run_peak_dbfs, -12.04, 0.05);
  // One packet of another size than 64 channels at 1 ms make: said, not taken for loss.
  EXPECT_EQ(s.paths[0].figures.wrong_size, 1u);
  EXPECT_TRUE(s.fragment_note.empty()) << s.fragment_note;  // the loopback carries them whole

  const MonitorSnapshot e = on_ethernet.snapshot();
  // Exactly 60: the oversized packet never went to this monitor.
  EXPECT_EQ(e.paths[0].figures.received, 60u);
  EXPECT_EQ(e.paths[0].figures.malformed, 0u);
  // Exceeding the MTU is reported through fragment_note, not through the path's diagnosis.
  EXPECT_TRUE(e.paths[0].diagnosis.empty()) << e.paths[0].diagnosis;
  // 9256 is 9228 + 28 header bytes. The interface name is "lo" because ethernet_sized is a copy of
  // `lo` with only its MTU changed.
  EXPECT_EQ(e.fragment_note,
            "Packets of 9228 bytes (9256 with their IPv4 and UDP headers) exceed the MTU of lo, 1500 bytes: they "
            "travel as IP fragments, which many switches and receivers drop.");
  ::close(out);
}

// Datagrams that arrive but do not match the stream must be reported as such, and must not make
// the path look quiet.
TEST(MediaStreamMonitor, DatagramsThatAreNotTheStreamAreNamedNotTakenForSilence) {
  // Primary: packets of payload type 97 where the stream's is 98. Secondary: datagrams
  // that are no RTP. A second monitor: 8 channels expected, 10 arrive.
  const StreamSource source = loop_source(AudioCodec::L24, 8, 1000, 98);
  // A second stream with its own ports that expects 8 channels, but is sent 10.
  const StreamSource sized = loop_source(AudioCodec::L24, 8, 1000, 98);
  MonitorInterface interface;
  // Origin "system" means no interface was chosen explicitly for these monitors.
  interface.origin = "system";
  StreamMonitor monitor(source, interface);
  StreamMonitor sizes(sized, interface);
  std::string error;
  ASSERT_TRUE(monitor.start(error)) << error;
  ASSERT_TRUE(sizes.start(error)) << error;
  int out = ::socket(AF_INET, SOCK_DGRAM, 0);
  // Sent for longer than the 2 s after which a path without datagrams is "quiet".
  const auto until = std::chrono::steady_clock::now() + 2500ms;
  // Sends one round every 5 ms for 2.5 s, about 500 rounds, so the 16-bit sequence never wraps.
  for (std::uint16_t seq = 0; std::chrono::steady_clock::now() < until; ++seq) {
    send_to(out, source.paths[0].port, l24_packet(seq, 8, 48, 97));
    // Thirteen bytes of text are long enough for an RTP header, but 'h' does not carry version 2,
    // so none of these datagrams counts as RTP.
    send_to(out, source.paths[1].port, {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!', '!'});
    // 10 channels give 12 + 10·3·48 = 1452 bytes, where 8 channels give 1164.
    send_to(out, sized.paths[0].port, l24_packet(seq, 10, 48));
    std::this_thread::sleep_for(5ms);
  }
  // Nothing is ever sent to sizes' secondary, so waiting for it to turn quiet also waits out the
  // silent interval for every other path.
  ASSERT_TRUE(eventually([&] { return sizes.snapshot().paths[1].quiet; }));
  const MonitorSnapshot s = monitor.snapshot();
  for (std::size_t i = 0; i < 2; ++i) {
    // Datagrams that fail the checks still count as arrivals, so neither path of `monitor` is
    // quiet.
    EXPECT_FALSE(s.paths[i].quiet) << "datagrams arrive on path " << i << ": " << s.paths[i].quiet_message;
  }
  const std::string primary = "127.0.0.1:" + std::to_string(source.paths[0].port);
  const std::string secondary = "127.0.0.1:" + std::to_string(source.paths[1].port);
  // The diagnosis names the path, both payload types, and then a count in parentheses, which the
  // prefix test leaves open.
  EXPECT_EQ(s.paths[0].diagnosis.rfind("Packets arrive on " + primary + " but their payload type is 97, the stream's is 98 (", 0),
            0u)
      << s.paths[0].diagnosis;
  EXPECT_EQ(s.paths[1].diagnosis.rfind("Datagrams arrive on " + secondary + " but none is an RTP packet", 0), 0u)
      << s.paths[1].diagnosis;
  const MonitorSnapshot z = sizes.snapshot();
  EXPECT_FALSE(z.paths[0].quiet);
  // The size diagnosis states the size that arrived, the size the format makes, and a channel
  // count that would make the observed size.
  EXPECT_EQ(z.paths[0].diagnosis.rfind("Packets of 1452 bytes arrive on 127.0.0.1:" + std::to_string(sized.paths[0].port) +
                                           "; 8 channels of L24 at 1 ms make 1164 (10 channels of L24 at 1 ms would "
                                           "make 1452)",
                                       0),
            0u)
      << z.paths[0].diagnosis;
  // The path where nothing came says "No packets", and has nothing else to say.
  EXPECT_TRUE(z.paths[1].quiet);
  EXPECT_TRUE(z.paths[1].diagnosis.empty());
  ::close(out);
}

// Table-driven checks of arrival_diagnosis, fragment_note, stream_datagram_bytes and
// packet_time_text, using figures set by hand rather than by a monitor.
TEST(MediaStreamDiagnosis, NamesWhatDiffersFromTheStream) {
  const StreamPath at{"239.1.2.3", 5004};
  const StreamFormat l24x8{AudioCodec::L24, 8, 48000, 1000, 98};
  const StreamFormat l16x2{AudioCodec::L16, 2, 48000, 125, 96};
  // Generic lambda: starts from figures that expect payload type 98 and lets each case apply its
  // own changes.
  auto figures = [](auto change) {
    PathFigures f;
    f.expected_payload_type = 98;
    change(f);
    return f;
  };
  struct Case {
    const char* what;
    StreamFormat format;
    PathFigures figures;
    std::string expected;
  } cases[] = {
      {"nothing arrived", l24x8, figures([](PathFigures&) {}), ""},
      {"every packet fits", l24x8, figures([](PathFigures& f) { f.received = 500; f.payload_type = 98; }), ""},
      {"another payload type", l24x8, figures([](PathFigures& f) {
         f.received = 50;
         f.payload_type = 97;
         // wrong_payload_type supplies the count shown as "(50 packets)".
         f.wrong_payload_type = 50;
       }),
       "Packets arrive on 239.1.2.3:5004 but their payload type is 97, the stream's is 98 (50 packets)."},
      {"payload type not checked", l24x8, figures([](PathFigures& f) {
         // -1 switches the payload type check off, so a type of 97 produces no text.
         f.expected_payload_type = -1;
         f.payload_type = 97;
       }),
       ""},
      {"no RTP at all", l24x8, figures([](PathFigures& f) { f.malformed = 7; }),
       "Datagrams arrive on 239.1.2.3:5004 but none is an RTP packet (7 so far): something else sends to this "
       "group and port."},
      {"some not RTP", l24x8, figures([](PathFigures& f) {
         f.received = 90;
         // With RTP packets received as well, a few malformed datagrams get a shorter message with
         // only their count.
         f.malformed = 3;
       }),
       "3 datagrams on 239.1.2.3:5004 are not RTP packets."},
      {"more channels", l24x8, figures([](PathFigures& f) {
         // Chained assignment sets both received and wrong_size to 20.
         f.received = f.wrong_size = 20;
         // 1452 - 12 header bytes = 1440 = 10 channels · 3 · 48, hence the suggestion of 10
         // channels.
         f.wrong_size_bytes = 1452;
         f.wrong_size_header = 12;
       }),
       "Packets of 1452 bytes arrive on 239.1.2.3:5004; 8 channels of L24 at 1 ms make 1164 (10 channels of L24 at "
       "1 ms would make 1452) (20 packets)."},
      {"another packet time", l24x8, figures([](PathFigures& f) {
         // Chained assignment: one packet, counted as both received and of the wrong size.
         f.received = f.wrong_size = 1;
         // 144 payload bytes fit two layouts: 1 channel · 3 · 48, or 8 channels · 3 · 6 samples
         // (125 µs). Both alternatives are named, joined by "or".
         f.wrong_size_bytes = 12 + 8 * 3 * 6;  // 6 samples: 125 µs
         f.wrong_size_header = 12;
       }),
       "Packets of 156 bytes arrive on 239.1.2.3:5004; 8 channels of L24 at 1 ms make 1164 (1 channel of L24 at 1 ms "
       "or 8 channels of L24 at 125 µs would make 156) (1 packet)."},
      {"a header with CSRCs", l16x2, figures([](PathFigures& f) {
         // The L16 stereo format uses payload type 96, so the type check passes and only the size
         // differs.
         f.expected_payload_type = 96;
         f.received = f.wrong_size = 4;
         // 16 bytes of header (12 plus one CSRC) leave 3 payload bytes. That is not a whole frame
         // of two 2-byte samples, so no alternative layout is offered.
         f.wrong_size_bytes = 16 + 3;
         // The expected size uses the observed header length: 2·2·6 = 24 payload bytes + 16 = 40,
         // not 36.
         f.wrong_size_header = 16;
       }),
       "Packets of 19 bytes arrive on 239.1.2.3:5004; 2 channels of L16 at 125 µs make 40 (4 packets)."},
      {"two kinds at once", l24x8, figures([](PathFigures& f) {
         // Both problems are reported in one text, payload type first, each with its own count.
         f.received = f.wrong_payload_type = f.wrong_size = 2;
         f.payload_type = 11;
         // 576 payload bytes = 4 channels · 3 · 48, or 8 channels · 3 · 24 samples (500 µs).
         f.wrong_size_bytes = 12 + 4 * 3 * 48;
         f.wrong_size_header = 12;
       }),
       "Packets arrive on 239.1.2.3:5004 but their payload type is 11, the stream's is 98 (2 packets). Packets of 588 "
       "bytes arrive on 239.1.2.3:5004; 8 channels of L24 at 1 ms make 1164 (4 channels of L24 at 1 ms or 8 channels "
       "of L24 at 500 µs would make 588) (2 packets)."},
  };
  // Each case's expected payload size is filled in from its format before the check, so the table
  // does not repeat it. For example, l24x8 gives 8·3·48 = 1152.
  for (Case& c : cases) {
    c.figures.expected_payload_bytes = packet_payload_bytes(c.format);
    EXPECT_EQ(arrival_diagnosis(c.format, at, c.figures), c.expected) << c.what;
  }

  // Each note case pairs a datagram size and an MTU with whether a fragment warning is expected.
  // By the table, a warning comes only when the size plus 28 header bytes exceeds a known,
  // non-zero MTU and the size is non-zero.
  struct Note {
    std::size_t bytes;
    int mtu;
    bool said;
  } notes[] = {
      {1164, 1500, false}, {1472, 1500, false},  // 1472 + 28 fills 1500 exactly
      {1473, 1500, true},  {9228, 1500, true},  {9228, 9000, true},
      {9228, 65536, false}, {9228, 0, false},   // MTU unknown: nothing said
      {0, 1500, false},
  };
  for (const Note& n : notes) {
    // "eth0" is only the interface name placed into the text.
    const std::string note = fragment_note(n.bytes, n.mtu, "eth0");
    EXPECT_EQ(!note.empty(), n.said) << n.bytes << " bytes, MTU " << n.mtu << ": " << note;
    // Every warning must mention IP fragments.
    if (n.said) EXPECT_NE(note.find("IP fragments"), std::string::npos) << note;
  }
  EXPECT_EQ(stream_datagram_bytes({AudioCodec::L24, 64, 48000, 1000, 98}), 9228u);
  // 44100 Hz over 1 ms is 44.1 samples, not a whole number, so 0 stands for "unknown".
  EXPECT_EQ(stream_datagram_bytes({AudioCodec::L16, 2, 44100, 1000, 98}), 0u);  // 44.1 samples: unknown
  // Morvek32 takes 4 bytes a sample; 96 kHz at 250 µs is 24 samples, so 12 + 8·4·24 = 780.
  EXPECT_EQ(stream_datagram_bytes({AudioCodec::Morvek32, 8, 96000, 250, 98}), 12u + 8 * 4 * 24);
  // Whole milliseconds are shown in ms; anything else is shown in µs.
  EXPECT_EQ(packet_time_text(1000), "1 ms");
  EXPECT_EQ(packet_time_text(125), "125 µs");
  EXPECT_EQ(packet_time_text(4000), "4 ms");
}

// Resolves the monitor interface from an explicit argument, then ORVO_MONITOR_INTERFACE, then
// ORVO_SAP_INTERFACE, then the system's choice, recording the origin of each.
TEST(MediaStreamMonitor, InterfaceByNameOrAddressAndTheSystemsChoice) {
  MonitorInterface i;
  std::string problem;
  // An explicit address is matched to the interface that holds it, with origin "--interface".
  ASSERT_TRUE(choose_monitor_interface("127.0.0.1", i, problem)) << problem;
  EXPECT_EQ(i.name, "lo");
  EXPECT_EQ(i.origin, "--interface");
  EXPECT_EQ(i.text(), "lo (127.0.0.1)");
  ASSERT_TRUE(choose_monitor_interface("lo", i, problem));
  EXPECT_EQ(i.address, "127.0.0.1");
  // An unknown name fails, and `problem` names what was asked for.
  EXPECT_FALSE(choose_monitor_interface("no-such-interface0", i, problem));
  EXPECT_NE(problem.find("no-such-interface0"), std::string::npos);

  ::setenv("ORVO_MONITOR_INTERFACE", "lo", 1);
  // Cleared so the later search for ORVO_MONITOR_INTERFACE only sees text from the next calls.
  problem.clear();
  // An empty argument falls back to the environment variables.
  ASSERT_TRUE(choose_monitor_interface("", i, problem));
  EXPECT_EQ(i.origin, "ORVO_MONITOR_INTERFACE");
  EXPECT_EQ(i.address, "127.0.0.1");
  ::setenv("ORVO_MONITOR_INTERFACE", "203.0.113.77", 1);
  ::setenv("ORVO_SAP_INTERFACE", "127.0.0.1", 1);
  // When ORVO_MONITOR_INTERFACE names an address no local interface holds, the next variable is
  // used, and `problem` says which variable was passed over.
  ASSERT_TRUE(choose_monitor_interface("", i, problem));
  EXPECT_EQ(i.origin, "ORVO_SAP_INTERFACE");
  EXPECT_NE(problem.find("ORVO_MONITOR_INTERFACE"), std::string::npos);
  ::unsetenv("ORVO_MONITOR_INTERFACE");
  ::unsetenv("ORVO_SAP_INTERFACE");
  // With both variables unset again, so later tests see no change, the origin is "system" and no
  // address is fixed.
  ASSERT_TRUE(choose_monitor_interface("", i, problem));
  EXPECT_EQ(i.origin, "system");
  EXPECT_TRUE(i.address.empty());
  // The system's choice for a loopback destination is "lo".
  EXPECT_EQ(system_interface_for("127.0.0.1").name, "lo");
}

}  // namespace
