#pragma once
// Streams announced on the network by the Session Announcement Protocol (SAP): the
// packet parser and a listener that keeps the list of announced sessions.
//
// The listener only receives: it never sends a packet. It joins its multicast group on
// every IPv4 interface that is up and carries multicast (or on one chosen interface), or
// binds a unicast address as it is.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "api/sdp_reading.h"

namespace orvo_module {

// One SAP packet that the parser accepted.
struct SapPacket {
  bool deletion = false;         // a session deletion packet, else an announcement
  std::uint16_t msg_id_hash = 0;
  std::string origin;            // the originating source, as address text (IPv4 or IPv6)
  std::string payload;           // the SDP (for a deletion, usually its "o=" line)
};

// The outcome of parsing: the packet, or why it was refused.
struct SapParse {
  std::optional<SapPacket> packet;
  std::string refusal;  // empty when accepted
};

// Reads one SAP datagram. Accepted: version 1, announcement or deletion, neither
// encrypted nor compressed, authentication data skipped, an optional payload type that
// must be "application/sdp", then a payload of text (no NUL bytes, valid UTF-8), not
// empty. The reserved bit is ignored. Never throws.
SapParse parse_sap_packet(std::span<const std::uint8_t> datagram);

// Where the listener listens. A multicast group is joined; any other address is bound
// as a unicast address (for a listener on a loopback address).
struct SapEndpoint {
  std::string address = "239.255.255.255";
  int port = 9875;  // 0 binds a free port (tests)
  // The IPv4 address of the one interface to join the group on; empty: every interface
  // that is up and carries multicast.
  std::string interface_address;
};

// Reads "ADDRESS[:PORT]" (IPv4 dotted decimal). nullopt when it does not read.
std::optional<SapEndpoint> parse_sap_endpoint(const std::string& text);

// The endpoint given by the environment: ORVO_SAP_ADDRESS ("ADDRESS[:PORT]") and
// ORVO_SAP_INTERFACE (the address of the interface to join on); the defaults where
// unset. `problem` gets a message when a variable is set but does not read (the
// default is used then).
SapEndpoint sap_endpoint_from_environment(std::string& problem);

// One announced session.
struct AnnouncedStream {
  std::string origin;
  std::uint16_t msg_id_hash = 0;
  std::string sdp;
  SdpDescription description;
  std::chrono::steady_clock::time_point last_heard;
};

class SapListener {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // A session not announced again for this long is dropped. The protocol's own time-out
  // (ten announcement intervals, at least an hour) is longer than a user waits for a
  // dead stream to leave the list.
  static constexpr std::chrono::minutes kTimeout{10};
  // At most this many sessions are kept; announcements of further ones are ignored.
  // A session is told by its origin and hash (by its "o=" line when the hash is zero).
  // An announcement with another hash whose "o=" line names a listed session of the same
  // origin (user name, session id, network and address types, address) with a lower
  // version replaces that session at once, as the session's changed description; one
  // with a higher listed version is stale and ignored.
  static constexpr std::size_t kMaxSessions = 1000;

  explicit SapListener(SapEndpoint endpoint, Clock clock = &std::chrono::steady_clock::now);
  ~SapListener();  // stops
  SapListener(const SapListener&) = delete;
  SapListener& operator=(const SapListener&) = delete;

  // Opens the socket and starts the receiving thread. False with a message when the
  // address cannot be bound or the group cannot be joined. Starting again after a
  // failure tries again; starting a running listener does nothing.
  bool start(std::string& error);
  // Stops the thread and closes the socket; the list stays.
  void stop();
  bool running() const { return running_.load(); }
  // The bound port (useful with port 0); 0 before a successful start.
  int bound_port() const { return bound_port_.load(); }
  const SapEndpoint& endpoint() const { return endpoint_; }

  // Handles one datagram as if received (the receiving thread calls it; so may tests).
  void take(std::span<const std::uint8_t> datagram);

  // The sessions now announced, ordered by origin and hash; drops those timed out.
  std::vector<AnnouncedStream> sessions();
  // Changes whenever the list changes (a session added, changed, deleted or timed out).
  std::uint64_t generation();
  // Datagrams refused or ignored so far.
  std::uint64_t ignored() const { return ignored_.load(); }
  // Datagrams received on the socket so far (accepted or not).
  std::uint64_t received() const { return received_.load(); }

 private:
  using Key = std::tuple<std::string, std::uint16_t, std::string>;
  // A listed session with what its "o=" line says, when that line reads.
  struct Entry {
    AnnouncedStream stream;
    bool versioned = false;
    std::string identity;  // the "o=" line without its version
    std::string version;   // digits, no leading zeros
  };
  void receive_loop(std::stop_token stop);
  void expire_locked(std::chrono::steady_clock::time_point now);

  const SapEndpoint endpoint_;
  const Clock clock_;
  std::mutex mutex_;
  std::map<Key, Entry> sessions_;
  std::uint64_t generation_ = 0;
  std::atomic<std::uint64_t> ignored_{0};
  std::atomic<std::uint64_t> received_{0};

  std::mutex lifecycle_;
  std::jthread thread_;
  int socket_ = -1;
  int wake_ = -1;  // eventfd that wakes the receiving thread when it is asked to stop
  std::atomic<bool> running_{false};
  std::atomic<int> bound_port_{0};
};

}  // namespace orvo_module
