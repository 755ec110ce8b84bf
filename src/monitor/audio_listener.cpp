/*
 * Plays one channel or a pair of an RTP stream through PortAudio. The receiving thread calls take,
 * which drops repeated sequence numbers, turns each chosen sample into a float and writes stereo
 * frames into a ring. PortAudio's callback, play, passes its buffers to fill, which reads those
 * frames out. The two threads share the ring only through written_ and read_, which only grow:
 * each side stores its own counter with release and loads the other's with acquire. start must
 * succeed before the callback runs, and stop, also run by the destructor, undoes start.
 */
#include "monitor/audio_listener.h"

#include <portaudio.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace {

// Runs on PortAudio's thread, with `self` being the listener passed to Pa_OpenStream. A device
// underflow is counted apart from the ring's underruns, and paContinue keeps the stream going
// until stop.
int play(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
         PaStreamCallbackFlags flags, void* self) {
  auto* listener = static_cast<AudioListener*>(self);
  if (flags & paOutputUnderflow) listener->count_output_underflow();
  listener->fill(static_cast<float*>(output), frames);
  return paContinue;
}

}  // namespace

bool AudioListener::output_available(std::string& why) {
  // PortAudio asks the system once; the answer holds for the run.
  static std::once_flag asked;
  static bool available = false;
  static std::string reason;
  // call_once makes the first caller's probe the answer for every later call, from any thread.
  // Pa_Terminate balances a successful Pa_Initialize, so the probe leaves PortAudio uninitialised.
  std::call_once(asked, [] {
    const PaError error = Pa_Initialize();
    if (error != paNoError) {
      reason = std::string("no audio system: ") + Pa_GetErrorText(error);
      return;
    }
    const PaDeviceIndex device = Pa_GetDefaultOutputDevice();
    if (device == paNoDevice) reason = "this computer has no audio output";
    else available = true;
    Pa_Terminate();
  });
  why = reason;
  return available;
}

AudioListener::AudioListener(media::StreamFormat format, std::vector<int> channels)
    : format_(format),
      channels_(std::move(channels)),
      wire_frame_bytes_(media::sample_bytes(format.codec) * static_cast<std::size_t>(std::max(format.channels, 0))) {
  // Room for a quarter of a second; the fill is kept far below it.
  ring_frames_ = static_cast<std::size_t>(std::max(format_.sample_rate, 8000) / 4);
  // A sample rate of 48000 gives 12000 frames, or 24000 floats at two per frame. A rate below 8000
  // still gets 2000 frames.
  ring_.assign(ring_frames_ * 2, 0.0f);
}

AudioListener::~AudioListener() { stop(); }

bool AudioListener::start(std::string& error, const std::string& host_api) {
  // Failures after Pa_Initialize call stop, which also terminates PortAudio. A repeated call on an
  // open stream changes nothing.
  if (stream_) return true;
  if (channels_.empty() || channels_.size() > 2 || wire_frame_bytes_ == 0) {
    error = "choose one channel or a pair";
    return false;
  }
  PaError e = Pa_Initialize();
  if (e != paNoError) {
    error = std::string("no audio system: ") + Pa_GetErrorText(e);
    return false;
  }
  initialized_ = true;
  PaStreamParameters out{};
  out.device = Pa_GetDefaultOutputDevice();
  if (!host_api.empty()) {
    out.device = paNoDevice;
    bool found = false;
    // The loop does not break, so among host APIs sharing the name, the last one's default output
    // wins.
    for (PaHostApiIndex i = 0; i < Pa_GetHostApiCount(); ++i) {
      const PaHostApiInfo* api = Pa_GetHostApiInfo(i);
      if (!api || !api->name || host_api != api->name) continue;
      found = true;
      out.device = api->defaultOutputDevice;
    }
    if (!found) {
      error = "the audio system " + host_api + " is not available";
      stop();
      return false;
    }
  }
  if (out.device == paNoDevice) {
    error = host_api.empty() ? "this computer has no audio output" : host_api + " has no audio output";
    stop();
    return false;
  }
  // Output is always two channels, because take writes one channel to both sides.
  out.channelCount = 2;
  out.sampleFormat = paFloat32;
  out.suggestedLatency = Pa_GetDeviceInfo(out.device)->defaultLowOutputLatency;
  PaStream* stream = nullptr;
  e = Pa_OpenStream(&stream, nullptr, &out, format_.sample_rate, kBufferFrames, paClipOff, play, this);
  if (e != paNoError) {
    error = std::string("cannot open the audio output: ") + Pa_GetErrorText(e);
    stop();
    return false;
  }
  stream_ = stream;
  if (const PaStreamInfo* info = Pa_GetStreamInfo(stream)) {
    // For example, a reported output latency of 0.010 s gives 10 + 40 = 50 ms.
    latency_ms_ = info->outputLatency * 1000.0 + kTargetMs;
  }
  e = Pa_StartStream(stream);
  if (e != paNoError) {
    error = std::string("cannot start the audio output: ") + Pa_GetErrorText(e);
    stop();
    return false;
  }
  return true;
}

