// The stream recorder: RTP packets of two paths in, a WAV file out, read back through
// libsndfile. The fixtures carry a ramp (every sample a different value), so a sample in
// the wrong place cannot pass for the right one.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>

#include "media/stream_recorder.h"
#include "sim_process.h"

using orvo_test::TempDir;

namespace {

constexpr int kFrames = 48;  // 1 ms at 48 kHz

// The audio value (24 bits, signed) of channel `c` at frame `n` of the fixtures' ramp.
std::int32_t ramp(int c, std::uint64_t n) {
  // A ramp stepping 97 per frame, with channels offset by 1,000,003. The modulo and the
  // subtraction keep every value in [-8,000,000, 7,999,999], inside 24-bit signed range. For
  // example, c=0, n=1 gives -7,999,903. The arithmetic is 64-bit unsigned, so large frame numbers
  // do not overflow before the modulo.
  return static_cast<std::int32_t>((n * 97 + static_cast<std::uint64_t>(c) * 1'000'003) % 16'000'000) - 8'000'000;
}

// One RTP datagram of `format` holding frames [first, first + frames) of the ramp.
std::vector<std::uint8_t> packet_bytes(const media::StreamFormat& format, std::uint16_t sequence,
                                       std::uint32_t timestamp, std::uint64_t first, int frames = kFrames,
                                       int payload_type = 97, int channels = -1) {
  // -1 uses the format's channel count; any other count builds a packet of another size for the
  // format-change cases.
  if (channels < 0) channels = format.channels;
  // 0x80 is RTP version 2 with no padding, extension or CSRCs; the sequence number is big-endian.
  std::vector<std::uint8_t> p{0x80, static_cast<std::uint8_t>(payload_type), static_cast<std::uint8_t>(sequence >> 8),
                              static_cast<std::uint8_t>(sequence)};
  // Big-endian timestamp, most significant byte first.
  for (int shift = 24; shift >= 0; shift -= 8) p.push_back(static_cast<std::uint8_t>(timestamp >> shift));
  // SSRC 0x11111111.
  for (int i = 0; i < 4; ++i) p.push_back(0x11);
  for (int f = 0; f < frames; ++f) {
    for (int c = 0; c < channels; ++c) {
      std::int32_t v = ramp(c, first + static_cast<std::uint64_t>(f));
      // L16 carries the ramp's top 16 bits; the right shift keeps the sign.
      if (format.codec == media::AudioCodec::L16) v >>= 8;
      const auto u = static_cast<std::uint32_t>(v);
      // A Morvek32 word is a label byte (0x40 here) followed by the 24-bit audio value.
      if (format.codec == media::AudioCodec::Morvek32) p.push_back(0x40);
      // 24-bit codecs write three bytes, high first; L16 writes only the two low bytes of its
      // shifted value.
      if (format.codec != media::AudioCodec::L16) p.push_back(static_cast<std::uint8_t>(u >> 16));
      p.push_back(static_cast<std::uint8_t>(u >> 8));
      p.push_back(static_cast<std::uint8_t>(u));
    }
  }
  return p;
}

// Parses the datagram as RTP, and fails the test if it does not parse. The recorder takes both the
// parsed packet and the raw bytes.
void feed(media::StreamRecorder& recorder, const std::vector<std::uint8_t>& datagram) {
  auto packet = media::parse_rtp_packet(datagram);
  ASSERT_TRUE(packet);
  recorder.take(*packet, datagram);
}

// A WAV file as libsndfile and the raw bytes show it, for comparison with the ramp.
struct FileContents {
  SF_INFO info{};
  std::vector<std::int32_t> samples;  // interleaved, left-aligned in 32 bits
  std::string description;
  std::string head;  // the file's first bytes
};

// Reads the file's first 12 bytes directly, for the RIFF/WAVE check, then reads every sample
// through libsndfile. sf_read_int scales integer PCM to the full 32-bit range, so samples come
// back left-aligned.
FileContents read_wav(const std::string& path) {
  FileContents out;
  if (FILE* raw = std::fopen(path.c_str(), "rb")) {
    char bytes[12] = {};
    // Only the bytes actually read are kept, so a short file gives a shorter head.
    out.head.assign(bytes, std::fread(bytes, 1, sizeof bytes, raw));
    std::fclose(raw);
  }
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &out.info);
  // sf_strerror(nullptr) reports why the last sf_open failed.
  EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
  // A failed open returns empty samples; the callers' frame-count assertions then fail.
  if (!f) return out;
  // Interleaved: frames times channels integers.
  out.samples.resize(static_cast<std::size_t>(out.info.frames * out.info.channels));
  EXPECT_EQ(sf_read_int(f, out.samples.data(), static_cast<sf_count_t>(out.samples.size())),
            static_cast<sf_count_t>(out.samples.size()));
  SF_BROADCAST_INFO bext{};
  // The description comes from the broadcast (bext) chunk. It is a fixed-size field that need not
  // end in a null, hence strnlen.
  if (sf_command(f, SFC_GET_BROADCAST_INFO, &bext, sizeof bext) == SF_TRUE) {
    out.description.assign(bext.description, strnlen(bext.description, sizeof bext.description));
  }
  sf_close(f);
  return out;
}

