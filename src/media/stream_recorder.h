#pragma once
// Recording a stream to a broadcast WAV file. The RTP packets of both paths go in as they
// arrive; each sample is placed by its RTP time stamp, never by its arrival, so that a
// packet that one path lost is taken from the other and a gap never shifts the audio
// after it. Where both paths lost a packet, silence of exactly its length is written and
// counted. Packets wait in a bounded window (reordering and the paths' offset) before
// they are written; writes go to the file in blocks, not one per packet.
//
// One thread at a time feeds it (the monitor's receiving thread); the figures may be
// read from any thread.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "media/rtp_packet.h"
#include "media/stream_format.h"
#include "media/stream_monitor.h"

struct sf_private_tag;  // libsndfile's SNDFILE

namespace media {

struct RecorderOptions {
  std::string path;
  // The stream's channels to record, from 0, in the file's order; empty: every channel.
  std::vector<int> channels;
  // The broadcast-wave description (at most 256 bytes are kept): what the stream is.
  std::string description;
  // How long a packet waits for the ones before it (reordering, the offset of the paths).
  int window_ms = 200;
  // A jump of the RTP time stamps by more than this ends the recording (a new sender).
  int max_jump_s = 10;
  // The file's length in frames, when it is to have one: audio beyond it is not taken,
  // and the recorder is complete once the stream has reached it. 0: no limit.
  std::uint64_t max_frames = 0;
};

// A stretch of silence written where both paths lost the audio.
struct RecordingGap {
  std::uint64_t at_frame = 0;  // its first sample, from the file's start
  std::uint64_t samples = 0;   // per channel
  std::uint64_t packets = 0;   // packets of the stream's size it spans
};

// The stretches of one kind: the first `kListed` of them with their positions, and how
// many there were in all, so that a stream that loses packets for hours keeps its memory
// and its report of a bounded size while the totals stay exact.
struct GapList {
  static constexpr std::size_t kListed = 100;
  std::vector<RecordingGap> listed;  // the first kListed, in order
  std::uint64_t count = 0;           // all of them
  std::uint64_t packets = 0;         // summed over all
  std::uint64_t samples = 0;

  void add(const RecordingGap& g) {
    if (listed.size() < kListed) listed.push_back(g);
    ++count;
    packets += g.packets;
    samples += g.samples;
  }
  static GapList of(const std::vector<RecordingGap>& gaps) {
    GapList l;
    for (const RecordingGap& g : gaps) l.add(g);
    return l;
  }
};

struct RecorderFigures {
  std::uint64_t packets = 0;        // taken into the file (a packet from both paths counts once)
  std::uint64_t frames = 0;         // frames in the file or on their way to it
  std::uint64_t bytes = 0;          // the file's size: its audio and its header
  std::uint64_t lost_packets = 0;   // lost on both paths
  std::uint64_t lost_samples = 0;   // silence written for them, per channel
  // Silence where the sender's time stamps jumped ahead with no packet missing (a sender
  // that fell behind and went on from "now"): not a loss, but not the stream's audio.
  std::uint64_t jumped_samples = 0;
  bool ended = false;               // it takes no more packets (see end_message)
  bool complete = false;            // the stream reached max_frames
  std::int64_t last_arrival_ns = -1;  // of the newest packet taken; -1 none yet
};

// "239.1.1.1:5004" or "239.1.1.1:5004 and 239.1.2.1:5004": where the stream is received.
std::string groups_text(const StreamSource& source);
// What the file's broadcast-wave description says of the stream: "\"Mix\" from Stage
// (127.0.0.2), 239.1.1.1:5004 and 239.1.2.1:5004, L24 2 ch 48000 Hz"; without " from ..."
// when `device` is empty.
std::string recording_description(const StreamSource& source, const std::string& device);
// "00:01:02.345" for `frames` at `sample_rate`.
std::string position_text(std::uint64_t frames, int sample_rate);
// "2 packets lost on both paths: 12 samples of silence at 00:01:02.345, 00:02:00.000";
// empty when none was. Past the listed ones: "... and 12 more".
std::string gaps_text(const GapList& gaps, int sample_rate);
inline std::string gaps_text(const std::vector<RecordingGap>& gaps, int sample_rate) {
  return gaps_text(GapList::of(gaps), sample_rate);
}
// "The sender's time stamps jumped ahead with no packet missing: 4800 samples of silence
// at 00:00:01.000"; empty when they did not.
std::string jumps_text(const GapList& jumps, int sample_rate);
inline std::string jumps_text(const std::vector<RecordingGap>& jumps, int sample_rate) {
  return jumps_text(GapList::of(jumps), sample_rate);
}

// Reads a channel list, "1,2" or "1-4,7" (channels from 1), into indexes from 0.
// False with a message when it does not read or names a channel beyond `channel_count`
// (0: not checked).
bool parse_channel_list(const std::string& text, int channel_count, std::vector<int>& out, std::string& error);

class StreamRecorder {
 public:
  StreamRecorder(StreamFormat format, RecorderOptions options);
  ~StreamRecorder();  // finishes
  StreamRecorder(const StreamRecorder&) = delete;
  StreamRecorder& operator=(const StreamRecorder&) = delete;

