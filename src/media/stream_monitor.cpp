/*
 * Receives a stream's one or two paths on a background thread and publishes what arrives. start()
 * opens and binds one socket per distinct path, joins multicast groups on the chosen interface and
 * starts run(). run() polls the sockets and an eventfd, reads datagrams in batches with kernel
 * arrival stamps, and feeds each path's PathStatistics, the DualPathTracker, the level meters and
 * any taps. When a publish falls due, publish() builds a MonitorSnapshot and swaps it in under
 * published_mutex_, and snapshot() copies it for other threads. stop() wakes the thread through
 * the eventfd, joins it, leaves the groups and closes the descriptors.
 */
#include "media/stream_monitor.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "api/ipv4_socket.h"
#include "api/sap_listener.h"
#include "media/stream_diagnosis.h"

namespace media {
namespace {

bool is_multicast(const in_addr& a) { return ipv4::is_multicast(ntohl(a.s_addr)); }

std::string address_text(const in_addr& a) { return ipv4::in_addr_text(a); }

// The name of the interface that holds `address`; empty when none does.
std::string interface_name_of(const in_addr& address) {
  std::string name;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return name;
  // Only IPv4 addresses are compared, and the first interface that holds the address wins.
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == address.s_addr) {
      name = i->ifa_name;
      break;
    }
  }
  ::freeifaddrs(list);
  return name;
}

std::int64_t ns_of(const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

}  // namespace

// This is the clock the kernel uses for SO_TIMESTAMPNS stamps, so stamped arrivals and fallback
// arrivals share one time base.
std::int64_t monitor_clock_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return ns_of(t);
}

int interface_mtu(const std::string& name) {
  // A name of IFNAMSIZ bytes or more leaves no room for the terminating zero in the zeroed
  // ifr_name, so it gives 0. A failing socket or ioctl also gives 0.
  if (name.empty() || name.size() >= IFNAMSIZ) return 0;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  ifreq request{};
  std::memcpy(request.ifr_name, name.data(), name.size());
  const int mtu = ::ioctl(fd, SIOCGIFMTU, &request) == 0 ? request.ifr_mtu : 0;
  ::close(fd);
  return mtu;
}

std::string MonitorInterface::text() const {
  std::string out;
  if (!name.empty()) out = name;
  if (!address.empty()) out += out.empty() ? address : " (" + address + ")";
  if (out.empty()) out = "the system's choice";
  else if (origin == "system") out += ", the system's choice";
  return out;
}

bool find_interface(const std::string& wanted, MonitorInterface& out, std::string& error) {
  in_addr as_address{};
  // `wanted` may be an IPv4 address or an interface name. Text that parses as an address is
  // matched against addresses only.
  const bool is_address = ipv4::to_in_addr(wanted, as_address);
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    error = std::string("cannot list the interfaces: ") + std::strerror(errno);
    return false;
  }
  bool found = false;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    // Only interfaces that are up and carry an IPv4 address can match, and the first match ends
    // the loop.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
    const in_addr a = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
    if (is_address ? a.s_addr == as_address.s_addr : wanted == i->ifa_name) {
      out.name = i->ifa_name;
      out.address = address_text(a);
      found = true;
    }
  }
  ::freeifaddrs(list);
  if (!found) error = "no interface that is up has the name or IPv4 address \"" + wanted + "\"";
  else out.mtu = interface_mtu(out.name);
  return found;
}

MonitorInterface system_interface_for(const std::string& group) {
  MonitorInterface out;
  out.origin = "system";
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return out;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  // Connecting a datagram socket sends nothing: it only asks the routes.
  if (ipv4::to_in_addr(group, to.sin_addr) &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    // After connect, getsockname gives the source address the routes picked for the group. An
    // address of 0 means none was picked.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.sin_addr.s_addr != 0) {
      out.name = interface_name_of(local.sin_addr);
      out.address = address_text(local.sin_addr);
    }
  }
  ::close(fd);
  if (!out.address.empty()) {
    out.mtu = interface_mtu(out.name);
    return out;
  }
  // No route to the group (a machine without a default route): the first interface that
  // is up and carries multicast, as the system would need one named.
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
      if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_MULTICAST)) continue;
      // The first such interface in the kernel's list wins.
      out.name = i->ifa_name;
      out.address = address_text(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr);
      out.mtu = interface_mtu(out.name);
      break;
    }
    ::freeifaddrs(list);
  }
  return out;
}

