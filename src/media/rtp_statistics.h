#pragma once
// Counting an RTP stream's packets: the figures of one network path (sequence gaps,
// reordering, duplicates, malformed packets, interarrival jitter, SSRC, payload type,
// packet time, rate) and the figures of the two paths of a redundant stream (ST 2022-7:
// the arrival offset between the copies of one packet and the packets seen on one path
// only). Not thread-safe: one receiving thread feeds them.
#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>

#include "media/rtp_packet.h"

namespace media {

struct PathFigures {
  std::uint64_t received = 0;      // well-formed packets, duplicates included
  std::uint64_t lost = 0;          // sequence numbers skipped and not (yet) arrived late
  std::uint64_t out_of_order = 0;  // packets that came after a later sequence number
  std::uint64_t duplicates = 0;    // a sequence number seen again
  std::uint64_t malformed = 0;     // datagrams that are no RTP packet
  std::uint64_t datagrams = 0;     // every datagram that arrived, RTP or not
  std::int64_t last_datagram_ns = -1;  // the arrival of the last datagram of any kind; -1 none yet
  std::size_t largest_datagram = 0;    // bytes of UDP payload of the largest datagram so far
  std::size_t expected_payload_bytes = 0;  // of one packet of this stream; 0: not checked
  std::uint64_t wrong_size = 0;        // RTP packets whose payload is not of the expected size
  std::size_t wrong_size_bytes = 0;    // the datagram size of the last of them
  std::size_t wrong_size_header = 0;   // its RTP header bytes (CSRCs and extension included)
  double jitter_us = 0;            // interarrival jitter (RFC 3550 section 6.4.1)
  bool has_ssrc = false;
  std::uint32_t ssrc = 0;          // of the last packet
  std::uint64_t ssrc_changes = 0;
  int payload_type = -1;           // of the last packet; -1 before the first
  int expected_payload_type = -1;  // -1: not checked
  std::uint64_t wrong_payload_type = 0;  // packets whose type is not the expected one
  double packet_time_us = 0;       // from the timestamps of consecutive packets; 0 unknown
  double packets_per_second = 0;
  std::int64_t last_arrival_ns = -1;  // -1: none yet
};

class PathStatistics {
 public:
  // `expected_payload_bytes`: the payload size of every packet of the stream (0: any).
  PathStatistics(int sample_rate, int expected_payload_type, std::size_t expected_payload_bytes = 0);
  // Any datagram of `bytes` that arrived at `arrival_ns`, before it is read as RTP.
  void take_datagram(std::size_t bytes, std::int64_t arrival_ns);
  // A well-formed packet that arrived at `arrival_ns` (any monotonic nanosecond clock).
  void take(const RtpPacket& packet, std::int64_t arrival_ns);
  void take_malformed() { ++f_.malformed; }
  // The figures; the rate falls to 0 when nothing came for a second.
  PathFigures figures(std::int64_t now_ns) const;
  void reset();

  // Sequence numbers remembered behind the highest one, for late packets and duplicates.
  static constexpr int kWindow = 4096;

 private:
  const int sample_rate_;
  PathFigures f_;
  bool started_ = false;
  std::uint16_t highest_ = 0;           // highest sequence number seen (modulo 2^16)
  std::bitset<kWindow> seen_;           // by sequence number modulo kWindow
  std::uint32_t last_timestamp_ = 0;    // of the packet before, in arrival order
  std::int64_t last_arrival_ = 0;
  double jitter_ns_ = 0;
  std::int64_t rate_start_ns_ = 0;
  std::uint64_t rate_count_ = 0;
  double rate_ = 0;
};

struct DualPathFigures {
  std::uint64_t pairs = 0;  // sequence numbers seen on both paths
  double offset_min_us = 0;  // secondary arrival minus primary arrival
  double offset_mean_us = 0;
  double offset_max_us = 0;
  std::array<std::uint64_t, 2> only_on{};  // packets seen on one path only (by path)
};

class DualPathTracker {
 public:
  // A packet on `path` (0 primary, 1 secondary).
  void take(int path, std::uint16_t sequence, std::int64_t arrival_ns);
  // A packet counts as "on one path only" once its copy is later than this.
  static constexpr std::int64_t kPairWaitNs = 500'000'000;
  DualPathFigures figures(std::int64_t now_ns) const;
  void reset();

  static constexpr int kSlots = 4096;

 private:
  struct Slot {
    std::uint16_t sequence = 0;
    std::uint8_t paths = 0;  // bit 0 primary, bit 1 secondary; 0: empty
    std::int64_t arrival_ns = 0;
  };
  void settle(const Slot& slot);
  std::array<Slot, kSlots> slots_{};
  DualPathFigures f_;
  double offset_sum_ns_ = 0;
};

}  // namespace media
