// The RTP packet parser, the per-path and both-path statistics and the level meters.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "media/level_meters.h"
#include "media/rtp_packet.h"
#include "media/rtp_statistics.h"
#include "media/stream_format.h"

using namespace media;

namespace {

// Builds a minimal RTP packet: first byte 0x80 is version 2 with no padding, extension or CSRCs;
// the second byte is the payload type with the marker clear; then the sequence, timestamp and
// SSRC, each most significant byte first, then the payload.
std::vector<std::uint8_t> rtp(std::uint16_t seq, std::uint32_t ts, std::uint32_t ssrc = 0x11223344, int pt = 97,
                              std::vector<std::uint8_t> payload = {1, 2, 3, 4}) {
  std::vector<std::uint8_t> p = {0x80, static_cast<std::uint8_t>(pt), static_cast<std::uint8_t>(seq >> 8),
                                 static_cast<std::uint8_t>(seq),
                                 static_cast<std::uint8_t>(ts >> 24), static_cast<std::uint8_t>(ts >> 16),
                                 static_cast<std::uint8_t>(ts >> 8), static_cast<std::uint8_t>(ts),
                                 static_cast<std::uint8_t>(ssrc >> 24), static_cast<std::uint8_t>(ssrc >> 16),
                                 static_cast<std::uint8_t>(ssrc >> 8), static_cast<std::uint8_t>(ssrc)};
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

// The offset traces as 12 fixed header bytes, plus 2 CSRCs × 4, plus the 4-byte extension header,
// plus 1 extension word × 4, which gives 28. The size is 34 bytes in all, minus 28, minus 3
// padding bytes, which gives 3.
TEST(MediaRtpPacket, ReadsEveryHeaderField) {
  // Version 2, padding, extension, two CSRCs, marker, type 98.
  std::vector<std::uint8_t> d = {0xB2, 0xE2, 0x12, 0x34, 0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04,
                                 0, 0, 0, 7, 0, 0, 0, 8,          // CSRCs
                                 0xBE, 0xDE, 0, 1, 9, 9, 9, 9,    // extension: one word
                                 0xAA, 0xBB, 0xCC,                // payload
                                 0, 0, 3};                        // padding of 3
  auto p = parse_rtp_packet(d);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->version, 2);
  EXPECT_TRUE(p->padding);
  EXPECT_TRUE(p->extension);
  EXPECT_EQ(p->csrc_count, 2);
  EXPECT_TRUE(p->marker);
  // The marker and the payload type share the second byte, 0xE2, so 98 shows only once the marker
  // bit is taken off.
  EXPECT_EQ(p->payload_type, 98);
  EXPECT_EQ(p->sequence, 0x1234);
  EXPECT_EQ(p->timestamp, 0xDEADBEEFu);
  EXPECT_EQ(p->ssrc, 0x01020304u);
  EXPECT_EQ(p->csrc[0], 7u);
  EXPECT_EQ(p->csrc[1], 8u);
  EXPECT_EQ(p->extension_profile, 0xBEDE);
  EXPECT_EQ(p->extension_words, 1u);
  EXPECT_EQ(p->payload_offset, 28u);
  EXPECT_EQ(p->payload_size, 3u);
}

// In each case the bytes run out before a length that the header or padding declares, or the fixed
// fields break the version 2 rule.
TEST(MediaRtpPacket, MalformedPacketsAreRefused) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"shorter than the fixed header", {0x80, 97, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
      {"version 1", {0x40, 97, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"version 3", {0xC0, 97, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"15 CSRCs claimed, one there", {0x8F, 97, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"extension header cut", {0x90, 97, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xBE, 0xDE}},
      {"extension claims 2 words, holds 1", {0x90, 97, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xBE, 0xDE, 0, 2, 1, 2, 3, 4}},
      {"padding larger than the payload", {0xA0, 97, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 9}},
      {"padding count 0", {0xA0, 97, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 0}},
      {"padding flag without a byte for it", {0xA0, 97, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    // An exact-size copy, so a read past the end shows under the sanitizers.
    std::vector<std::uint8_t> exact(c.bytes);
    // Streaming `c.what` makes a failure name its case, since one loop checks them all.
    EXPECT_FALSE(parse_rtp_packet(exact)) << c.what;
  }
  // The limits themselves are fine: a header alone, and padding that fills the rest.
  EXPECT_TRUE(parse_rtp_packet(std::vector<std::uint8_t>{0x80, 97, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
  // Fifteen bytes: the last byte, 3, counts itself and the two zeros before it, so 15 − 12 − 3 = 0
  // payload bytes, the exact limit that is still accepted.
  auto all_padding = parse_rtp_packet(std::vector<std::uint8_t>{0xA0, 97, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3});
  ASSERT_TRUE(all_padding);
  EXPECT_EQ(all_padding->payload_size, 0u);
}

// The wrap cases trace like this: 65535 then 2 skips 0 and 1, so two are lost. In "one late, one
// never", 10 then 14 first leaves 11, 12 and 13 missing; 12 arriving late lowers lost to 2 and
// counts one out of order. A repeat of 2 after 3 counts as a duplicate, not as out of order, so
// sequences already seen are remembered, not just the last one.
TEST(MediaPathStatistics, SequencesGiveHandCountedFigures) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint32_t, std::uint16_t>> packets;  // (SSRC, sequence)
    std::uint64_t received, lost, out_of_order, duplicates, ssrc_changes;
  } cases[] = {
      {"in order", {{1, 1}, {1, 2}, {1, 3}, {1, 4}}, 4, 0, 0, 0, 0},
      {"a gap of two", {{1, 1}, {1, 2}, {1, 5}, {1, 6}}, 4, 2, 0, 0, 0},
      {"wrap at 65535", {{1, 65534}, {1, 65535}, {1, 0}, {1, 1}}, 4, 0, 0, 0, 0},
      {"a gap across the wrap", {{1, 65535}, {1, 2}}, 2, 2, 0, 0, 0},
      {"two swapped", {{1, 1}, {1, 2}, {1, 4}, {1, 3}, {1, 5}}, 5, 0, 1, 0, 0},
      {"swapped across the wrap", {{1, 65535}, {1, 1}, {1, 0}}, 3, 0, 1, 0, 0},
      {"one late, one never", {{1, 10}, {1, 14}, {1, 12}}, 3, 2, 1, 0, 0},
      {"a duplicate at once", {{1, 1}, {1, 2}, {1, 2}, {1, 3}}, 4, 0, 0, 1, 0},
      {"a duplicate later", {{1, 1}, {1, 2}, {1, 3}, {1, 2}}, 4, 0, 0, 1, 0},
      {"a late packet, then its duplicate", {{1, 1}, {1, 3}, {1, 2}, {1, 2}}, 4, 0, 1, 1, 0},
      {"a new SSRC numbers anew", {{1, 1}, {1, 2}, {1, 3}, {2, 900}, {2, 901}}, 5, 0, 0, 0, 1},
      {"SSRC back and forth", {{1, 1}, {2, 50}, {1, 2}}, 3, 0, 0, 0, 2},
  };
  for (const Case& c : cases) {
    // The second argument comes back as `expected_payload_type`, which the reset at the end of the
    // jitter test shows.
    PathStatistics s(48000, 97);
    std::int64_t t = 0;
    for (auto [ssrc, seq] : c.packets) {
      // A timestamp of 48 per sequence step matches 1 ms packets at 48 000 samples per second, so
      // the timing agrees with the arrivals and only the counting is under test.
      auto p = parse_rtp_packet(rtp(seq, seq * 48u, ssrc));
      ASSERT_TRUE(p);
      // Arrival times are in nanoseconds (1'000'000 is 1 ms), and they must grow, so `t` is
      // advanced before each packet.
      s.take(*p, t += 1'000'000);
    }
    PathFigures f = s.figures(t);
    EXPECT_EQ(f.received, c.received) << c.what;
    EXPECT_EQ(f.lost, c.lost) << c.what;
    EXPECT_EQ(f.out_of_order, c.out_of_order) << c.what;
    EXPECT_EQ(f.duplicates, c.duplicates) << c.what;
    EXPECT_EQ(f.ssrc_changes, c.ssrc_changes) << c.what;
    // The reported SSRC is the one from the last packet taken, even after a change back and forth.
    EXPECT_EQ(f.ssrc, c.packets.back().first) << c.what;
  }
}

TEST(MediaPathStatistics, JitterPacketTimeAndPayloadType) {
  PathStatistics s(48000, 97);
  // 1 ms packets (48 samples) arriving at 0, 1000, 2100 and 3000 µs:
  // D = 0, +100, -100 µs; J = 0, 100/16 = 6.25, 6.25 + (100 - 6.25)/16 = 12.109375.
  const std::int64_t arrivals_us[] = {0, 1000, 2100, 3000};
  for (int i = 0; i < 4; ++i) {
    // The timestamps start 96 short of 2^32, so the third packet's timestamp wraps to 0. The
    // fourth packet carries payload type 96 against the expected 97.
    auto p = parse_rtp_packet(rtp(static_cast<std::uint16_t>(100 + i), 4'294'967'200u + 48u * i, 7, i == 3 ? 96 : 97));
    // The table is in microseconds and `take` wants nanoseconds.
    s.take(*p, arrivals_us[i] * 1000);
  }
  PathFigures f = s.figures(3'000'000);
  EXPECT_NEAR(f.jitter_us, 12.109375, 1e-9);
  // Consecutive timestamps differ by 48 across the wrap, and 48 samples at 48 kHz is 1000 µs.
  EXPECT_DOUBLE_EQ(f.packet_time_us, 1000.0);  // the timestamps wrapped on the way
  // The figure reports the latest packet's type and counts the mismatch separately.
  EXPECT_EQ(f.payload_type, 96);
  EXPECT_EQ(f.wrong_payload_type, 1u);
  EXPECT_EQ(f.ssrc, 7u);
  // This counts a datagram that failed to parse, without any packet to take.
  s.take_malformed();
  EXPECT_EQ(s.figures(3'000'000).malformed, 1u);
  // `reset` clears the counters but keeps the expected payload type given to the constructor.
  s.reset();
  f = s.figures(3'000'000);
  EXPECT_EQ(f.received, 0u);
  EXPECT_EQ(f.malformed, 0u);
  EXPECT_EQ(f.expected_payload_type, 97);
}

// 2001 packets arrive 1 ms apart, and the rate is read 1 ms after the last one.
TEST(MediaPathStatistics, RateFollowsArrivalsAndFallsToZero) {
  PathStatistics s(48000, -1);
  std::int64_t t = 0;
  for (int i = 0; i <= 2000; ++i) {
    s.take(*parse_rtp_packet(rtp(static_cast<std::uint16_t>(i), 48u * i)), t);
    t += 1'000'000;  // 1000 packets per second
  }
  EXPECT_NEAR(s.figures(t).packets_per_second, 1000, 1);
  // 1.5 s with no arrivals must read 0 rather than holding the last rate.
  EXPECT_EQ(s.figures(t + 1'500'000'000).packets_per_second, 0);
}

// `take` gets the path (0 primary, 1 secondary), the sequence and the arrival time in nanoseconds.
// The mean offset is (30 + 10 + 50 + 10) / 4 = 25 µs.
TEST(MediaDualPath, OffsetsAndPacketsOnOnePath) {
  DualPathTracker d;
  // Sequence 1 to 4 on both; the secondary copies 30, 10, 50 and 10 µs later;
  // 5 on the primary only, 6 on the secondary only.
  const int offsets_us[] = {30, 10, 50, 10};
  for (int i = 0; i < 4; ++i) {
    d.take(0, static_cast<std::uint16_t>(1 + i), (1 + i) * 1'000'000LL);
    d.take(1, static_cast<std::uint16_t>(1 + i), (1 + i) * 1'000'000LL + offsets_us[i] * 1000);
  }
  d.take(0, 5, 5'000'000);
  d.take(1, 6, 6'000'000);
  DualPathFigures f = d.figures(6'000'000);
  EXPECT_EQ(f.pairs, 4u);
  EXPECT_DOUBLE_EQ(f.offset_min_us, 10);
  EXPECT_DOUBLE_EQ(f.offset_max_us, 50);
  EXPECT_DOUBLE_EQ(f.offset_mean_us, 25);
  // Not yet: the other copy may still come.
  EXPECT_EQ(f.only_on[0], 0u);
  // Just past `kPairWaitNs` after 6 ms, sequence 5 (arrived at 5 ms) and sequence 6 (at 6 ms) have
  // both waited long enough to count as seen on one path only.
  f = d.figures(6'000'000 + DualPathTracker::kPairWaitNs + 1);
  EXPECT_EQ(f.only_on[0], 1u);
  EXPECT_EQ(f.only_on[1], 1u);
  // A primary copy that arrives after the secondary gives a negative offset.
  d.take(1, 7, 7'000'000);
  d.take(0, 7, 7'020'000);
  // The offset is secondary minus primary: 7.000 ms − 7.020 ms = −20 µs.
  EXPECT_DOUBLE_EQ(d.figures(7'020'000).offset_min_us, -20);
  d.reset();
  EXPECT_EQ(d.figures(8'000'000).pairs, 0u);
}

// One channel's samples (as fractions of full scale) in a payload of `codec`.
std::vector<std::uint8_t> encode(AudioCodec codec, const std::vector<std::vector<double>>& channels) {
  std::vector<std::uint8_t> out;
  // Full scale is 2^15 for L16 and 2^23 otherwise. A fraction of +1.0 would exceed the largest
  // code, so the clamp below sends it to 32767 (or 8388607), while −1.0 reaches −32768 (or
  // −8388608) exactly.
  const double full = codec == AudioCodec::L16 ? 32768.0 : 8388608.0;
  const long long most = codec == AudioCodec::L16 ? 32767 : 8388607;
  // Samples are interleaved: sample i of every channel comes before sample i + 1 of any channel.
  for (std::size_t i = 0; i < channels[0].size(); ++i) {
    for (const auto& channel : channels) {
      long long v = std::llround(channel[i] * full);
      v = std::clamp(v, -most - 1, most);
      // Converting to unsigned keeps the two's-complement bits, so the shifts below take the low
      // bytes most significant first; for example, −1 becomes bytes FF FF in L16.
      const auto u = static_cast<std::uint32_t>(v);
      if (codec == AudioCodec::L16) {
        out.insert(out.end(), {static_cast<std::uint8_t>(u >> 8), static_cast<std::uint8_t>(u)});
      } else if (codec == AudioCodec::L24) {
        out.insert(out.end(), {static_cast<std::uint8_t>(u >> 16), static_cast<std::uint8_t>(u >> 8),
                               static_cast<std::uint8_t>(u)});
      } else {  // a label byte first, as in AM824
        // In the third codec each 24-bit sample takes four bytes, a fixed label byte followed by
        // the sample.
        out.insert(out.end(), {0x40, static_cast<std::uint8_t>(u >> 16), static_cast<std::uint8_t>(u >> 8),
                               static_cast<std::uint8_t>(u)});
      }
    }
  }
  return out;
}

TEST(MediaLevelMeters, KnownLevelsInEveryCodec) {
  const double pi = std::acos(-1.0);
  const int rate = 48000;
  for (AudioCodec codec : {AudioCodec::L16, AudioCodec::L24, AudioCodec::Morvek32}) {
    // The codec's name tags every failure inside this loop iteration.
    SCOPED_TRACE(codec_text(codec));
    // Channel 1: full scale (a square at the largest codes); 2: a 1 kHz sine at -6 dBFS;
    // 3: a 1 kHz sine at -60 dBFS; 4: silence.
    LevelMeters m(codec, 4, rate);
    // These are peak amplitudes of about 0.501 and 0.001 of full scale.
    const double amp6 = std::pow(10.0, -6.0 / 20), amp60 = std::pow(10.0, -60.0 / 20);
    std::int64_t t = 0;
    int n = 0;
    // 400 packets of 48 samples make 400 ms, which is longer than the 300 ms window, so the window
    // holds steady signal only.
    for (int packet = 0; packet < 400; ++packet) {  // 400 ms of 1 ms packets
      std::vector<std::vector<double>> ch(4, std::vector<double>(48));
      for (int i = 0; i < 48; ++i, ++n) {
        // A square wave alternating at full scale every sample has its RMS equal to its peak, so
        // both read 0 dBFS.
        ch[0][i] = n % 2 ? -1.0 : 1.0;
        // `n` runs on across packets, so the sine stays continuous. 1 kHz at 48 kHz is exactly 48
        // samples, one cycle per packet, and sample 12 of each cycle lands on the crest.
        ch[1][i] = amp6 * std::sin(2 * pi * 1000 * n / rate);
        ch[2][i] = amp60 * std::sin(2 * pi * 1000 * n / rate);
        ch[3][i] = 0;
      }
      m.take(encode(codec, ch), t += 1'000'000);
    }
    auto l = m.levels(t);
    ASSERT_EQ(l.size(), 4u);
    EXPECT_NEAR(l[0].peak_dbfs, 0, 0.01);
    EXPECT_NEAR(l[0].rms_dbfs, 0, 0.01);
    EXPECT_TRUE(l[0].full_scale);
    EXPECT_FALSE(l[0].silent);
    EXPECT_NEAR(l[1].peak_dbfs, -6, 0.01);
    // The RMS of a sine is its peak / √2, and 20·log10(1/√2) ≈ −3.0103 dB.
    EXPECT_NEAR(l[1].rms_dbfs, -6 - 3.0103, 0.01);  // a sine's RMS is 3 dB below its peak
    EXPECT_FALSE(l[1].full_scale);
    // In 16 bits, −60 dBFS is 32.768 codes and the crest rounds to 33. That gives a peak about
    // 0.06 dB high, beyond the 0.01 allowed for the wider codecs.
    EXPECT_NEAR(l[2].peak_dbfs, -60, codec == AudioCodec::L16 ? 0.3 : 0.01);
    EXPECT_FALSE(l[2].silent);
    EXPECT_TRUE(l[3].silent);
    EXPECT_FALSE(l[3].full_scale);
    EXPECT_NEAR(l[1].run_peak_dbfs, -6, 0.01);
    // A channel that was silent for the whole run has a run peak of minus infinity.
    EXPECT_TRUE(std::isinf(l[3].run_peak_dbfs));
    // The peak holds for 1.5 s after a louder moment has left the 300 ms window.
    for (int packet = 0; packet < 400; ++packet) {
      m.take(encode(codec, std::vector<std::vector<double>>(4, std::vector<double>(48, 0.0))), t += 1'000'000);
    }
    l = m.levels(t);
    EXPECT_TRUE(l[1].silent);
    // The window reads silent, but the −6 dB peak is still held.
    EXPECT_NEAR(l[1].peak_hold_dbfs, -6, 0.01);
    // 1500 ms more makes 1.9 s of silence. The loud part left the window at 0.3 s, so the 1.5 s
    // hold has run out by now.
    for (int packet = 0; packet < 1500; ++packet) {
      m.take(encode(codec, std::vector<std::vector<double>>(4, std::vector<double>(48, 0.0))), t += 1'000'000);
    }
    EXPECT_TRUE(std::isinf(m.levels(t)[1].peak_hold_dbfs));
    // No audio for longer than the window: every channel reads silent, with no level and
    // no hold; the run's figures stay.
    l = m.levels(t + 400'000'000);
    EXPECT_TRUE(l[0].silent);
    EXPECT_TRUE(std::isinf(l[0].peak_dbfs) && std::isinf(l[0].peak_hold_dbfs));
    EXPECT_TRUE(l[0].run_full_scale);
    EXPECT_NEAR(l[1].run_peak_dbfs, -6, 0.01);
    // The run RMS now averages in 1.9 s of silence after 0.4 s of sine, so it falls well under the
    // sine's own −9.03 dB.
    EXPECT_LT(l[1].run_rms_dbfs, -9.1);  // the silence since counts
    m.reset();
    // `reset` clears the run figures too.
    EXPECT_TRUE(std::isinf(m.levels(t)[1].run_peak_dbfs));
  }
}

// The channel count follows the number of entries in "ports", and paths pair "transportips" with
// "udpports" index by index. Two paths make the source not single-path.
TEST(MediaStreamFormat, FromARecordAndFromAnSdp) {
  auto record = nlohmann::ordered_json::parse(R"({"username": "Desk", "ports": [1, 2, 3],
      "transportips": ["239.1.2.3", "239.1.3.3"], "udpports": [5004, 5006], "ptime": 125,
      "codec": "Morvek32", "samplerate": 96000, "payloadtype": 98})");
  StreamSource s = stream_source_from_record(record);
  EXPECT_EQ(s.label, "Desk");
  EXPECT_EQ(s.format.codec, AudioCodec::Morvek32);
  EXPECT_EQ(s.format.channels, 3);
  EXPECT_EQ(s.format.sample_rate, 96000);
  EXPECT_EQ(s.format.packet_time_us, 125);
  EXPECT_EQ(s.format.payload_type, 98);
  EXPECT_EQ(s.paths[1], (StreamPath{"239.1.3.3", 5006}));
  EXPECT_FALSE(s.single_path());

  record["codec"] = "AM824";
  // An unrecognised codec name makes the record unusable, and so does an empty ports list, which
  // leaves zero channels.
  EXPECT_THROW(stream_source_from_record(record), StreamSourceUnusable);
  record["codec"] = "L24";
  record["ports"] = nlohmann::ordered_json::array();
  EXPECT_THROW(stream_source_from_record(record), StreamSourceUnusable);

  // The session name gives the label. The rtpmap line gives the codec, the rate (44100) and the
  // channels (2). The ptime attribute is in milliseconds, so 0.25 becomes 250 µs. One connection
  // line gives one path.
  const std::string sdp =
      "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=Studio A\r\nt=0 0\r\nm=audio 5004 RTP/AVP 96\r\n"
      "c=IN IP4 239.9.9.9/32\r\na=rtpmap:96 L16/44100/2\r\na=ptime:0.25\r\n";
  s = stream_source_from_sdp(sdp, "fallback");
  EXPECT_EQ(s.label, "Studio A");
  EXPECT_EQ(s.format.codec, AudioCodec::L16);
  EXPECT_EQ(s.format.channels, 2);
  EXPECT_EQ(s.format.sample_rate, 44100);
  EXPECT_EQ(s.format.packet_time_us, 250);
  EXPECT_EQ(s.format.payload_type, 96);
  EXPECT_TRUE(s.single_path());
  // An SDP holding only its version line yields no usable source and throws.
  EXPECT_THROW(stream_source_from_sdp("v=0\r\n"), StreamSourceUnusable);
}

// A sender whose record says packet time 0 sends at its device's packet time; without the
// device's, it cannot be received and says why. A device's own packet time never
// overrides the sender's.
TEST(MediaStreamFormat, PacketTimeZeroIsTheDevices) {
  auto record = nlohmann::ordered_json::parse(R"({"username": "Plexo", "ports": [1, 2],
      "transportips": ["239.1.2.3", "239.1.3.3"], "udpports": [5004, 5006], "ptime": 0,
      "codec": "L24", "samplerate": 48000})");
  // The record's "ptime" of 0 is what marks it as sending at the device's packet time.
  EXPECT_TRUE(sends_at_device_packet_time(record));
  const struct {
    long long ptime, device;
    int expected;  // 0: unusable
  } cases[] = {{0, 125, 125}, {0, 1000, 1000}, {0, 0, 0}, {250, 125, 250}, {250, 0, 250}, {-5, 125, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE("ptime " + std::to_string(c.ptime) + ", device " + std::to_string(c.device));
    record["ptime"] = c.ptime;
    EXPECT_EQ(sends_at_device_packet_time(record), c.ptime == 0);
    if (c.expected == 0) {
      EXPECT_THROW(stream_source_from_record(record, c.device), StreamSourceUnusable);
      continue;
    }
    const StreamSource s = stream_source_from_record(record, c.device);
    EXPECT_EQ(s.format.packet_time_us, c.expected);
    // For example, at 48 kHz a 125 µs packet holds 48 × 125 / 1000 = 6 samples.
    EXPECT_EQ(samples_per_packet(s.format), static_cast<std::size_t>(48 * c.expected / 1000));
  }
  record["ptime"] = 0;
  try {
    (void)stream_source_from_record(record);
    ADD_FAILURE() << "no device packet time, yet usable";
  } catch (const StreamSourceUnusable& e) {
    EXPECT_STREQ(e.what(), "the packet time is the device's (0 µs in the sender's record), and the device's is not known");
  }
  // The hardware record's packet time, as the devices give it.
  using J = nlohmann::ordered_json;
  EXPECT_EQ(device_packet_time_us(J{{"packettime", 125}, {"model", "KM7140"}}), 125);
  EXPECT_EQ(device_packet_time_us(J{{"packettime", 1000}}), 1000);
  // A string value, a zero, a missing key, an array and null all read as 0, meaning unknown.
  for (const J& hardware : {J{{"packettime", "125"}}, J{{"packettime", 0}}, J{{"model", "KM7140"}}, J::array(), J()}) {
    EXPECT_EQ(device_packet_time_us(hardware), 0) << hardware.dump();
  }
}

}  // namespace