// The order is the given text, then the environment variable, then the SAP interface setting, then
// an empty interface left to the system. A bad environment value is reported in `problem` but the
// search goes on. Only a bad explicit interface returns false.
bool choose_monitor_interface(const std::string& given, MonitorInterface& out, std::string& problem) {
  std::string error;
  if (!given.empty()) {
    if (!find_interface(given, out, error)) {
      problem = "--interface: " + error;
      return false;
    }
    out.origin = "--interface";
    return true;
  }
  if (const char* env = std::getenv("ORVO_MONITOR_INTERFACE"); env && *env) {
    if (find_interface(env, out, error)) {
      out.origin = "ORVO_MONITOR_INTERFACE";
      return true;
    }
    problem = "ORVO_MONITOR_INTERFACE: " + error + "; the next choice is used";
  }
  std::string sap_problem;
  orvo_module::SapEndpoint sap = orvo_module::sap_endpoint_from_environment(sap_problem);
  if (!sap.interface_address.empty() && find_interface(sap.interface_address, out, error)) {
    out.origin = "ORVO_SAP_INTERFACE";
    return true;
  }
  // With an empty address, start() joins with a zero interface address, and the kernel picks the
  // interface.
  out = MonitorInterface{};
  out.origin = "system";
  return true;
}

std::string StreamMonitor::quiet_message(const StreamPath& path, const MonitorInterface& interface) {
  return "No packets on " + path.address + ":" + std::to_string(path.port) + " (interface " + interface.text() +
         "). Likely causes: the sender is disabled or sends to another group or port; this interface is not on "
         "the network of this path; a switch does not forward the group (IGMP snooping without a querier); a "
         "firewall drops the port. To choose the interface, set ORVO_MONITOR_INTERFACE to its name or address "
         "(orvo monitor: --interface).";
}

// Both paths get their own statistics with the same expectations. published_ is seeded with the
// paths and the channel count, so a snapshot() before the first publish already names them.
StreamMonitor::StreamMonitor(StreamSource source, MonitorInterface interface)
    : source_(std::move(source)),
      interface_(std::move(interface)),
      stats_{PathStatistics(source_.format.sample_rate, source_.format.payload_type,
                            packet_payload_bytes(source_.format)),
             PathStatistics(source_.format.sample_rate, source_.format.payload_type,
                            packet_payload_bytes(source_.format))},
      meters_(source_.format.codec, source_.format.channels, source_.format.sample_rate) {
  published_.single_path = source_.single_path();
  for (std::size_t i = 0; i < 2; ++i) published_.paths[i].path = source_.paths[i];
  // A negative channel count gives no channel entries.
  published_.channels.resize(static_cast<std::size_t>(std::max(source_.format.channels, 0)));
}

StreamMonitor::~StreamMonitor() { stop(); }

bool StreamMonitor::start(std::string& error) {
  // lifecycle_ serializes start() and stop(). A start() while the thread runs returns true without
  // doing anything.
  std::lock_guard lock(lifecycle_);
  if (thread_.joinable()) return true;
  in_addr on{};
  if (!interface_.address.empty() && !ipv4::to_in_addr(interface_.address, on)) {
    error = "bad interface address \"" + interface_.address + "\"";
    return false;
  }
  std::array<int, 2> fds{-1, -1};
  // Any failure closes the sockets opened so far and leaves sockets_ untouched, so a failed start
  // leaves no descriptor open.
  auto close_all = [&] {
    for (int& fd : fds) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  };
  // When both paths name the same group and port, only the first socket is opened, and sockets_[1]
  // stays -1.
  const std::size_t count = source_.single_path() ? 1 : 2;
  for (std::size_t i = 0; i < count; ++i) {
    const StreamPath& path = source_.paths[i];
    const std::string where = path.address + ":" + std::to_string(path.port);
    in_addr group{};
    if (!ipv4::to_in_addr(path.address, group)) {
      error = "\"" + path.address + "\" is not an IPv4 address";
      close_all();
      return false;
    }
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      error = std::string("no socket for ") + where + ": " + std::strerror(errno);
      close_all();
      return false;
    }
    fds[i] = fd;
    // SO_REUSEADDR lets other receivers on this host bind the same group and port. SO_TIMESTAMPNS
    // asks for a kernel arrival stamp on every datagram, which run() reads.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
    // Asks for a 4 MiB receive buffer, so datagrams can queue while reads are gathered. The kernel
    // may grant less.
    int buffer = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<std::uint16_t>(path.port));
    // Bound to the group itself, the socket takes that group's datagrams only (and a
    // unicast address takes what is sent to it).
    local.sin_addr = group;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      error = "cannot listen on " + where + ": " + std::strerror(errno);
      close_all();
      return false;
    }
    if (is_multicast(group)) {
      ip_mreq m{};
      m.imr_multiaddr = group;
      // `on` is zero when no interface address is set, which leaves the choice of interface to the
      // kernel.
      m.imr_interface = on;
      if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
        error = "cannot join " + where + " on interface " + interface_.text() + ": " + std::strerror(errno);
        close_all();
        return false;
      }
    }
  }
  // The eventfd lets stop() wake poll() at once.
  int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    error = std::string("no event descriptor: ") + std::strerror(errno);
    close_all();
    return false;
  }
  // The descriptors are stored only after every step has succeeded.
  sockets_ = fds;
  wake_ = wake;
  // The receive buffers, kBatch slots of kDatagramBytes each, are allocated once and reused by
  // later starts.
  if (buffers_.empty()) buffers_.resize(std::size_t{kBatch} * kDatagramBytes);
  // Counts start afresh, timed from this start.
  clear(monitor_clock_ns());
  running_ = true;
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  // Named here as well as in the thread, so that it bears its name from the moment
  // start() returns.
  ::pthread_setname_np(thread_.native_handle(), "orvo-monitor");
  return true;
}