// An L24 format with payload type 97 and `channels`; every other field keeps StreamFormat's
// defaults.
media::StreamFormat l24(int channels) {
  media::StreamFormat f;
  f.codec = media::AudioCodec::L24;
  f.channels = channels;
  f.payload_type = 97;
  return f;
}

// Sends `count` packets from the time stamp `start` to each path but the ones each path
// loses, the two paths interleaved as they arrive.
void send_two_paths(media::StreamRecorder& r, const media::StreamFormat& format, int count, std::uint32_t start,
                    const std::vector<int>& lost_primary, const std::vector<int>& lost_secondary) {
  // Packet k carries sequence k (truncated to 16 bits), timestamp start + 48k (wrapping at 2^32),
  // and ramp frames 48k onward.
  for (int k = 0; k < count; ++k) {
    const auto n = static_cast<std::uint64_t>(k) * kFrames;
    const auto bytes = packet_bytes(format, static_cast<std::uint16_t>(k), start + static_cast<std::uint32_t>(n), n);
    // Each packet's primary copy is fed before its secondary copy, so duplicates arrive back to
    // back.
    if (std::find(lost_primary.begin(), lost_primary.end(), k) == lost_primary.end()) feed(r, bytes);
    if (std::find(lost_secondary.begin(), lost_secondary.end(), k) == lost_secondary.end()) feed(r, bytes);
  }
}

// Every frame of the file is the ramp's frame at the same place, channels as chosen.
void expect_ramp(const FileContents& file, std::uint64_t frames, const std::vector<int>& channels, int shift = 8,
                 std::uint64_t skip_from = 0, std::uint64_t skip_to = 0) {
  // The check also fails if the file's length differs.
  ASSERT_EQ(static_cast<std::uint64_t>(file.info.frames), frames);
  const auto n = channels.size();
  int wrong = 0;
  // Stops after 5 wrong samples so a misplaced stream does not flood the output.
  for (std::uint64_t f = 0; f < frames && wrong < 5; ++f) {
    // Frames in [skip_from, skip_to) are checked by the caller instead, for example as silence.
    if (f >= skip_from && f < skip_to) continue;
    for (std::size_t c = 0; c < n; ++c) {
      std::int32_t v = ramp(channels[c], f);
      // L16 values went on the wire as ramp >> 8, so the expected value is reduced the same way
      // before being left-aligned by 16.
      if (shift == 16) v >>= 8;
      // The shift is done on the unsigned value, so a negative ramp value is placed bit for bit.
      // For example, -1 becomes 0xFFFFFF00.
      const std::int32_t want = static_cast<std::int32_t>(static_cast<std::uint32_t>(v) << shift);
      if (file.samples[f * n + c] != want) {
        ADD_FAILURE() << "frame " << f << " channel " << channels[c] + 1 << ": " << file.samples[f * n + c]
                      << ", expected " << want;
        ++wrong;
      }
    }
  }
}

