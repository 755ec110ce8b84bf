#pragma once
// What a monitored stream carries and where: its audio format and its two network
// paths, taken from a device's sender record or from an SDP.
#include <array>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace media {

enum class AudioCodec { L16, L24, Morvek32 };

// "L16", "L24" or "Morvek32"; nullopt for another codec (letters in either case).
std::optional<AudioCodec> codec_from_text(std::string_view text);
const char* codec_text(AudioCodec codec);
// Bytes of one sample on the wire: 2, 3 or 4.
std::size_t sample_bytes(AudioCodec codec);

struct StreamFormat {
  AudioCodec codec = AudioCodec::L24;
  int channels = 0;
  int sample_rate = 48000;
  int packet_time_us = 1000;
  int payload_type = -1;  // expected payload type; -1: unknown (not checked)
};

// Samples of one channel in a packet: sample rate × packet time; 0 when that is not a
// whole number.
std::size_t samples_per_packet(const StreamFormat& format);
// Payload bytes of one packet: channels × sample bytes × samples per packet; 0 unknown.
std::size_t packet_payload_bytes(const StreamFormat& format);
// The RTP header without CSRCs or extension, and the IPv4 and UDP headers under it.
constexpr std::size_t kRtpHeaderBytes = 12;
constexpr std::size_t kIpv4UdpHeaderBytes = 28;

// One network path: a destination group (or unicast address) and UDP port.
struct StreamPath {
  std::string address;
  int port = 0;
  bool operator==(const StreamPath&) const = default;
};

struct StreamSource {
  std::string label;
  StreamFormat format;
  std::array<StreamPath, 2> paths;  // primary, secondary
  // The two paths name the same group and port: a stream on one network only.
  bool single_path() const { return paths[0] == paths[1]; }
};

// Thrown when a record or an SDP does not describe a stream that can be monitored;
// what() says what is lacking.
struct StreamSourceUnusable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// From a sender record: "codec", "ports" (its count is the channel count), "samplerate",
// "ptime", "payloadtype", "transportips", "udpports"; the label is "username". A sender
// whose "ptime" is 0 sends at its device's packet time (the hardware record's
// "packettime"): `device_packet_time_us` when it is known (0: not known).
StreamSource stream_source_from_record(const nlohmann::ordered_json& record, long long device_packet_time_us = 0);
// Whether the record's "ptime" is 0, so that the device's packet time is needed to
// receive it.
bool sends_at_device_packet_time(const nlohmann::ordered_json& record);
// The hardware record's "packettime" in µs, 0 when it has none (or none that is usable).
long long device_packet_time_us(const nlohmann::ordered_json& hardware);
// From an SDP text (read by read_sdp); the label is the session name, else `label`.
StreamSource stream_source_from_sdp(std::string_view sdp, const std::string& label = {});

}  // namespace media