void StreamMonitor::stop() {
  std::lock_guard lock(lifecycle_);
  if (!thread_.joinable()) return;
  // request_stop runs the stop callback in run(), which writes the eventfd. The join comes before
  // any descriptor is closed, so run() never polls a closed one.
  thread_.request_stop();
  thread_.join();
  in_addr on{};
  // The same interface address as at the join, so each drop matches its membership.
  if (!interface_.address.empty()) ipv4::to_in_addr(interface_.address, on);
  for (std::size_t i = 0; i < 2; ++i) {
    if (sockets_[i] < 0) continue;
    in_addr group{};
    if (ipv4::to_in_addr(source_.paths[i].address, group) && is_multicast(group)) {
      ip_mreq m{};
      m.imr_multiaddr = group;
      m.imr_interface = on;
      ::setsockopt(sockets_[i], IPPROTO_IP, IP_DROP_MEMBERSHIP, &m, sizeof m);
    }
    ::close(sockets_[i]);
    sockets_[i] = -1;
  }
  ::close(wake_);
  wake_ = -1;
  running_ = false;
}

void StreamMonitor::add_tap(std::shared_ptr<PacketTap> tap) {
  if (!tap) return;
  std::lock_guard lock(taps_mutex_);
  taps_.push_back(std::move(tap));
  // run() reads tapped_ without the lock and takes taps_mutex_ only when taps exist.
  tapped_ = true;
}

void StreamMonitor::remove_tap(const std::shared_ptr<PacketTap>& tap) {
  std::lock_guard lock(taps_mutex_);
  std::erase(taps_, tap);
  tapped_ = !taps_.empty();
}

MonitorSnapshot StreamMonitor::snapshot() const {
  std::lock_guard lock(published_mutex_);
  // Returns a copy, so the caller never reads under published_mutex_.
  return published_;
}

// Called by start() and, on a reset request, by run(). Setting decoded_any_ to false lets the next
// packet's audio be metered whatever its sequence number.
void StreamMonitor::clear(std::int64_t now_ns) {
  for (auto& s : stats_) s.reset();
  dual_.reset();
  meters_.reset();
  sources_ = {};
  source_addresses_ = {};
  started_ns_ = now_ns;
  decoded_any_ = false;
}