// Each codec must be decoded from its own byte layout and written at its own sample width.
TEST(StreamRecorder, EachCodecIsReadFromItsBytesAndWrittenInItsWidth) {
  struct Case {
    media::AudioCodec codec;
    int subtype;
    int shift;  // of the wire value into the file's left-aligned integer
  };
  // L16 becomes 16-bit PCM; L24 and the 4-byte Morvek32 both become 24-bit PCM.
  for (const Case& c : std::vector<Case>{{media::AudioCodec::L16, SF_FORMAT_PCM_16, 16},
                                         {media::AudioCodec::L24, SF_FORMAT_PCM_24, 8},
                                         {media::AudioCodec::Morvek32, SF_FORMAT_PCM_24, 8}}) {
    SCOPED_TRACE(media::codec_text(c.codec));
    TempDir dir;
    media::StreamFormat format = l24(4);
    format.codec = c.codec;
    const std::string path = (dir.path() / "out.wav").string();
    // The recorder keeps source channels 2 and 0, in that order, and writes the description into
    // the broadcast chunk. Per the later tests, 200 is the reorder window in ms.
    media::StreamRecorder r(format, {path, {2, 0}, "Stage left on dev0", 200, 10});
    std::string error;
    ASSERT_TRUE(r.open(error)) << error;
    // 20 packets on both paths, with no loss, starting at timestamp 1000.
    send_two_paths(r, format, 20, 1000, {}, {});
    // finish completes the file before it is read back.
    r.finish();
    const FileContents file = read_wav(path);
    // Below 4 GiB a plain RIFF WAVE (its format chunk the extensible kind), not RF64.
    EXPECT_EQ(file.info.format & SF_FORMAT_TYPEMASK, SF_FORMAT_WAVEX);
    EXPECT_EQ(file.head.substr(0, 4), "RIFF");
    EXPECT_EQ(file.head.substr(8, 4), "WAVE");
    EXPECT_EQ(file.info.format & SF_FORMAT_SUBMASK, c.subtype);
    EXPECT_EQ(file.info.samplerate, 48000);
    ASSERT_EQ(file.info.channels, 2);
    EXPECT_EQ(file.description, "Stage left on dev0");
    // File channel 0 must hold source channel 2, and file channel 1 source channel 0.
    expect_ramp(file, 20 * kFrames, {2, 0}, c.shift);
    EXPECT_EQ(r.figures().packets, 20u);
    EXPECT_EQ(r.figures().lost_packets, 0u);
    // The file counts more bytes than the audio alone: 20·48·2 samples at 2 or 3 bytes each.
    EXPECT_GT(r.figures().bytes, 20u * kFrames * 2 * (c.shift == 16 ? 2 : 3));
  }
}

// Only the 24 bits below a Morvek32 word's top byte may become audio, whatever that byte holds.
TEST(StreamRecorder, Morvek32TakesTheAudioBelowTheLabelByte) {
  // Words of a known fixture: the label byte on top must not reach the audio.
  TempDir dir;
  media::StreamFormat format = l24(1);
  format.codec = media::AudioCodec::Morvek32;
  // A hand-built header: version 2, payload type 97, sequence 1, timestamp 0, SSRC bytes 1,2,3,4.
  std::vector<std::uint8_t> datagram{0x80, 97, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4};
  // The third word's top byte is 0xFF, not 0x40, yet its audio must still read as 0x7FFFFF.
  const std::vector<std::array<std::uint8_t, 4>> words{
      {0x40, 0x12, 0x34, 0x56}, {0x40, 0x80, 0x00, 0x00}, {0xFF, 0x7F, 0xFF, 0xFF}, {0x40, 0xFF, 0xFF, 0xFF}};
  // The 24-bit signed readings of the words: 0x800000 is -0x800000, and 0xFFFFFF is -1.
  const std::vector<std::int32_t> audio{0x123456, -0x800000, 0x7FFFFF, -1};
  for (int f = 0; f < kFrames; ++f) {
    const auto& w = words[static_cast<std::size_t>(f) % words.size()];
    datagram.insert(datagram.end(), w.begin(), w.end());
  }
  const std::string path = (dir.path() / "m32.wav").string();
  // An empty channel list; the single-channel file below shows the stream's one channel kept.
  media::StreamRecorder r(format, {path, {}, "", 200, 10});
  std::string error;
  ASSERT_TRUE(r.open(error)) << error;
  feed(r, datagram);
  r.finish();
  const FileContents file = read_wav(path);
  ASSERT_EQ(file.samples.size(), static_cast<std::size_t>(kFrames));
  for (int f = 0; f < kFrames; ++f) {
    // >> 8 undoes libsndfile's left alignment, back to the 24-bit value.
    EXPECT_EQ(file.samples[static_cast<std::size_t>(f)] >> 8, audio[static_cast<std::size_t>(f) % audio.size()]) << f;
  }
}