void AudioListener::stop() {
  if (stream_) {
    Pa_StopStream(static_cast<PaStream*>(stream_));
    Pa_CloseStream(static_cast<PaStream*>(stream_));
    stream_ = nullptr;
  }
  if (initialized_) {
    Pa_Terminate();
    initialized_ = false;
  }
}

void AudioListener::take(int, const media::RtpPacket& packet, std::span<const std::uint8_t> datagram,
                         std::int64_t) {
  // Each sequence number once, from whichever path brings it first.
  const auto ahead = static_cast<std::int16_t>(static_cast<std::uint16_t>(packet.sequence - sequence_));
  if (have_sequence_ && ahead <= 0 && ahead > -1000) return;
  have_sequence_ = true;
  sequence_ = packet.sequence;
  if (packet.payload_offset + packet.payload_size > datagram.size()) return;
  const std::uint8_t* p = datagram.data() + packet.payload_offset;
  // Trailing bytes that do not fill a whole frame are ignored.
  const std::size_t frames = packet.payload_size / wire_frame_bytes_;
  const std::size_t width = media::sample_bytes(format_.codec);
  std::uint64_t at = written_.load(std::memory_order_relaxed);
  const std::uint64_t free_from = read_.load(std::memory_order_acquire);
  // The loop stops once ring_frames_ frames are unread, so the rest of the packet is dropped
  // rather than overwriting audio not yet played.
  for (std::size_t f = 0; f < frames && at - free_from < ring_frames_; ++f, ++at) {
    const std::uint8_t* frame = p + f * wire_frame_bytes_;
    float both[2];
    for (std::size_t side = 0; side < 2; ++side) {
      // With one channel, side 1 reuses channels_[0].
      const std::uint8_t* s = frame + static_cast<std::size_t>(channels_[std::min(side, channels_.size() - 1)]) * width;
      std::int32_t v;
      switch (format_.codec) {
        case media::AudioCodec::L16:
          // Big-endian samples are shifted into the top bits of an int32, so every width shares
          // one scale. L16 0x7FFF becomes 0x7FFF0000.
          v = static_cast<std::int32_t>((std::uint32_t{s[0]} << 24) | (std::uint32_t{s[1]} << 16));
          break;
        case media::AudioCodec::L24:
          v = static_cast<std::int32_t>((std::uint32_t{s[0]} << 24) | (std::uint32_t{s[1]} << 16) |
                                        (std::uint32_t{s[2]} << 8));
          break;
        default:
          v = static_cast<std::int32_t>((std::uint32_t{s[1]} << 24) | (std::uint32_t{s[2]} << 16) |
                                        (std::uint32_t{s[3]} << 8));
          break;
      }
      // Dividing by 2^31 maps the value into [-1, 1).
      both[side] = static_cast<float>(v / 2147483648.0);
    }
    const std::size_t slot = static_cast<std::size_t>(at % ring_frames_) * 2;
    ring_[slot] = both[0];
    ring_[slot + 1] = both[1];
  }
  // The release store publishes the frames just written to fill.
  written_.store(at, std::memory_order_release);
}

void AudioListener::fill(float* out, unsigned long frames) {
  const std::uint64_t written = written_.load(std::memory_order_acquire);
  std::uint64_t read = read_.load(std::memory_order_relaxed);
  const auto rate = static_cast<std::uint64_t>(format_.sample_rate);
  // Too much waiting: the oldest is skipped, so that the delay stays short.
  if (written - read > rate * kMostMs / 1000) read = written - rate * kTargetMs / 1000;
  // Silence until the ring holds the target: a cushion against late packets.
  if (!playing_) {
    if (written - read < rate * kTargetMs / 1000) {
      std::memset(out, 0, frames * 2 * sizeof(float));
      // read is stored even while silent, since the skip above may have moved it.
      read_.store(read, std::memory_order_release);
      return;
    }
    playing_ = true;
  }
  const std::uint64_t have = std::min<std::uint64_t>(written - read, frames);
  for (std::uint64_t f = 0; f < have; ++f) {
    const std::size_t slot = static_cast<std::size_t>((read + f) % ring_frames_) * 2;
    out[f * 2] = ring_[slot];
    out[f * 2 + 1] = ring_[slot + 1];
  }
  if (have < frames) {
    // Ran dry: counted, and primed again before playing on.
    std::memset(out + have * 2, 0, (frames - have) * 2 * sizeof(float));
    // Underruns are counted only once playing has begun. Clearing playing_ makes the next buffers
    // wait for the target again.
    underruns_.fetch_add(1, std::memory_order_relaxed);
    playing_ = false;
  }
  read_.store(read + have, std::memory_order_release);
}