void StreamMonitor::publish(std::int64_t now_ns) {
  MonitorSnapshot s;
  s.single_path = source_.single_path();
  const std::size_t count = s.single_path ? 1 : 2;
  for (std::size_t i = 0; i < 2; ++i) {
    PathSnapshot& p = s.paths[i];
    p.path = source_.paths[i];
    // A single-path stream shows the figures of its one socket on both entries.
    const std::size_t from = i < count ? i : 0;
    p.figures = stats_[from].figures(now_ns);
    p.source = sources_[from];
    const std::int64_t last = p.figures.last_arrival_ns;
    // Set only once a packet has come. The max keeps it from going negative if the clock steps
    // back.
    if (last >= 0) p.since_last_s = static_cast<double>(std::max<std::int64_t>(now_ns - last, 0)) / 1e9;
    // "No packets" only when nothing at all arrives: datagrams that are not this
    // stream's packets get their own diagnosis.
    const std::int64_t any = p.figures.last_datagram_ns;
    // Before any datagram arrives, quiet time counts from the start or the last reset.
    const std::int64_t quiet_from = any >= 0 ? any : started_ns_;
    p.quiet = now_ns - quiet_from >= kQuietNs;
    if (p.quiet) p.quiet_message = quiet_message(p.path, interface_);
    p.diagnosis = arrival_diagnosis(source_.format, p.path, p.figures);
  }
  std::size_t largest = 0;
  // The largest datagram of either path decides the fragmentation note.
  for (std::size_t i = 0; i < count; ++i) largest = std::max(largest, s.paths[i].figures.largest_datagram);
  s.fragment_note = fragment_note(largest, interface_.mtu,
                                  interface_.name.empty() ? "the receiving interface" : interface_.name);
  // Needs two distinct paths, neither quiet, both with a non-negative time since their last
  // packet.
  s.both_arrive = !s.single_path && !s.paths[0].quiet && !s.paths[1].quiet && s.paths[0].since_last_s >= 0 &&
                  s.paths[1].since_last_s >= 0;
  if (!s.single_path) s.dual = dual_.figures(now_ns);
  s.channels = meters_.levels(now_ns);
  s.running_s = static_cast<double>(now_ns - started_ns_) / 1e9;
  // The generation rises with every publish, so readers can tell a new snapshot from one seen
  // before.
  s.generation = ++generation_;
  // Only the swap happens under the lock. The snapshot is built without it.
  std::lock_guard lock(published_mutex_);
  published_ = std::move(s);
}

namespace {
// 1 ms. Streams with shorter packet times are read at most this often.
constexpr std::int64_t kGatherNs = 1'000'000;
}  // namespace

