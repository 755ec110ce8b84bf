#pragma once
// The RTP packet header (RFC 3550 section 5.1) and where its payload lies.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace media {

struct RtpPacket {
  int version = 2;
  bool padding = false;
  bool extension = false;
  int csrc_count = 0;
  bool marker = false;
  int payload_type = 0;
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  std::uint32_t csrc[15] = {};
  std::uint16_t extension_profile = 0;  // with `extension`
  std::size_t extension_words = 0;      // its length in 32-bit words, after its own 4 bytes
  // The payload: the bytes after the header, CSRC list and extension, less the padding.
  std::size_t payload_offset = 0;
  std::size_t payload_size = 0;
};

// Reads one datagram as an RTP packet. nullopt ("malformed") when it is shorter than
// the fixed header, of a version other than 2, or when its CSRC list, extension or
// padding claims more bytes than the datagram holds (a padding count of 0 counts as
// malformed too). Never reads outside `datagram`.
std::optional<RtpPacket> parse_rtp_packet(std::span<const std::uint8_t> datagram);

}  // namespace media