// Every packet is lost on at most one path, including the first (packet 0) and the last (499), so
// the merged file must be complete.
TEST(StreamRecorder, PacketLostOnOnePathIsTakenFromTheOther) {
  TempDir dir;
  const media::StreamFormat format = l24(2);
  const std::string path = (dir.path() / "merged.wav").string();
  media::StreamRecorder r(format, {path, {}, "", 200, 10});
  std::string error;
  ASSERT_TRUE(r.open(error)) << error;
  // Primary loses 3, 7, 100–102 and 499; secondary loses 0, 5 and 250. No packet is missing from
  // both.
  send_two_paths(r, format, 500, 77, {3, 7, 100, 101, 102, 499}, {5, 250, 0});
  r.finish();
  expect_ramp(read_wav(path), 500 * kFrames, {0, 1});
  EXPECT_EQ(r.figures().lost_packets, 0u);
  EXPECT_EQ(r.gaps().count, 0u);
  EXPECT_EQ(r.figures().packets, 500u);
}

// A packet missing from both paths becomes exactly one packet of zeros, with everything after it
// in place.
TEST(StreamRecorder, PacketLostOnBothIsOnePacketOfSilenceAndTheRestInPlace) {
  TempDir dir;
  const media::StreamFormat format = l24(2);
  const std::string path = (dir.path() / "gap.wav").string();
  media::StreamRecorder r(format, {path, {}, "", 200, 10});
  std::string error;
  ASSERT_TRUE(r.open(error)) << error;
  // Packet 1000 (1 s in) is lost on both paths; 990 and 1010 on one path each.
  send_two_paths(r, format, 3000, 0xFFFF0000u, {990, 1000}, {1000, 1010});
  r.finish();
  const FileContents file = read_wav(path);
  // Packet 1000 starts at frame 48000, which is 1 s.
  const std::uint64_t at = 1000 * kFrames;
  expect_ramp(file, 3000 * kFrames, {0, 1}, 8, at, at + kFrames);
  for (std::uint64_t f = at; f < at + kFrames; ++f) {
    // Both channels of the lost packet are zero.
    ASSERT_EQ(file.samples[f * 2], 0) << f;
    ASSERT_EQ(file.samples[f * 2 + 1], 0) << f;
  }
  const media::GapList gaps = r.gaps();
  ASSERT_EQ(gaps.count, 1u);
  ASSERT_EQ(gaps.listed.size(), 1u);
  EXPECT_EQ(gaps.listed[0].at_frame, at);
  EXPECT_EQ(gaps.listed[0].samples, static_cast<std::uint64_t>(kFrames));
  EXPECT_EQ(gaps.listed[0].packets, 1u);
  EXPECT_EQ(r.figures().lost_packets, 1u);
  EXPECT_EQ(r.figures().lost_samples, static_cast<std::uint64_t>(kFrames));
  // The position is formatted hh:mm:ss.mmm from frames at 48 kHz.
  EXPECT_EQ(media::gaps_text(gaps, 48000), "1 packet lost on both paths: 48 samples of silence at 00:00:01.000");
}

