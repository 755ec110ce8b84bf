/*
 * Turns interleaved RTP audio payloads into per-channel levels. take decodes each sample into its
 * channel's open block, and after every block_frames_ frames close_block moves the blocks into a
 * six-slot ring, adds them to the running totals and updates the hold. levels reads the ring and
 * totals; reset clears everything.
 */
#include "media/level_meters.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace media {

// For example, 0.5 gives 20·log10(0.5) ≈ -6.02 dBFS, and zero or a negative fraction gives
// -infinity instead of a log error.
double to_dbfs(double fraction) {
  if (fraction <= 0) return -std::numeric_limits<double>::infinity();
  return 20.0 * std::log10(fraction);
}

// A negative channel count becomes 0, so frame_bytes_ is 0 and take does nothing. At 48000 Hz a
// block is 2400 frames, and rates below 20 still get 1 frame.
LevelMeters::LevelMeters(AudioCodec codec, int channels, int sample_rate)
    : codec_(codec),
      channels_(std::max(channels, 0)),
      frame_bytes_(sample_bytes(codec) * static_cast<std::size_t>(std::max(channels, 0))),
      block_frames_(static_cast<std::uint32_t>(std::max(sample_rate / kBlocksPerSecond, 1))),
      full_scale_(codec == AudioCodec::L16 ? 32768.0 : 8388608.0),
      max_code_(codec == AudioCodec::L16 ? 32767 : 8388607),
      ch_(static_cast<std::size_t>(channels_)) {
  for (Channel& c : ch_) c.done.assign(kBlocks, Block{});
}

void LevelMeters::reset() {
  for (Channel& c : ch_) {
    c = Channel{};
    c.done.assign(kBlocks, Block{});
  }
  frames_in_block_ = 0;
  next_done_ = 0;
  last_arrival_ns_ = -1;
}

void LevelMeters::close_block(std::int64_t arrival_ns) {
  for (Channel& c : ch_) {
    c.done[next_done_] = c.current;
    c.run.peak = std::max(c.run.peak, c.current.peak);
    c.run.sum_squares += c.current.sum_squares;
    c.run.samples += c.current.samples;
    c.run.full_scale = c.run.full_scale || c.current.full_scale;
    c.current = Block{};
    std::int32_t peak = 0;
    for (const Block& b : c.done) peak = std::max(peak, b.peak);
    const double fraction = peak / full_scale_;
    // The hold rises at once to a window peak at or above it, but falls only once it is older than
    // 1.5 s. A hold of 0.8 set at 0 s drops to a window peak of 0.3 at the first close after 1.5
    // s.
    if (fraction >= c.hold || arrival_ns - c.hold_since > kHoldNs) {
      c.hold = fraction;
      c.hold_since = arrival_ns;
    }
  }
  next_done_ = (next_done_ + 1) % kBlocks;
  frames_in_block_ = 0;
}

void LevelMeters::take(std::span<const std::uint8_t> payload, std::int64_t arrival_ns) {
  if (frame_bytes_ == 0) return;
  last_arrival_ns_ = arrival_ns;
  // Only whole frames are read. For example, a 100-byte L24 stereo payload, at 6 bytes a frame,
  // gives 16 frames and the last 4 bytes are skipped.
  const std::size_t frames = payload.size() / frame_bytes_;
  const std::uint8_t* p = payload.data();
  const double scale = 1.0 / full_scale_;
  for (std::size_t f = 0; f < frames; ++f) {
    for (Channel& c : ch_) {
      std::int32_t v;
      switch (codec_) {
        case AudioCodec::L16:
          v = static_cast<std::int16_t>(static_cast<std::uint16_t>((p[0] << 8) | p[1]));
          p += 2;
          break;
        case AudioCodec::L24:
          // The 24 bits go to the top of a 32-bit word and are shifted right by 8 to extend the
          // sign, so bytes 80 00 00 give -8388608.
          v = static_cast<std::int32_t>((std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                                        (std::uint32_t{p[2]} << 8)) >> 8;
          p += 3;
          break;
        default:  // Morvek32: a label byte, then 24 bits of audio
          v = static_cast<std::int32_t>((std::uint32_t{p[1]} << 24) | (std::uint32_t{p[2]} << 16) |
                                        (std::uint32_t{p[3]} << 8)) >> 8;
          p += 4;
          break;
      }
      const std::int32_t magnitude = v < 0 ? -v : v;
      Block& b = c.current;
      if (magnitude > b.peak) b.peak = magnitude;
      // The most negative code has a magnitude one above max_code_, so it also counts as full
      // scale.
      if (magnitude >= max_code_) b.full_scale = true;
      const double x = v * scale;
      b.sum_squares += x * x;
      ++b.samples;
    }
    if (++frames_in_block_ >= block_frames_) close_block(arrival_ns);
  }
}

std::vector<ChannelLevel> LevelMeters::levels(std::int64_t now_ns) const {
  std::vector<ChannelLevel> out(ch_.size());
  for (std::size_t i = 0; i < ch_.size(); ++i) {
    const Block& run = ch_[i].run;
    out[i].run_peak_dbfs = to_dbfs(run.peak / full_scale_);
    out[i].run_rms_dbfs = to_dbfs(run.samples ? std::sqrt(run.sum_squares / static_cast<double>(run.samples)) : 0.0);
    out[i].run_full_scale = run.full_scale;
  }
  // If no audio has come for 300 ms, or none since reset, only the run fields are filled and the
  // window fields keep their defaults.
  if (last_arrival_ns_ < 0 || now_ns - last_arrival_ns_ > 300'000'000) return out;
  for (std::size_t i = 0; i < ch_.size(); ++i) {
    const Channel& c = ch_[i];
    std::int32_t peak = 0;
    double sum = 0;
    std::uint64_t samples = 0;
    bool full = false;
    // Only closed blocks are summed. Samples in the open block are not part of the window yet.
    for (const Block& b : c.done) {
      peak = std::max(peak, b.peak);
      sum += b.sum_squares;
      samples += b.samples;
      full = full || b.full_scale;
    }
    ChannelLevel& l = out[i];
    l.peak_dbfs = to_dbfs(peak / full_scale_);
    l.rms_dbfs = samples ? to_dbfs(std::sqrt(sum / static_cast<double>(samples))) : to_dbfs(0);
    const bool hold_live = now_ns - c.hold_since <= kHoldNs;
    l.peak_hold_dbfs = to_dbfs(std::max(hold_live ? c.hold : 0.0, peak / full_scale_));
    l.full_scale = full;
    // The negated comparison also marks a -inf peak as silent. In L16 a one-code peak is about
    // -90.3 dBFS, which is not silent.
    l.silent = samples == 0 || !(l.peak_dbfs > kSilenceDbfs);
  }
  return out;
}

}  // namespace media
