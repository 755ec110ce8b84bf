#pragma once
// Level meters of an audio stream's channels: the peak and the RMS level in dBFS over
// the last 300 ms, a peak hold of 1.5 s, silence and full scale. Fed with RTP payloads
// of L16, L24 (big-endian, interleaved) or Morvek32 (a 32-bit word per sample whose
// low 24 bits are the audio, as in AM824). Not thread-safe: one receiving thread feeds it.
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "media/stream_format.h"

namespace media {

struct ChannelLevel {
  // dBFS, where a sample at the largest magnitude of the format reads 0; -inf for no
  // signal at all.
  double peak_dbfs = -std::numeric_limits<double>::infinity();
  double rms_dbfs = -std::numeric_limits<double>::infinity();
  double peak_hold_dbfs = -std::numeric_limits<double>::infinity();  // the highest peak of the last 1.5 s
  bool silent = true;         // no sample above -96 dBFS (or no audio) in the last 300 ms
  bool full_scale = false;    // a sample at the format's largest code in the last 300 ms
  // Since the start or the last reset (whole 50 ms blocks): the highest peak, the RMS,
  // and whether a sample reached full scale. -inf when nothing came.
  double run_peak_dbfs = -std::numeric_limits<double>::infinity();
  double run_rms_dbfs = -std::numeric_limits<double>::infinity();
  bool run_full_scale = false;
};

class LevelMeters {
 public:
  LevelMeters(AudioCodec codec, int channels, int sample_rate);
  // One packet's payload; a trailing part frame is ignored.
  void take(std::span<const std::uint8_t> payload, std::int64_t arrival_ns);
  // The levels now; every channel silent when no audio came for 300 ms.
  std::vector<ChannelLevel> levels(std::int64_t now_ns) const;
  void reset();
  int channels() const { return channels_; }

  static constexpr int kBlocksPerSecond = 20;  // a block is 50 ms of samples
  static constexpr int kBlocks = 6;            // the meters' window: 300 ms
  static constexpr std::int64_t kHoldNs = 1'500'000'000;
  static constexpr double kSilenceDbfs = -96;

 private:
  struct Block {
    std::int32_t peak = 0;  // largest magnitude of a sample (codes)
    double sum_squares = 0; // of the samples as fractions of full scale
    std::uint64_t samples = 0;
    bool full_scale = false;
  };
  struct Channel {
    Block current;
    std::vector<Block> done;  // the last kBlocks blocks, ring
    double hold = 0;          // peak hold as a fraction of full scale
    std::int64_t hold_since = 0;
    Block run;                // every block since the start or the last reset
  };
  void close_block(std::int64_t arrival_ns);

  AudioCodec codec_;
  int channels_;
  std::size_t frame_bytes_;
  std::uint32_t block_frames_;
  double full_scale_;     // magnitude of 0 dBFS in codes
  std::int32_t max_code_; // the largest positive code
  std::vector<Channel> ch_;
  std::uint32_t frames_in_block_ = 0;
  std::size_t next_done_ = 0;
  std::int64_t last_arrival_ns_ = -1;
};

// 20·log10(fraction); -inf for 0.
double to_dbfs(double fraction);

}  // namespace media
