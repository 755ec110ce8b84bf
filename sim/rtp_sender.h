#pragma once
// Sends the audio of simulated devices' senders as RTP (RFC 3550, AES67 / ST 2110-30):
// for each enabled sender, to its primary and its secondary group and port, from its
// device's address, with the record's TTL, DSCP, payload type, packet time, channel
// count, codec and sample rate. Channel k carries a 1 kHz sine at -6·k dBFS.
//
// One thread of its own sends every stream on time; a second one looks at the devices'
// senders four times a second, so a sender that is created or enabled starts within
// 250 ms and one that is removed or disabled stops as soon.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim_device.h"

namespace morvek_sim {

// Faults of one device's streams, for tests and demonstrations.
struct RtpFaults {
  double loss_percent = 0;  // this share of the packets of `loss_path` is not sent
  int loss_path = 1;        // 0 primary, 1 secondary
  double both_loss_percent = 0;  // this share of the packets is sent on neither path
  bool reorder = false;     // every 100th packet goes after the next one (both paths)
  bool duplicate = false;   // every 100th packet goes twice (both paths)
  int stopped_path = -1;    // this path sends nothing
  int ssrc_change_s = 0;    // a new SSRC (and numbering) every this many seconds
  int payload_type = -1;    // sent instead of the record's type
  bool any() const {
    return loss_percent > 0 || both_loss_percent > 0 || reorder || duplicate || stopped_path >= 0 || ssrc_change_s > 0 || payload_type >= 0;
  }
};

// Reads one device option into `faults` (rtp-loss=PERCENT[:primary|secondary],
// rtp-loss-both=PERCENT, rtp-reorder, rtp-duplicate, rtp-stop=primary|secondary, rtp-ssrc-change=SECONDS,
// rtp-payload-type=N). False when `option` is none of them; `error` is set when it
// is one of them but does not read.
bool parse_rtp_fault(const std::string& option, RtpFaults& faults, std::string& error);

// The sample of channel `channel` (from 0) at sample index `n`: a 1 kHz sine whose peak
// is -6·(channel+1) dBFS, as a fraction of full scale.
double test_tone(int channel, std::uint64_t n, int sample_rate);

// One RTP packet: a 12-byte header and `frames` frames of the tone from `first_sample`,
// in codec "L16", "L24" or "Morvek32" (each sample a 32-bit word whose top byte is the
// label 0x40 and whose low 24 bits are the audio, as in AM824).
std::string rtp_packet(int payload_type, std::uint16_t sequence, std::uint32_t timestamp, std::uint32_t ssrc,
                       const std::string& codec, int channels, int frames, std::uint64_t first_sample,
                       int sample_rate);

class RtpSender {
 public:
  RtpSender();
  ~RtpSender();  // stops
  RtpSender(const RtpSender&) = delete;
  RtpSender& operator=(const RtpSender&) = delete;

  // Adds a device: its streams leave from `address`. False with a message when the
  // address is not IPv4.
  bool add_device(const std::string& address, std::shared_ptr<SimDevice> device, RtpFaults faults,
                  std::string& error);
  void start();
  void stop();

  // Packets sent so far (every path), and sends that were more than 200 µs late.
  std::uint64_t sent() const { return sent_.load(); }
  std::uint64_t late() const { return late_.load(); }

 private:
  struct Stream;
  struct Device;
  void run();
  void watch();                                    // reads the devices' senders
  void apply(Device& device, std::int64_t now_ns);  // starts, changes and stops streams by them
  void send_due(const Device& device, Stream& s, std::int64_t now_ns);

  std::vector<std::unique_ptr<Device>> devices_;  // fixed once started
  std::mutex lifecycle_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;   // sends
  std::thread watcher_;  // reads the records, so that the sending never waits for a device
  std::mutex watch_mutex_;
  std::condition_variable watch_wake_;
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<std::uint64_t> late_{0};
};

}  // namespace morvek_sim
