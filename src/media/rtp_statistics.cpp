/*
 * Keeps running figures for one RTP path and pairs packets across two redundant paths.
 * PathStatistics gets take_datagram for every datagram, then take for a parsed packet or
 * take_malformed otherwise. It follows the highest sequence number with a bitset window of recent
 * numbers, which tells late packets from duplicates, and it smooths jitter and measures the packet
 * rate over windows of about a second. DualPathTracker keeps one slot per sequence number modulo
 * kSlots to count pairs and one-path packets. figures() on either returns a copy adjusted to the
 * time given.
 */
#include "media/rtp_statistics.h"

#include <algorithm>
#include <cmath>

namespace media {

PathStatistics::PathStatistics(int sample_rate, int expected_payload_type, std::size_t expected_payload_bytes)
    : sample_rate_(sample_rate) {
  f_.expected_payload_type = expected_payload_type;
  f_.expected_payload_bytes = expected_payload_bytes;
}

// Clears every count but keeps the expected payload type and size, which are part of the stream's
// description given to the constructor.
void PathStatistics::reset() {
  const int expected = f_.expected_payload_type;
  const std::size_t bytes = f_.expected_payload_bytes;
  f_ = PathFigures{};
  f_.expected_payload_type = expected;
  f_.expected_payload_bytes = bytes;
  started_ = false;
  seen_.reset();
  jitter_ns_ = 0;
  rate_count_ = 0;
  rate_ = 0;
}

void PathStatistics::take_datagram(std::size_t bytes, std::int64_t arrival_ns) {
  ++f_.datagrams;
  f_.last_datagram_ns = arrival_ns;
  f_.largest_datagram = std::max(f_.largest_datagram, bytes);
}

void PathStatistics::take(const RtpPacket& p, std::int64_t arrival_ns) {
  ++f_.received;
  f_.payload_type = p.payload_type;
  if (f_.expected_payload_type >= 0 && p.payload_type != f_.expected_payload_type) ++f_.wrong_payload_type;
  if (f_.expected_payload_bytes > 0 && p.payload_size != f_.expected_payload_bytes) {
    ++f_.wrong_size;
    f_.wrong_size_header = p.payload_offset;
    // Its size as sent, less any padding.
    f_.wrong_size_bytes = p.payload_offset + p.payload_size;
  }

  // A new source starts its own numbering and timing.
  if (f_.has_ssrc && p.ssrc != f_.ssrc) {
    ++f_.ssrc_changes;
    // With started_ false, the branch below treats this packet as the first, so the new source's
    // unrelated numbering is not counted as a gap.
    started_ = false;
    seen_.reset();
  }
  f_.has_ssrc = true;
  f_.ssrc = p.ssrc;

  if (!started_) {
    started_ = true;
    highest_ = p.sequence;
    seen_.set(p.sequence % kWindow);
    jitter_ns_ = 0;
  } else {
    // The 16-bit difference read as signed handles wraparound. Highest 65535 and sequence 2 give
    // delta 3, so numbers 0 and 1 count as lost. A forward distance of 32768 or more reads as
    // negative, that is, as a late packet.
    const auto delta = static_cast<std::int16_t>(static_cast<std::uint16_t>(p.sequence - highest_));
    if (delta > 0) {
      // The numbers skipped are lost until they arrive late.
      f_.lost += static_cast<std::uint64_t>(delta - 1);
      if (delta >= kWindow) {
        seen_.reset();
      } else {
        // The bits of the skipped numbers still hold numbers kWindow earlier. Clearing them keeps
        // a late arrival of one of them from being taken for a duplicate.
        for (int i = 1; i < delta; ++i) seen_.reset(static_cast<std::uint16_t>(highest_ + i) % kWindow);
      }
      seen_.set(p.sequence % kWindow);
      if (delta == 1 && sample_rate_ > 0) {
        const std::uint32_t step = p.timestamp - last_timestamp_;
        // Only consecutive packets give the packet time. A step of 2^31 or more is a timestamp
        // that went back. E.g. a step of 48 at 48000 Hz gives 1000 µs.
        if (step < 0x80000000u) f_.packet_time_us = step * 1e6 / sample_rate_;
      }
      highest_ = p.sequence;
    } else if (delta == 0) {
      ++f_.duplicates;
    } else if (-delta < kWindow) {
      if (seen_.test(p.sequence % kWindow)) {
        ++f_.duplicates;
      } else {
        seen_.set(p.sequence % kWindow);
        ++f_.out_of_order;
        if (f_.lost > 0) --f_.lost;
      }
    } else {
      ++f_.out_of_order;  // too late to tell from a duplicate; its gap was counted
    }
    // Interarrival jitter: the change of transit time between this packet and the one
    // received before it, smoothed by 1/16.
    if (sample_rate_ > 0) {
      // Signed, so a timestamp that went back gives a negative expected spacing. E.g. at 48000 Hz
      // a step of 48 expects 1 ms. An arrival 1.2 ms after the packet before gives d = 200000 ns,
      // and jitter moves 1/16 of the way toward it.
      const auto ts_step = static_cast<std::int32_t>(p.timestamp - last_timestamp_);
      const double d = static_cast<double>(arrival_ns - last_arrival_) - ts_step * 1e9 / sample_rate_;
      jitter_ns_ += (std::fabs(d) - jitter_ns_) / 16.0;
    }
  }
  last_timestamp_ = p.timestamp;
  last_arrival_ = arrival_ns;
  f_.jitter_us = jitter_ns_ / 1000.0;

  // A rate window closes at the first packet a second or more after it opened. E.g. 1000 packets
  // over 1.001 s give about 999 per second.
  if (rate_count_ == 0) {
    rate_start_ns_ = arrival_ns;
  } else if (arrival_ns - rate_start_ns_ >= 1'000'000'000) {
    rate_ = rate_count_ * 1e9 / static_cast<double>(arrival_ns - rate_start_ns_);
    rate_start_ns_ = arrival_ns;
    rate_count_ = 0;
  }
  ++rate_count_;
  f_.last_arrival_ns = arrival_ns;
}

PathFigures PathStatistics::figures(std::int64_t now_ns) const {
  PathFigures out = f_;
  // No packet for a second, or none ever, gives a rate of 0. Before the first full window, a
  // partial rate is shown only once 200 ms have passed.
  if (f_.last_arrival_ns < 0 || now_ns - f_.last_arrival_ns >= 1'000'000'000) {
    out.packets_per_second = 0;
  } else if (rate_ > 0) {
    out.packets_per_second = rate_;
  } else if (now_ns - rate_start_ns_ >= 200'000'000) {
    // Less than a second so far: the rate of what came.
    out.packets_per_second = rate_count_ * 1e9 / static_cast<double>(now_ns - rate_start_ns_);
  }
  return out;
}

// Runs when a slot is reused. A slot still holding only one path's bit counts as a packet seen on
// that path only.
void DualPathTracker::settle(const Slot& slot) {
  if (slot.paths == 1) ++f_.only_on[0];
  if (slot.paths == 2) ++f_.only_on[1];
}

void DualPathTracker::take(int path, std::uint16_t sequence, std::int64_t arrival_ns) {
  const std::uint8_t bit = path == 0 ? 1 : 2;
  // Slots are indexed by sequence modulo kSlots, so a slot holding another sequence belongs to an
  // older packet that is being replaced.
  Slot& slot = slots_[sequence % kSlots];
  if (slot.paths != 0 && slot.sequence == sequence) {
    if (slot.paths & bit) return;  // a duplicate on the same path
    if (slot.paths == 3) return;
    // A copy later than kPairWaitNs is not paired. The code falls through, settles the slot as
    // one-path and restarts it with this arrival.
    if (arrival_ns - slot.arrival_ns <= kPairWaitNs) {
      // The offset is secondary minus primary whichever path came first, so a secondary that leads
      // gives a negative offset.
      const double offset = static_cast<double>(path == 1 ? arrival_ns - slot.arrival_ns : slot.arrival_ns - arrival_ns);
      if (f_.pairs == 0) {
        f_.offset_min_us = f_.offset_max_us = offset / 1000.0;
      } else {
        f_.offset_min_us = std::min(f_.offset_min_us, offset / 1000.0);
        f_.offset_max_us = std::max(f_.offset_max_us, offset / 1000.0);
      }
      ++f_.pairs;
      offset_sum_ns_ += offset;
      f_.offset_mean_us = offset_sum_ns_ / static_cast<double>(f_.pairs) / 1000.0;
      slot.paths = 3;
      return;
    }
  }
  if (slot.paths != 0) settle(slot);
  slot.sequence = sequence;
  slot.paths = bit;
  slot.arrival_ns = arrival_ns;
}

DualPathFigures DualPathTracker::figures(std::int64_t now_ns) const {
  DualPathFigures out = f_;
  for (const Slot& slot : slots_) {
    // Slots still unpaired past kPairWaitNs are counted here without being settled, so they show
    // before their slot is reused.
    if ((slot.paths == 1 || slot.paths == 2) && now_ns - slot.arrival_ns > kPairWaitNs) ++out.only_on[slot.paths - 1];
  }
  return out;
}

void DualPathTracker::reset() {
  slots_.fill(Slot{});
  f_ = DualPathFigures{};
  offset_sum_ns_ = 0;
}

}  // namespace media