  // Creates the file (RF64 that stays a plain WAV below 4 GiB, with its `bext` chunk).
  // False with a message when the channels or the path cannot be used.
  bool open(std::string& error);
  // One RTP packet from either path, its payload within `datagram`.
  void take(const RtpPacket& packet, std::span<const std::uint8_t> datagram, std::int64_t arrival_ns = 0);
  // Writes what waits in the window and closes the file, which is then complete.
  void finish();

  RecorderFigures figures() const;
  GapList gaps() const;
  // The stretches of silence where the sender's time stamps jumped (packets: 0).
  GapList jumps() const;
  // Why it ended before finish(): a format change, a jump of the time stamps, a full disk.
  std::string end_message() const;
  const std::string& path() const { return options_.path; }
  const StreamFormat& format() const { return format_; }
  int file_channels() const { return static_cast<int>(channels_.size()); }

  // Frames buffered before a write to the file.
  std::size_t block_frames() const { return block_frames_; }

 private:
  void end(std::string message);
  void commit(std::uint64_t until);  // writes frames up to `until` (from the file's start)
  void close_gap();
  void flush();
  std::int32_t sample_at(const std::uint8_t* word) const;

  const StreamFormat format_;
  const RecorderOptions options_;
  std::vector<int> channels_;
  std::size_t wire_frame_bytes_ = 0;  // a frame of every channel on the wire
  std::size_t block_frames_ = 0;

  sf_private_tag* file_ = nullptr;
  bool failed_ = false;  // a write failed: nothing more is written

  // Fed by one thread.
  bool started_ = false;
  int payload_type_ = -1;
  std::size_t packet_frames_ = 0;
  std::int64_t origin_ = 0;         // the extended time stamp of the file's first frame
  std::int64_t highest_ts_ = 0;     // the extended time stamp of the end of the newest packet
  std::uint64_t written_ = 0;       // frames committed (the ring holds the ones after)
  std::uint64_t received_end_ = 0;  // the end of the newest packet, in frames from the start
  std::uint64_t window_frames_ = 0;
  std::vector<std::int32_t> ring_;  // ring of frames of the recorded channels
  std::vector<std::uint8_t> have_;  // per ring frame: its audio came
  std::size_t ring_frames_ = 0;
  std::vector<std::int32_t> block_;  // frames on their way to the file
  std::size_t block_used_ = 0;
  std::uint64_t gap_start_ = 0, gap_length_ = 0;

  std::atomic<std::uint64_t> packets_{0}, frames_{0}, lost_packets_{0}, lost_samples_{0}, header_bytes_{0};
  std::atomic<bool> ended_{false}, complete_{false};
  std::atomic<std::int64_t> last_arrival_ns_{-1};
  mutable std::mutex text_mutex_;
  GapList gaps_;
  GapList jumps_;
  // Where the time stamps jumped with consecutive sequence numbers: [from, to) in frames,
  // the newest few (a gap inside one is the sender's, not a loss).
  std::vector<std::pair<std::uint64_t, std::uint64_t>> jumped_;
  std::uint16_t newest_sequence_ = 0;
  std::atomic<std::uint64_t> jumped_samples_{0};
  std::string end_message_;
  bool finished_ = false;
};

// Feeds a recorder from a monitor's receiving thread (StreamMonitor::add_tap).
class RecorderTap : public PacketTap {
 public:
  explicit RecorderTap(std::shared_ptr<StreamRecorder> recorder) : recorder_(std::move(recorder)) {}
  void take(int, const RtpPacket& packet, std::span<const std::uint8_t> datagram, std::int64_t arrival_ns) override {
    recorder_->take(packet, datagram, arrival_ns);
  }

 private:
  std::shared_ptr<StreamRecorder> recorder_;
};

}  // namespace media