TEST(StreamRecorder, HoursOfLossKeepABoundedListAndExactTotals) {
  // 250 packets lost on both paths, one in every ten: the first 100 are listed with their
  // positions, the totals count all 250.
  TempDir dir;
  const media::StreamFormat format = l24(1);
  const std::string path = (dir.path() / "lossy.wav").string();
  media::StreamRecorder r(format, {path, {}, "", 200, 10});
  std::string error;
  ASSERT_TRUE(r.open(error)) << error;
  std::vector<int> lost;
  // Packets 5, 15, …, 2495: 250 losses.
  for (int k = 5; k < 2500; k += 10) lost.push_back(k);
  send_two_paths(r, format, 2600, 0, lost, lost);
  r.finish();
  const media::GapList gaps = r.gaps();
  EXPECT_EQ(gaps.count, 250u);
  // The list is capped at GapList::kListed entries, while the totals keep counting.
  ASSERT_EQ(gaps.listed.size(), media::GapList::kListed);
  // The 100th listed loss is packet 5 + 99·10 = 995.
  EXPECT_EQ(gaps.listed[99].at_frame, 995u * kFrames);
  EXPECT_EQ(gaps.packets, 250u);
  EXPECT_EQ(gaps.samples, 250u * kFrames);
  EXPECT_EQ(r.figures().lost_packets, 250u);
  const std::string text = media::gaps_text(gaps, 48000);
  // 250 packets · 48 = 12000 samples in total.
  EXPECT_TRUE(text.starts_with("250 packets lost on both paths: 12000 samples of silence at 00:00:00.005, ")) << text;
  // 250 losses minus the 100 listed leaves "150 more".
  EXPECT_TRUE(text.ends_with(", 00:00:00.995 and 150 more")) << text;
}

// Out-of-order packets within the window must land at their timestamps.
TEST(StreamRecorder, ReorderedPacketsWithinTheWindowTakeTheirPlaces) {
  TempDir dir;
  const media::StreamFormat format = l24(2);
  const std::string path = (dir.path() / "reordered.wav").string();
  media::StreamRecorder r(format, {path, {}, "", 200, 10});
  std::string error;
  ASSERT_TRUE(r.open(error)) << error;
  // The packets in runs of 50 (50 ms, within the 200 ms window), each run shuffled; the
  // secondary 30 packets behind the primary.
  std::mt19937 shuffle(7);
  std::vector<int> order(1000);
  for (int k = 0; k < 1000; ++k) order[static_cast<std::size_t>(k)] = k;
  // Shuffles the blocks [1,51), [51,101) … [901,951); packet 0 stays first and packets 951–999
  // stay in order.
  for (std::size_t from = 1; from + 50 <= order.size(); from += 50) {
    std::shuffle(order.begin() + static_cast<long>(from), order.begin() + static_cast<long>(from + 50), shuffle);
  }
  auto bytes_of = [&](int k) {
    const auto n = static_cast<std::uint64_t>(k) * kFrames;
    return packet_bytes(format, static_cast<std::uint16_t>(k), 5000 + static_cast<std::uint32_t>(n), n);
  };
  // The secondary feed replays the same order 30 steps behind, so the loop runs 1030 times to
  // drain it.
  for (std::size_t i = 0; i < order.size() + 30; ++i) {
    if (i < order.size()) feed(r, bytes_of(order[i]));
    if (i >= 30) feed(r, bytes_of(order[i - 30]));
  }
  r.finish();
  expect_ramp(read_wav(path), 1000 * kFrames, {0, 1});
  EXPECT_EQ(r.gaps().count, 0u);
}

TEST(StreamRecorder, PacketLaterThanTheWindowShiftsNothing) {
  TempDir dir;
  const media::StreamFormat format = l24(1);
  const std::string path = (dir.path() / "late.wav").string();
  // A 20 ms window: 20 packets of 1 ms.
  media::StreamRecorder r(format, {path, {}, "", 20, 10});  // a 20 ms window
  std::string error;
  ASSERT_TRUE(r.open(error)) << error;
  for (int k = 0; k < 200; ++k) {
    // Packet 50 is withheld here and fed once at k = 150, 100 packets late, far beyond the
    // 20-packet window.
    if (k == 50) continue;  // comes 100 ms late, long after its place was written
    const auto n = static_cast<std::uint64_t>(k) * kFrames;
    feed(r, packet_bytes(format, static_cast<std::uint16_t>(k), static_cast<std::uint32_t>(n), n));
    if (k == 150) feed(r, packet_bytes(format, 50, 50 * kFrames, 50 * kFrames));
  }
  r.finish();
  const std::uint64_t at = 50 * kFrames;
  // Packet 50's place stays silent, and the later frames are not shifted by its late arrival.
  expect_ramp(read_wav(path), 200 * kFrames, {0}, 8, at, at + kFrames);
  ASSERT_EQ(r.gaps().count, 1u);
  EXPECT_EQ(r.gaps().listed[0].at_frame, at);
}

