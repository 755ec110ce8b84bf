/*
 * Parses one UDP datagram as an RTP packet without copying it. The fixed 12-byte header is split
 * into fields, then the CSRC list, the optional header extension and the trailing padding are each
 * checked against the bytes still left before they are skipped. The result records where the
 * payload starts and how long it is.
 */
#include "media/rtp_packet.h"

namespace media {
namespace {

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

std::optional<RtpPacket> parse_rtp_packet(std::span<const std::uint8_t> d) {
  constexpr std::size_t kFixed = 12;
  if (d.size() < kFixed) return std::nullopt;
  RtpPacket p;
  p.version = d[0] >> 6;
  if (p.version != 2) return std::nullopt;
  p.padding = (d[0] & 0x20) != 0;
  p.extension = (d[0] & 0x10) != 0;
  p.csrc_count = d[0] & 0x0F;
  p.marker = (d[1] & 0x80) != 0;
  p.payload_type = d[1] & 0x7F;
  p.sequence = be16(&d[2]);
  p.timestamp = be32(&d[4]);
  p.ssrc = be32(&d[8]);
  std::size_t at = kFixed;
  const std::size_t csrc_bytes = 4 * static_cast<std::size_t>(p.csrc_count);
  // Comparing with the bytes left, rather than adding to `at`, cannot overflow. The count is 4
  // bits, so at most 15 CSRCs ever fill csrc[].
  if (d.size() - at < csrc_bytes) return std::nullopt;
  for (int i = 0; i < p.csrc_count; ++i) p.csrc[i] = be32(&d[at + 4 * static_cast<std::size_t>(i)]);
  at += csrc_bytes;
  if (p.extension) {
    if (d.size() - at < 4) return std::nullopt;
    p.extension_profile = be16(&d[at]);
    p.extension_words = be16(&d[at + 2]);
    at += 4;
    // Dividing the remainder instead of multiplying extension_words by 4 keeps a huge word count
    // from wrapping. E.g. 10 bytes left hold 2 words, so a claim of 3 words fails.
    if ((d.size() - at) / 4 < p.extension_words) return std::nullopt;
    at += 4 * p.extension_words;
  }
  std::size_t end = d.size();
  if (p.padding) {
    if (end == at) return std::nullopt;  // no room for the padding count itself
    const std::size_t pad = d[end - 1];
    // The last byte counts itself, so a pad of 1 removes only that byte. A pad that reaches back
    // past the end of the header, CSRCs and extension is refused.
    if (pad == 0 || pad > end - at) return std::nullopt;
    end -= pad;
  }
  p.payload_offset = at;
  p.payload_size = end - at;
  return p;
}

}  // namespace media
