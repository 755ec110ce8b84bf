/*
 * Writes the audio of an RTP stream into an RF64 file that stays a plain WAV below 4 GiB, with a
 * broadcast-wave chunk, and formats the texts that report on it. take places each packet's frames
 * into a ring by their RTP time stamp counted from the first packet, so a copy of the same audio
 * from the other path fills nothing new. commit moves frames that have waited a full window out of
 * the ring into a block, writing silence where no packet brought a frame and recording that run as
 * a loss or as a jump of the sender's clock; flush writes the block. open must succeed before take
 * stores anything, and finish writes what remains and closes the file. The counters are atomics
 * and the gap lists and end message sit behind text_mutex_, so figures, gaps, jumps and
 * end_message can read them while packets are taken.
 */
#include "media/stream_recorder.h"

#include <sndfile.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace media {
namespace {

// Copies `text` into a fixed field of the broadcast-wave chunk, cut to fit.
template <std::size_t N>
void put_field(char (&field)[N], const std::string& text) {
  // A text as long as the field or longer fills it with no terminating zero; a shorter one is
  // padded with zeros, e.g. "abc" in a 32-byte field is 3 bytes and 29 zeros.
  const std::size_t n = std::min(text.size(), N);
  std::memcpy(field, text.data(), n);
  if (n < N) std::memset(field + n, 0, N - n);
}

// 0 when stat fails, for example when the file does not exist yet.
std::uint64_t size_of(const std::string& path) {
  struct stat s {};
  return ::stat(path.c_str(), &s) == 0 ? static_cast<std::uint64_t>(s.st_size) : 0;
}

}  // namespace

// One "GROUP:PORT" for a single-path source, else both joined by " and ".
std::string groups_text(const StreamSource& source) {
  auto one = [](const StreamPath& p) { return p.address + ":" + std::to_string(p.port); };
  return source.single_path() ? one(source.paths[0]) : one(source.paths[0]) + " and " + one(source.paths[1]);
}

std::string recording_description(const StreamSource& source, const std::string& device) {
  return "\"" + source.label + "\"" + (device.empty() ? std::string() : " from " + device) + ", " +
         groups_text(source) + ", " + codec_text(source.format.codec) + " " + std::to_string(source.format.channels) +
         " ch " + std::to_string(source.format.sample_rate) + " Hz";
}