// A timestamp jump with contiguous sequence numbers is recorded as a jump, apart from a real loss.
TEST(StreamRecorder, SenderThatSkipsTimeIsToldApartFromALoss) {
  // Packets 0-99, then the sender goes on 50 packets of time later with the next number
  // (it fell behind); then packet 151 of time is lost on both paths (a number missing).
  TempDir dir;
  const media::StreamFormat format = l24(1);
  const std::string path = (dir.path() / "jump.wav").string();
  media::StreamRecorder r(format, {path, {}, "", 200, 10});
  std::string error;
  ASSERT_TRUE(r.open(error)) << error;
  // Feeds the same bytes twice, once per path.
  auto send = [&](int sequence, int time) {
    const auto n = static_cast<std::uint64_t>(time) * kFrames;
    const auto bytes = packet_bytes(format, static_cast<std::uint16_t>(sequence), static_cast<std::uint32_t>(n), n);
    feed(r, bytes);
    feed(r, bytes);
  };
  for (int k = 0; k < 100; ++k) send(k, k);
  for (int k = 100; k < 400; ++k) {
    // From sequence 100 on, time runs 50 packets ahead. Sequence 101 (time 151) is never sent,
    // which is a loss on both paths.
    if (k != 101) send(k, k + 50);
  }
  r.finish();
  // The jump starts at frame 4800 (0.1 s); the lost packet is at frame 151·48 = 7248.
  const std::uint64_t jump = 100 * kFrames, lost = 151 * kFrames;
  const FileContents file = read_wav(path);
  // Sequences reach 399, but time reaches 449, so the file holds 450 packets of frames.
  ASSERT_EQ(file.info.frames, 450 * kFrames);
  for (std::uint64_t f = 0; f < static_cast<std::uint64_t>(file.info.frames); ++f) {
    // Both the 50 jumped packets and the one lost packet must be silence.
    const bool silent = (f >= jump && f < jump + 50 * kFrames) || (f >= lost && f < lost + kFrames);
    const std::int32_t want = silent ? 0 : static_cast<std::int32_t>(static_cast<std::uint32_t>(ramp(0, f)) << 8);
    ASSERT_EQ(file.samples[f], want) << f;
  }
  // The jump is counted on its own; only the missing sequence number counts as a gap.
  ASSERT_EQ(r.jumps().count, 1u);
  EXPECT_EQ(r.jumps().listed[0].at_frame, jump);
  EXPECT_EQ(r.jumps().listed[0].samples, 50u * kFrames);
  EXPECT_EQ(r.figures().jumped_samples, 50u * kFrames);
  ASSERT_EQ(r.gaps().count, 1u);
  EXPECT_EQ(r.gaps().listed[0].at_frame, lost);
  EXPECT_EQ(r.figures().lost_packets, 1u);
  EXPECT_EQ(media::jumps_text(r.jumps(), 48000),
            "the sender's time stamps jumped ahead with no packet missing: 2400 samples of silence at 00:00:00.100");
}