void StreamMonitor::run(std::stop_token stop) {
  ::pthread_setname_np(::pthread_self(), "orvo-monitor");
  // A stop wakes the poll below at once.
  std::stop_callback wake_on_stop(stop, [this] {
    // An eventfd write takes 8 bytes, and any nonzero value makes it readable.
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_, &one, sizeof one);
  });
  constexpr std::size_t kBytes = kDatagramBytes;
  std::vector<std::uint8_t>& buffers = buffers_;
  std::array<iovec, kBatch> iov{};
  std::array<mmsghdr, kBatch> messages{};
  std::array<sockaddr_in, kBatch> from{};
  // Room for one timestamp control message, with spare bytes for others the kernel may add.
  std::array<std::array<char, CMSG_SPACE(sizeof(timespec)) + 64>, kBatch> control{};

  const std::size_t count = source_.single_path() ? 1 : 2;
  std::array<pollfd, 3> fds{};
  // fds[0] is the wake descriptor, and socket i is fds[1 + i].
  fds[0] = {wake_, POLLIN, 0};
  for (std::size_t i = 0; i < count; ++i) fds[1 + i] = {sockets_[i], POLLIN, 0};
  std::int64_t next_publish = monitor_clock_ns();
  std::int64_t last_read = 0;  // when the last reading that got packets began
  // E.g. a 125 µs stream gathers its packets, while a 1000 µs stream is read on every wake.
  const bool gather = source_.format.packet_time_us < kGatherNs / 1000;
  while (true) {
    int n = ::poll(fds.data(), static_cast<nfds_t>(1 + count), kPublishMs);
    // EINTR loops again, and any other poll error ends the thread. On a timeout n is 0, nothing is
    // read, but publishing still runs.
    if (n < 0 && errno != EINTR) break;
    // Any event on the eventfd means stop.
    if (fds[0].revents) break;
    // exchange clears the request as it reads it. Setting next_publish to 0 publishes the cleared
    // figures in this same pass.
    if (reset_requested_.exchange(false)) {
      clear(monitor_clock_ns());
      next_publish = 0;
    }
    // Packets of a stream with packet times under a millisecond are read in batches,
    // at most once a millisecond: the kernel stamps each one's arrival, so letting them
    // gather costs no precision, and saves the system calls of a wake-up for each
    // packet of a stream at 125 µs.
    std::int64_t read_started = monitor_clock_ns();
    // E.g. if the last reading began 300 µs ago, this sleeps the remaining 700 µs and moves
    // read_started to the end of the sleep.
    if (gather && n > 0 && read_started - last_read < kGatherNs) {
      const std::int64_t rest = kGatherNs - (read_started - last_read);
      timespec pause{0, static_cast<long>(rest)};
      ::nanosleep(&pause, nullptr);
      read_started += rest;
    }
    bool received = false, batch_full = false;
    for (std::size_t path = 0; n > 0 && path < count; ++path) {
      if (!(fds[1 + path].revents & POLLIN)) continue;
      for (unsigned i = 0; i < kBatch; ++i) {
        // Every header is rebuilt before each call, because recvmmsg rewrites msg_namelen,
        // msg_controllen and msg_flags.
        iov[i] = {buffers.data() + i * kBytes, kBytes};
        messages[i].msg_hdr = msghdr{};
        messages[i].msg_hdr.msg_name = &from[i];
        messages[i].msg_hdr.msg_namelen = sizeof from[i];
        messages[i].msg_hdr.msg_iov = &iov[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_control = control[i].data();
        messages[i].msg_hdr.msg_controllen = control[i].size();
      }
      // Returns what is queued, up to kBatch, without blocking. A return of -1 leaves got below 1,
      // so the loop below does not run.
      int got = ::recvmmsg(sockets_[path], messages.data(), kBatch, MSG_DONTWAIT, nullptr);
      received = received || got > 0;
      batch_full = batch_full || got == static_cast<int>(kBatch);
      // The clock is read once per batch and used only for datagrams without a kernel stamp.
      const std::int64_t fallback = got > 0 ? monitor_clock_ns() : 0;
      for (int i = 0; i < got; ++i) {
        msghdr& h = messages[static_cast<std::size_t>(i)].msg_hdr;
        std::int64_t arrival = fallback;
        for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
          if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec t{};
            std::memcpy(&t, CMSG_DATA(c), sizeof t);
            arrival = ns_of(t);
          }
        }
        // msg_len may be larger than the buffer for a truncated datagram, so it is capped at the
        // buffer size.
        const std::size_t size = std::min<std::size_t>(messages[static_cast<std::size_t>(i)].msg_len, kBytes);
        std::span<const std::uint8_t> datagram(buffers.data() + static_cast<std::size_t>(i) * kBytes, size);
        // Every datagram is counted before parsing, which is how a quiet path is told from a path
        // with foreign traffic.
        stats_[path].take_datagram(size, arrival);
        // A datagram cut short by the buffer is not read as whole.
        auto packet = (h.msg_flags & MSG_TRUNC) ? std::nullopt : parse_rtp_packet(datagram);
        if (!packet) {
          stats_[path].take_malformed();
          continue;
        }
        // The source seen last, as text only when it changes.
        if (h.msg_namelen >= sizeof(sockaddr_in)) {
          const in_addr& seen = from[static_cast<std::size_t>(i)].sin_addr;
          if (sources_[path].empty() || seen.s_addr != source_addresses_[path]) {
            sources_[path] = address_text(seen);
            source_addresses_[path] = seen.s_addr;
          }
        }
        stats_[path].take(*packet, arrival);
        // With a relaxed load, a tap added at this moment may first see a later packet. The list
        // itself is walked under the mutex.
        if (tapped_.load(std::memory_order_relaxed)) {
          std::lock_guard lock(taps_mutex_);
          for (const auto& tap : taps_) tap->take(static_cast<int>(path), *packet, datagram, arrival);
        }
        // Only a dual-path stream pairs sequence numbers.
        if (count == 2) dual_.take(static_cast<int>(path), packet->sequence, arrival);
        // The audio of each sequence number once, from whichever path brings it first.
        const auto ahead = static_cast<std::int16_t>(static_cast<std::uint16_t>(packet->sequence - last_decoded_));
        if (!decoded_any_ || ahead > 0 || arrival - last_decoded_ns_ > 200'000'000) {
          meters_.take(datagram.subspan(packet->payload_offset, packet->payload_size), arrival);
          decoded_any_ = true;
          last_decoded_ = packet->sequence;
          last_decoded_ns_ = arrival;
        }
      }
    }
    const std::int64_t now = monitor_clock_ns();
    if (now >= next_publish) {
      publish(now);
      // next_publish is set from now rather than advanced by a fixed step, so a slow pass does not
      // trigger a burst of publishes.
      next_publish = now + kPublishMs * 1'000'000LL;
    }
    // Only a reading that got packets starts a new gathering interval.
    if (received) last_read = read_started;
    if (batch_full) last_read = 0;  // more waits: read on at once
  }
}

}  // namespace media
