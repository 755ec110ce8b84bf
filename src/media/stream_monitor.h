#pragma once
// Receiving a stream to monitor it: joins the multicast groups of its primary and its
// secondary path on one interface and reads, counts and meters its RTP packets on a
// thread of its own. Readers take snapshots; nothing they do waits on the network.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <mutex>
#include <string>
#include <stop_token>
#include <thread>
#include <vector>

#include "media/level_meters.h"
#include "media/rtp_packet.h"
#include "media/rtp_statistics.h"
#include "media/stream_format.h"

namespace media {

// The interface the groups are joined on.
struct MonitorInterface {
  std::string address;  // IPv4 address; empty: the system's choice (by its routes)
  std::string name;     // interface name, when known
  std::string origin;   // "ORVO_MONITOR_INTERFACE", "--interface", "ORVO_SAP_INTERFACE" or "system"
  int mtu = 0;          // its MTU in bytes, read from the system; 0 unknown
  // "lo (127.0.0.1)", "eth0 (192.0.2.10, the system's choice)", ...
  std::string text() const;
};

// The MTU of the interface named `name` (SIOCGIFMTU); 0 when there is no such interface.
int interface_mtu(const std::string& name);

// Finds an interface by its name or IPv4 address among those that are up.
// False with a message when there is none.
bool find_interface(const std::string& name_or_address, MonitorInterface& out, std::string& error);

// The interface by the rule: `given` (from a command line) when not empty, else
// ORVO_MONITOR_INTERFACE, else the interface of the SAP listener (ORVO_SAP_INTERFACE),
// else the system's choice. `problem` gets a message when a setting names no interface
// (the next rule is used then). `given` that names no interface is an error instead:
// false with the message in `problem`.
bool choose_monitor_interface(const std::string& given, MonitorInterface& out, std::string& problem);

// The interface the system would receive `group` on (its route), as a name and address;
// used to say which interface "the system's choice" is. Without a route to the group,
// the first interface that is up and carries multicast.
MonitorInterface system_interface_for(const std::string& group);

struct PathSnapshot {
  StreamPath path;
  std::string source;         // source address of the last packet; empty before the first
  PathFigures figures;
  double since_last_s = -1;   // seconds since the last packet; -1 none yet
  bool quiet = false;         // no datagram at all for 2 s (or since the start, once 2 s have passed)
  std::string quiet_message;  // "No packets on GROUP:PORT (interface IF)" and the likely causes
  std::string diagnosis;      // datagrams that arrive but are not this stream (arrival_diagnosis)
};

struct MonitorSnapshot {
  std::array<PathSnapshot, 2> paths;
  bool single_path = false;   // the stream has one path: the secondary is the primary
  bool both_arrive = false;   // packets on both paths within the last 2 s
  DualPathFigures dual;
  std::vector<ChannelLevel> channels;
  // Packets larger than the interface's MTU arrive: they travel as IP fragments (fragment_note).
  std::string fragment_note;
  double running_s = 0;       // since the start or the last reset
  std::uint64_t generation = 0;  // grows with every snapshot published
};

// Something that takes every RTP packet of the stream as it arrives, on the monitor's
// receiving thread (a recorder, a player). It must not wait.
class PacketTap {
 public:
  virtual ~PacketTap() = default;
  // `path`: 0 primary, 1 secondary. The packet's payload lies within `datagram`.
  virtual void take(int path, const RtpPacket& packet, std::span<const std::uint8_t> datagram,
                    std::int64_t arrival_ns) = 0;
};

class StreamMonitor {
 public:
  StreamMonitor(StreamSource source, MonitorInterface interface);
  ~StreamMonitor();  // stops
  StreamMonitor(const StreamMonitor&) = delete;
  StreamMonitor& operator=(const StreamMonitor&) = delete;

  // Opens the sockets, joins the groups and starts the thread. False with a message.
  bool start(std::string& error);
  // Leaves the groups, closes the sockets and ends the thread (at once: it waits on
  // nothing but its sockets and a wake-up).
  void stop();
  bool running() const { return running_.load(); }

  // The figures as last published (every 50 ms).
  MonitorSnapshot snapshot() const;
  // Counters, meters and offsets back to zero (done by the thread within 50 ms).
  void reset() { reset_requested_ = true; }

  // Adds a tap (before or while it runs). After remove_tap returns, the tap is called no
  // more and its owner may end it.
  void add_tap(std::shared_ptr<PacketTap> tap);
  void remove_tap(const std::shared_ptr<PacketTap>& tap);

  const StreamSource& source() const { return source_; }
  const MonitorInterface& interface() const { return interface_; }

  static constexpr int kPublishMs = 50;
  static constexpr std::int64_t kQuietNs = 2'000'000'000;
  // The largest datagram a UDP socket can hold: every datagram is read whole.
  static constexpr std::size_t kDatagramBytes = 65535;
  static constexpr unsigned kBatch = 32;

  // The message for a path without packets.
  static std::string quiet_message(const StreamPath& path, const MonitorInterface& interface);

 private:
  void run(std::stop_token stop);
  void publish(std::int64_t now_ns);
  void clear(std::int64_t now_ns);

  const StreamSource source_;
  const MonitorInterface interface_;
  // Owned by the receiving thread while it runs.
  std::array<PathStatistics, 2> stats_;
  DualPathTracker dual_;
  LevelMeters meters_;
  std::array<std::string, 2> sources_;
  std::array<std::uint32_t, 2> source_addresses_{};  // as sources_, in network order (0: none yet)
  std::int64_t started_ns_ = 0;
  bool decoded_any_ = false;
  std::uint16_t last_decoded_ = 0;
  std::int64_t last_decoded_ns_ = 0;
  std::uint64_t generation_ = 0;
  // The receiving thread's buffers, made once: kBatch datagrams of kDatagramBytes.
  std::vector<std::uint8_t> buffers_;

  std::mutex taps_mutex_;
  std::vector<std::shared_ptr<PacketTap>> taps_;
  std::atomic<bool> tapped_{false};

  mutable std::mutex published_mutex_;
  MonitorSnapshot published_;

  std::mutex lifecycle_;
  std::jthread thread_;  // stopped by its stop token, which wakes its poll
  std::array<int, 2> sockets_{-1, -1};
  int wake_ = -1;
  std::atomic<bool> running_{false};
  std::atomic<bool> reset_requested_{false};
};

// Nanoseconds of CLOCK_REALTIME, the clock of the kernel's receive time stamps.
std::int64_t monitor_clock_ns();

}  // namespace media