// A change of payload type, channel layout, frame alignment or time ends the recording, keeps what
// came before, and explains why.
TEST(StreamRecorder, FormatChangeOrTimeJumpEndsTheRecordingWithAMessage) {
  const media::StreamFormat format = l24(2);
  struct Case {
    std::string name;
    std::vector<std::uint8_t> last;
    std::string says;
  };
  // Frame and timestamp of packet 100: 4800.
  const std::uint64_t n = 100 * kFrames;
  // 4 channels · 48 frames · 3 bytes = 576 bytes, which reads as 96 frames of the recording's 2
  // channels. 47 frames of 3 channels give 423 bytes, not a multiple of the 6-byte frame.
  // Timestamp 48000·60 is 60 s ahead of the expected 4800.
  for (const Case& c : std::vector<Case>{
           {"payload type", packet_bytes(format, 100, static_cast<std::uint32_t>(n), n, kFrames, 98),
            "packets of payload type 98 arrive, the recording's is 97"},
           {"channels", packet_bytes(format, 100, static_cast<std::uint32_t>(n), n, kFrames, 97, 4),
            "packets of 96 samples arrive where they held 48"},
           {"odd size", packet_bytes(format, 100, static_cast<std::uint32_t>(n), n, 47, 97, 3),
            "does not hold whole frames of 2 channels"},
           {"time jump", packet_bytes(format, 100, 48000 * 60, n), "RTP time stamps jumped"}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = (dir.path() / "change.wav").string();
    media::StreamRecorder r(format, {path, {}, "", 200, 10});
    std::string error;
    ASSERT_TRUE(r.open(error)) << error;
    send_two_paths(r, format, 100, 0, {}, {});
    // The changed packet is fed once; the recording must end on it at once.
    feed(r, c.last);
    EXPECT_TRUE(r.figures().ended);
    EXPECT_NE(r.end_message().find(c.says), std::string::npos) << r.end_message();
    // Nothing after the change is taken; what came before is in the file.
    send_two_paths(r, format, 10, static_cast<std::uint32_t>(n), {}, {});
    r.finish();
    // The file holds exactly the 100 packets from before the change.
    expect_ramp(read_wav(path), 100 * kFrames, {0, 1});
  }
}

TEST(StreamRecorder, UnusableFileOrChannelsAreRefusedAtOpen) {
  TempDir dir;
  std::string error;
  // A path inside a folder that does not exist fails at open, and the error names the folder.
  media::StreamRecorder nowhere(l24(2), {(dir.path() / "no-such-folder" / "x.wav").string(), {}, "", 200, 10});
  EXPECT_FALSE(nowhere.open(error));
  EXPECT_NE(error.find("no-such-folder"), std::string::npos) << error;
  // Zero-based channel 2 does not exist in a 2-channel stream; the error counts from 1, as
  // "channel 3".
  media::StreamRecorder beyond(l24(2), {(dir.path() / "x.wav").string(), {2}, "", 200, 10});
  EXPECT_FALSE(beyond.open(error));
  EXPECT_NE(error.find("channel 3"), std::string::npos) << error;
}

TEST(StreamRecorder, ChannelListsAndPositions) {
  struct Case {
    std::string text;
    int count;
    std::vector<int> channels;  // empty: refused
  };
  // One-based text becomes zero-based indices, with ranges expanded in order. The cases refused:
  // beyond the count, zero, duplicates, a descending range, a trailing comma, a non-number, and
  // empty text.
  for (const Case& c : std::vector<Case>{{"1", 2, {0}},
                                         {"2,1", 2, {1, 0}},
                                         {"1-4,7", 8, {0, 1, 2, 3, 6}},
                                         {"3", 2, {}},
                                         {"0", 2, {}},
                                         {"1,1", 2, {}},
                                         {"4-2", 8, {}},
                                         {"1,", 2, {}},
                                         {"a", 2, {}},
                                         {"", 2, {}}}) {
    std::vector<int> out;
    std::string error;
    const bool ok = media::parse_channel_list(c.text, c.count, out, error);
    EXPECT_EQ(ok, !c.channels.empty()) << c.text << ": " << error;
    if (ok) EXPECT_EQ(out, c.channels) << c.text;
    else EXPECT_FALSE(error.empty()) << c.text;
  }
  // 48000·62 frames is 62 s, and 16560 / 48000 = 0.345 s.
  EXPECT_EQ(media::position_text(48000 * 62 + 16560, 48000), "00:01:02.345");
  // Hours are not wrapped at 24. The ull keeps 48000·3600·25 = 4.32·10^9 from overflowing 32 bits.
  EXPECT_EQ(media::position_text(48000ull * 3600 * 25, 48000), "25:00:00.000");
  // The totals add up the entries (2 packets, 6 + 6 samples). Frame 100 is 2.08 ms and prints as
  // .002.
  EXPECT_EQ(media::gaps_text({{100, 6, 1}, {48000 * 62 + 16560, 6, 1}}, 48000),
            "2 packets lost on both paths: 12 samples of silence at 00:00:00.002, 00:01:02.345");
  // An empty list yields empty text.
  EXPECT_EQ(media::gaps_text(media::GapList{}, 48000), "");
}

}  // namespace
