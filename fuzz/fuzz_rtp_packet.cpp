// Fuzz target: the RTP packet parser, and the statistics and level meters that read
// what it accepts.
// Invariants: no crash; an accepted packet's payload lies inside the datagram, after
// its header; a refused one is version 2 only when some length in it does not fit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "media/level_meters.h"
#include "media/rtp_packet.h"
#include "media/rtp_statistics.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> datagram(data, size);
  auto packet = media::parse_rtp_packet(datagram);
  if (!packet) {
    if (size >= 12 && (data[0] >> 6) == 2 && !(data[0] & 0x30) && size >= 12 + 4u * (data[0] & 0x0F)) std::abort();
    return 0;
  }
  if (size < 12 || packet->version != 2) std::abort();
  if (packet->payload_offset < 12 || packet->payload_offset > size) std::abort();
  if (packet->payload_size > size - packet->payload_offset) std::abort();
  auto payload = datagram.subspan(packet->payload_offset, packet->payload_size);
  // The payload read by every codec with a channel count from the packet itself.
  const int channels = 1 + (packet->payload_type % 8);
  for (auto codec : {media::AudioCodec::L16, media::AudioCodec::L24, media::AudioCodec::Morvek32}) {
    media::LevelMeters meters(codec, channels, 8000);
    meters.take(payload, 1);
    meters.take(payload, 2);
    meters.levels(3);
  }
  media::PathStatistics stats(48000, 97);
  stats.take(*packet, 1);
  media::RtpPacket next = *packet;
  next.sequence = static_cast<std::uint16_t>(packet->sequence + packet->ssrc);
  next.timestamp += packet->csrc[0];
  stats.take(next, 2);
  stats.take(*packet, 3);
  stats.figures(4);
  media::DualPathTracker dual;
  dual.take(0, packet->sequence, 1);
  dual.take(1, next.sequence, 2);
  dual.figures(3);
  return 0;
}
