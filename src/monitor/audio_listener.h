#pragma once
// "Listen": one channel of a monitored stream, or a pair, played on the computer's
// default audio output through PortAudio. The monitor's receiving thread hands it the
// packets (a PacketTap); PortAudio's own thread takes the audio from a small ring, which
// is kept short so that the delay stays under 100 ms: when it holds more than kMostMs,
// the oldest audio is skipped. Playing begins once the ring holds kTargetMs (and again so
// after running dry), so that packets arriving a little late do not starve the output.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "media/stream_monitor.h"

class AudioListener : public media::PacketTap {
 public:
  // Whether there is an audio output to listen on; false with the reason. Asked once per
  // run (PortAudio looks at the system's devices), on the UI thread.
  static bool output_available(std::string& why);

  // `channels`: one or two of the stream's channels, from 0 (one is played on both sides).
  AudioListener(media::StreamFormat format, std::vector<int> channels);
  ~AudioListener() override;  // stops
  AudioListener(const AudioListener&) = delete;
  AudioListener& operator=(const AudioListener&) = delete;

  // Opens the default output and starts playing. False with a message. `host_api` names
  // a PortAudio host API ("JACK Audio Connection Kit", "ALSA"): its default output is
  // played on instead of the system's.
  bool start(std::string& error, const std::string& host_api = {});
  void stop();

  void take(int path, const media::RtpPacket& packet, std::span<const std::uint8_t> datagram,
            std::int64_t arrival_ns) override;

  // Output buffers that found too little audio once playing had begun (an underrun).
  std::uint64_t underruns() const { return underruns_.load(std::memory_order_relaxed); }
  // Buffers in which the audio output itself said it ran dry (PortAudio's output
  // underflow), whatever the ring held.
  std::uint64_t output_underflows() const { return output_underflows_.load(std::memory_order_relaxed); }
  // Frames of the stream waiting in the ring now.
  std::uint64_t buffered() const {
    return written_.load(std::memory_order_relaxed) - read_.load(std::memory_order_relaxed);
  }
  // Frames played from the stream so far.
  std::uint64_t played() const { return read_.load(std::memory_order_relaxed); }
  // The output's latency as PortAudio reports it, plus the ring's target, in ms.
  double latency_ms() const { return latency_ms_.load(std::memory_order_relaxed); }

  // PortAudio's thread: the next `frames` stereo frames to play into `out`.
  void fill(float* out, unsigned long frames);
  void count_output_underflow() { output_underflows_.fetch_add(1, std::memory_order_relaxed); }

  static constexpr int kBufferFrames = 240;  // 5 ms at 48 kHz a callback
  static constexpr int kTargetMs = 40;       // the ring's fill after a skip, and to begin
  static constexpr int kMostMs = 70;         // the most the ring holds before skipping

 private:
  const media::StreamFormat format_;
  const std::vector<int> channels_;
  const std::size_t wire_frame_bytes_;
  // Stereo frames; one writer (the receiving thread), one reader (PortAudio's thread).
  std::vector<float> ring_;
  std::size_t ring_frames_ = 0;
  std::atomic<std::uint64_t> written_{0}, read_{0};
  std::atomic<std::uint64_t> underruns_{0}, output_underflows_{0};
  bool playing_ = false;  // PortAudio's thread's: the ring was primed
  std::atomic<double> latency_ms_{0};
  // The receiving thread's: the newest sequence number played (each packet once, from
  // whichever path brings it first).
  bool have_sequence_ = false;
  std::uint16_t sequence_ = 0;
  void* stream_ = nullptr;  // PaStream
  bool initialized_ = false;
};