// Example: 90000 frames at 48000 Hz give 1875 ms, "00:00:01.875"; hours do not wrap at 24. A rate
// of 0 or less counts as 1 so the division cannot be by zero.
std::string position_text(std::uint64_t frames, int sample_rate) {
  const std::uint64_t rate = sample_rate > 0 ? static_cast<std::uint64_t>(sample_rate) : 1;
  const std::uint64_t ms = frames * 1000 / rate;
  char text[32];
  std::snprintf(text, sizeof text, "%02llu:%02llu:%02llu.%03llu", static_cast<unsigned long long>(ms / 3'600'000),
                static_cast<unsigned long long>(ms / 60'000 % 60), static_cast<unsigned long long>(ms / 1000 % 60),
                static_cast<unsigned long long>(ms % 1000));
  return text;
}

namespace {

// "at 00:00:01.000, 00:00:02.000 and 3 more"
std::string positions_text(const GapList& gaps, int sample_rate) {
  // Lists the positions held in `listed`, then counts those beyond it, as gaps.count may exceed
  // what was kept.
  std::string out = "at ";
  for (std::size_t i = 0; i < gaps.listed.size(); ++i) {
    out += (i ? ", " : "") + position_text(gaps.listed[i].at_frame, sample_rate);
  }
  if (gaps.count > gaps.listed.size()) out += " and " + std::to_string(gaps.count - gaps.listed.size()) + " more";
  return out;
}

}  // namespace

// Empty when there is no gap, so callers can leave the sentence out.
std::string gaps_text(const GapList& gaps, int sample_rate) {
  if (gaps.count == 0) return {};
  return std::to_string(gaps.packets) + (gaps.packets == 1 ? " packet" : " packets") + " lost on both paths: " +
         std::to_string(gaps.samples) + (gaps.samples == 1 ? " sample" : " samples") + " of silence " +
         positions_text(gaps, sample_rate);
}

std::string jumps_text(const GapList& jumps, int sample_rate) {
  if (jumps.count == 0) return {};
  return "the sender's time stamps jumped ahead with no packet missing: " + std::to_string(jumps.samples) +
         (jumps.samples == 1 ? " sample" : " samples") + " of silence " + positions_text(jumps, sample_rate);
}

// Turns a 1-based list such as "1-4,7" into 0-based indices {0,1,2,3,6}, in the order given. An
// empty item ("1,,2" or a trailing comma), 0, a reversed range such as "4-1", or a channel given
// twice, also through overlapping ranges such as "1-3,2", fails with a message; channel_count of 0
// or less skips the upper bound.
bool parse_channel_list(const std::string& text, int channel_count, std::vector<int>& out, std::string& error) {
  out.clear();
  auto number = [](std::string_view part, int& n) {
    auto r = std::from_chars(part.data(), part.data() + part.size(), n);
    return !part.empty() && r.ec == std::errc() && r.ptr == part.data() + part.size() && n >= 1;
  };
  std::string_view rest = text;
  if (rest.empty()) {
    error = "the channel list is empty";
    return false;
  }
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    const std::size_t dash = item.find('-');
    int first = 0, last = 0;
    // Without a dash, the comma expression sets last to first and yields true, so a single number
    // is a range of one.
    bool ok = dash == std::string_view::npos ? number(item, first) && (last = first, true)
                                               : number(item.substr(0, dash), first) &&
                                                     number(item.substr(dash + 1), last) && first <= last;
    if (!ok) {
      error = "\"" + text + "\" is not a channel list such as 1,2 or 1-4,7 (channels from 1)";
      return false;
    }
    // Checking last is enough, as first <= last.
    if (channel_count > 0 && last > channel_count) {
      error = "channel " + std::to_string(last) + " of the list \"" + text + "\": the stream has " +
              std::to_string(channel_count) + (channel_count == 1 ? " channel" : " channels");
      return false;
    }
    for (int c = first; c <= last; ++c) {
      if (std::find(out.begin(), out.end(), c - 1) != out.end()) {
        error = "channel " + std::to_string(c) + " is twice in the list \"" + text + "\"";
        return false;
      }
      out.push_back(c - 1);
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return true;
}

StreamRecorder::StreamRecorder(StreamFormat format, RecorderOptions options)
    : format_(format), options_(std::move(options)) {
  // No list in the options records every channel of the stream, in order.
  channels_ = options_.channels;
  if (channels_.empty()) {
    for (int c = 0; c < format_.channels; ++c) channels_.push_back(c);
  }
  // Bytes of one frame on the wire across all the stream's channels, recorded or not; 0 when the
  // format has no channels, and take then stores nothing.
  wire_frame_bytes_ = sample_bytes(format_.codec) * static_cast<std::size_t>(std::max(format_.channels, 0));
  const int rate = std::max(format_.sample_rate, 1);
  // A tenth of a second a write.
  block_frames_ = static_cast<std::size_t>(std::max(rate / 10, 64));
  // How long a frame waits for its other copy or a late packet, in frames: 200 ms at 48 kHz is
  // 9600; a window below 1 ms counts as 1 ms.
  window_frames_ = static_cast<std::uint64_t>(rate) * static_cast<std::uint64_t>(std::max(options_.window_ms, 1)) / 1000;
}

StreamRecorder::~StreamRecorder() { finish(); }

bool StreamRecorder::open(std::string& error) {
  // Indices in channels_ are 0-based, while the message names them from 1.
  if (format_.channels <= 0 || channels_.empty()) {
    error = "the stream has no channels to record";
    return false;
  }
  for (int c : channels_) {
    if (c < 0 || c >= format_.channels) {
      error = "channel " + std::to_string(c + 1) + ": the stream has " + std::to_string(format_.channels) +
              (format_.channels == 1 ? " channel" : " channels");
      return false;
    }
  }
  SF_INFO info{};
  info.samplerate = format_.sample_rate;
  info.channels = static_cast<int>(channels_.size());
  // 24 bits for L24 and for the 32-bit words that carry 24 bits of audio.
  info.format = SF_FORMAT_RF64 | (format_.codec == AudioCodec::L16 ? SF_FORMAT_PCM_16 : SF_FORMAT_PCM_24);
  file_ = sf_open(options_.path.c_str(), SFM_WRITE, &info);
  if (!file_) {
    // With no file handle, sf_strerror reports the failure of the last open.
    error = "cannot write \"" + options_.path + "\": " + sf_strerror(nullptr);
    return false;
  }
  // A plain WAV unless the file passes 4 GiB.
  sf_command(file_, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
  SF_BROADCAST_INFO bext{};
  put_field(bext.description, options_.description);
  put_field(bext.originator, "Orvo Manager");
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char date[16], time_of_day[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &local);
  std::strftime(time_of_day, sizeof time_of_day, "%H:%M:%S", &local);
  put_field(bext.origination_date, date);
  put_field(bext.origination_time, time_of_day);
  // The first sample's time: samples since midnight.
  const std::uint64_t since_midnight =
      static_cast<std::uint64_t>(local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec) *
      static_cast<std::uint64_t>(format_.sample_rate);
  bext.time_reference_low = static_cast<std::uint32_t>(since_midnight & 0xFFFFFFFFu);
  bext.time_reference_high = static_cast<std::uint32_t>(since_midnight >> 32);
  bext.version = 1;
  const std::string history = "A=PCM,F=" + std::to_string(format_.sample_rate) +
                              ",W=" + (format_.codec == AudioCodec::L16 ? "16" : "24") + ",T=RTP " +
                              codec_text(format_.codec) + "\r\n";
  put_field(bext.coding_history, history);
  bext.coding_history_size = static_cast<std::uint32_t>(history.size());
  // On refusal the file is closed and file_ left null, so take, flush and finish do nothing
  // afterwards.
  if (sf_command(file_, SFC_SET_BROADCAST_INFO, &bext, sizeof bext) != SF_TRUE) {
    error = "cannot write \"" + options_.path + "\": its broadcast-wave chunk was refused: " + sf_strerror(file_);
    sf_close(file_);
    file_ = nullptr;
    return false;
  }
  // One block holds block_frames_ interleaved frames of the recorded channels only.
  block_.assign(block_frames_ * channels_.size(), 0);
  return true;
}

// Reads big-endian samples; e.g. L16 bytes 0x12 0x34 give 0x12340000, so every codec lands at full
// 32-bit scale.
std::int32_t StreamRecorder::sample_at(const std::uint8_t* p) const {
  // Left-aligned in 32 bits, as libsndfile takes integers.
  switch (format_.codec) {
    case AudioCodec::L16:
      return static_cast<std::int32_t>((std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16));
    case AudioCodec::L24:
      return static_cast<std::int32_t>((std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                                       (std::uint32_t{p[2]} << 8));
    default:  // a label byte, then 24 bits of audio
      return static_cast<std::int32_t>((std::uint32_t{p[1]} << 24) | (std::uint32_t{p[2]} << 16) |
                                       (std::uint32_t{p[3]} << 8));
  }
}

// Only the first reason is kept; later calls still set ended_ but leave the message as it is.
void StreamRecorder::end(std::string message) {
  {
    std::lock_guard lock(text_mutex_);
    if (end_message_.empty()) end_message_ = std::move(message);
  }
  ended_ = true;
}

void StreamRecorder::take(const RtpPacket& packet, std::span<const std::uint8_t> datagram, std::int64_t arrival_ns) {
  if (!file_ || ended_.load(std::memory_order_relaxed) || failed_ || finished_) return;
  last_arrival_ns_.store(arrival_ns, std::memory_order_relaxed);
  // A payload that runs past the datagram is dropped without ending the recording.
  if (packet.payload_offset + packet.payload_size > datagram.size()) return;
  const std::uint8_t* payload = datagram.data() + packet.payload_offset;
  const std::size_t size = packet.payload_size;
  if (wire_frame_bytes_ == 0) return;
  if (size % wire_frame_bytes_ != 0) {
    end("the stream's format changed: a packet of " + std::to_string(size) + " bytes does not hold whole frames of " +
        std::to_string(format_.channels) + " channels of " + codec_text(format_.codec));
    return;
  }
  const std::size_t frames = size / wire_frame_bytes_;
  if (frames == 0) return;
  // Before the first packet the format's payload type is required, none when it is negative; after
  // it, the first packet's type is.
  const int expected_type = started_ ? payload_type_ : format_.payload_type;
  if (expected_type >= 0 && packet.payload_type != expected_type) {
    end("the stream's format changed: packets of payload type " + std::to_string(packet.payload_type) +
        " arrive, the recording's is " + std::to_string(expected_type));
    return;
  }
  // The first packet fixes the file's frame 0 at its time stamp. newest_sequence_ starts one
  // before its number, so by_number comes out as 1 for it.
  if (!started_) {
    started_ = true;
    payload_type_ = packet.payload_type;
    packet_frames_ = frames;
    newest_sequence_ = static_cast<std::uint16_t>(packet.sequence - 1);
    origin_ = packet.timestamp;
    highest_ts_ = origin_;
    // Four packets beyond the window, so a packet that ends ahead of the window still has free
    // slots: at 48 kHz, a 200 ms window and 48-frame packets, 9600 + 192 = 9792 frames.
    ring_frames_ = static_cast<std::size_t>(window_frames_) + 4 * frames;
    ring_.assign(ring_frames_ * channels_.size(), 0);
    have_.assign(ring_frames_, 0);
  } else if (frames != packet_frames_) {
    end("the stream's format changed: packets of " + std::to_string(frames) + " samples arrive where they held " +
        std::to_string(packet_frames_) + " (another channel count or packet time)");
    return;
  }
  // The time stamp extended past its wrap, near the newest one.
  const auto step = static_cast<std::int32_t>(packet.timestamp - static_cast<std::uint32_t>(highest_ts_));
  const std::int64_t ts = highest_ts_ + step;
  // E.g. 10 s at 48 kHz allows a step of up to 480000 samples either way.
  const std::int64_t most = static_cast<std::int64_t>(options_.max_jump_s) * format_.sample_rate;
  if (step > most || -step > most) {
    end("the stream's RTP time stamps jumped by " + std::to_string(step) +
        " samples (the sender started anew): the recording ends here");
    return;
  }
  const std::int64_t at = ts - origin_;
  const std::int64_t end_at = at + static_cast<std::int64_t>(frames);
  // The frames of such a packet were committed already, as audio or as silence, and are not
  // changed.
  if (end_at <= static_cast<std::int64_t>(written_)) return;  // written already, or too late
  // A packet that is partly late fills only the frames after written_.
  const auto first = static_cast<std::uint64_t>(std::max<std::int64_t>(at, static_cast<std::int64_t>(written_)));
  auto last = static_cast<std::uint64_t>(end_at);
  // With a frame limit, a packet starting at or past it marks the recording complete and stores
  // nothing; one crossing it is cut at the limit.
  if (options_.max_frames > 0) {
    if (first >= options_.max_frames) {
      complete_ = true;
      return;
    }
    last = std::min(last, options_.max_frames);
  }
  // Commits early frames until last is at most one ring length past written_, so the packet's
  // frames cannot land on slots still waiting to be written.
  if (last - written_ > ring_frames_) commit(last - ring_frames_);
  if (failed_) return;
  // Both copies of a packet bring the same audio: the second is not read again.
  if (have_[first % ring_frames_] && have_[(last - 1) % ring_frames_]) return;
  const std::size_t n = channels_.size();
  for (std::uint64_t pos = first; pos < last; ++pos) {
    const std::size_t slot = static_cast<std::size_t>(pos % ring_frames_);
    // pos is never below at, so this is the frame's offset from the payload's start.
    const std::uint8_t* frame = payload + static_cast<std::size_t>(static_cast<std::int64_t>(pos) - at) * wire_frame_bytes_;
    std::int32_t* out = ring_.data() + slot * n;
    for (std::size_t c = 0; c < n; ++c) {
      // channels_[c] picks the stream channel; its sample sits that many sample widths into the
      // frame.
      out[c] = sample_at(frame + static_cast<std::size_t>(channels_[c]) * sample_bytes(format_.codec));
    }
    have_[slot] = 1;
  }
  // Counts packets whose audio was stored; a duplicate dropped above is not counted.
  packets_.fetch_add(1, std::memory_order_relaxed);
  // The packet that follows the newest one by its number but starts after its end: the
  // sender skipped time, nothing was lost.
  const auto by_number = static_cast<std::int16_t>(static_cast<std::uint16_t>(packet.sequence - newest_sequence_));
  // received_end_ > 0 excludes the first packet. The skipped range runs from the end of what had
  // arrived to this packet's start; only the 16 newest ranges are kept.
  if (by_number == 1 && first > received_end_ && received_end_ > 0) {
    jumped_.emplace_back(received_end_, first);
    if (jumped_.size() > 16) jumped_.erase(jumped_.begin());
  }
  // An older or repeated number leaves newest_sequence_ where it is.
  if (by_number > 0) newest_sequence_ = packet.sequence;
  received_end_ = std::max(received_end_, last);
  highest_ts_ = std::max(highest_ts_, ts + static_cast<std::int64_t>(frames));
  // Frames more than a window behind the newest received frame are final: with 9600 window frames
  // and received_end_ at 20000, frames up to 10400 are written.
  if (received_end_ > written_ + window_frames_) commit(received_end_ - window_frames_);
  // Complete once the window holds the last frame and nothing before it is missing
  // for longer than the window waits.
  if (options_.max_frames > 0 && received_end_ >= options_.max_frames) complete_ = true;
}

// A run of silence lying wholly within one recorded skip of the sender's time counts as a jump,
// else as loss; lost packets are rounded up, e.g. 100 frames at 48 frames a packet count as 3.
void StreamRecorder::close_gap() {
  if (gap_length_ == 0) return;
  RecordingGap g;
  g.at_frame = gap_start_;
  g.samples = gap_length_;
  for (const auto& [from, to] : jumped_) {
    if (gap_start_ >= from && gap_start_ + gap_length_ <= to) {
      jumped_samples_.fetch_add(g.samples, std::memory_order_relaxed);
      {
        std::lock_guard lock(text_mutex_);
        jumps_.add(g);
      }
      gap_length_ = 0;
      return;
    }
  }
  const std::uint64_t per = packet_frames_ ? packet_frames_ : 1;
  g.packets = (gap_length_ + per - 1) / per;
  lost_packets_.fetch_add(g.packets, std::memory_order_relaxed);
  lost_samples_.fetch_add(g.samples, std::memory_order_relaxed);
  {
    std::lock_guard lock(text_mutex_);
    gaps_.add(g);
  }
  gap_length_ = 0;
}

// Each frame from written_ up to `until` is copied from the ring or written as zeros, and its slot
// is freed. A run of missing frames grows across calls and is closed by the next frame that
// arrived, or by finish. An `until` at or below written_ writes nothing.
void StreamRecorder::commit(std::uint64_t until) {
  const std::size_t n = channels_.size();
  for (std::uint64_t pos = written_; pos < until && !failed_; ++pos) {
    const std::size_t slot = static_cast<std::size_t>(pos % ring_frames_);
    std::int32_t* out = block_.data() + block_used_ * n;
    if (have_[slot]) {
      close_gap();
      std::memcpy(out, ring_.data() + slot * n, n * sizeof(std::int32_t));
      have_[slot] = 0;
    } else {
      // Neither path brought this frame.
      if (gap_length_ == 0) gap_start_ = pos;
      ++gap_length_;
      std::memset(out, 0, n * sizeof(std::int32_t));
    }
    if (++block_used_ == block_frames_) flush();
  }
  written_ = std::max(written_, until);
  frames_.store(written_, std::memory_order_relaxed);
}

// block_used_ is reset even when the write fails, and once failed_ is set nothing more is written.
void StreamRecorder::flush() {
  if (block_used_ == 0 || !file_ || failed_) return;
  const auto items = static_cast<sf_count_t>(block_used_ * channels_.size());
  errno = 0;
  const sf_count_t done = sf_write_int(file_, block_.data(), items);
  // errno is saved at once, before later calls can change it.
  const int why = errno;
  block_used_ = 0;
  if (header_bytes_.load(std::memory_order_relaxed) == 0 && done == items) {
    // The header is written with the first audio: what the file holds beyond its audio.
    const std::uint64_t width = format_.codec == AudioCodec::L16 ? 2 : 3;
    const std::uint64_t audio = static_cast<std::uint64_t>(done) * width;
    const std::uint64_t size = size_of(options_.path);
    if (size > audio) header_bytes_ = size - audio;
  }
  if (done != items) {
    failed_ = true;
    // ENOSPC and EFBIG get plain words; any other errno its system text; with errno unset,
    // libsndfile's own message.
    const std::string reason = why == ENOSPC   ? "the disk is full"
                               : why == EFBIG  ? "the file cannot grow larger"
                               : why != 0      ? std::strerror(why)
                                               : sf_strerror(file_);
    end("cannot write to \"" + options_.path + "\" (" + reason + "): the recording stopped at " +
        position_text(written_, format_.sample_rate) + "; the file holds what came until then");
  }
}

// Runs once; the destructor calls it too. Everything received is written without waiting out the
// window, the open run of silence is counted, and the partial block goes out before the file is
// closed.
void StreamRecorder::finish() {
  if (finished_) return;
  finished_ = true;
  if (!file_) return;
  if (started_ && !failed_) {
    commit(received_end_);
    close_gap();
    flush();
  }
  sf_close(file_);
  file_ = nullptr;
  ended_ = true;
}

// `bytes` estimates the file's size: written frames at 2 or 3 bytes a sample over the recorded
// channels, plus the header measured by flush, 0 before the first write.
RecorderFigures StreamRecorder::figures() const {
  RecorderFigures f;
  f.packets = packets_.load(std::memory_order_relaxed);
  f.frames = frames_.load(std::memory_order_relaxed);
  f.lost_packets = lost_packets_.load(std::memory_order_relaxed);
  f.lost_samples = lost_samples_.load(std::memory_order_relaxed);
  f.jumped_samples = jumped_samples_.load(std::memory_order_relaxed);
  f.ended = ended_.load();
  f.complete = complete_.load();
  f.last_arrival_ns = last_arrival_ns_.load(std::memory_order_relaxed);
  const std::uint64_t width = format_.codec == AudioCodec::L16 ? 2 : 3;
  f.bytes = f.frames * width * channels_.size() + header_bytes_.load(std::memory_order_relaxed);
  return f;
}

// Returns a copy taken under the lock, so the list cannot change while the caller reads it.
GapList StreamRecorder::gaps() const {
  std::lock_guard lock(text_mutex_);
  return gaps_;
}

GapList StreamRecorder::jumps() const {
  std::lock_guard lock(text_mutex_);
  return jumps_;
}

std::string StreamRecorder::end_message() const {
  std::lock_guard lock(text_mutex_);
  return end_message_;
}

}  // namespace media
