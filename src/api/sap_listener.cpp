/*
 * Receives SAP announcements and keeps the set of live streams they describe. start binds and
 * joins the socket, then launches a thread whose receive_loop hands each datagram to take. take
 * parses it with parse_sap_packet and read_sdp, then adds, replaces or deletes entries in
 * sessions_ under mutex_. sessions() and generation() first expire entries silent for kTimeout;
 * generation_ grows whenever the listed set or an SDP changes. start and stop are serialized by
 * lifecycle_.
 */
#include "api/sap_listener.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "api/ipv4_socket.h"

namespace orvo_module {
namespace {

// Header, first byte: version (3 bits), address type, reserved, message type,
// encryption, compression.
constexpr std::uint8_t kAddressTypeIpv6 = 0x10;
// Flag bits of that first byte; bits 7 to 5 hold the version, which parse_sap_packet requires to
// be 1.
constexpr std::uint8_t kDeletion = 0x04;
constexpr std::uint8_t kEncrypted = 0x02;
constexpr std::uint8_t kCompressed = 0x01;

SapParse refused(std::string why) { return SapParse{std::nullopt, std::move(why)}; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The SDP's "o=" line (without its line end), or empty.
std::string origin_line(std::string_view sdp) {
  std::size_t at = sdp.starts_with("o=") ? 0 : sdp.find("\no=");
  if (at == std::string_view::npos) return {};
  if (at != 0) ++at;
  std::size_t end = sdp.find_first_of("\r\n", at);
  return std::string(sdp.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
}

bool is_ipv4_multicast(const in_addr& a) { return (ntohl(a.s_addr) >> 28) == 0xE; }

// Reads an "o=" line: the session's identity (user name, session id, network type,
// address type and address, separated by blanks) and its version, digits only with
// leading zeros dropped. False when the line does not have that shape.
bool read_origin(std::string_view line, std::string& identity, std::string& version) {
  if (!line.starts_with("o=")) return false;
  line.remove_prefix(2);
  std::vector<std::string_view> fields;
  while (!line.empty()) {
    std::size_t blank = line.find(' ');
    // A blank at position 0 adds no field, so runs of blanks count as one separator.
    if (blank != 0) fields.push_back(line.substr(0, blank));
    if (blank == std::string_view::npos) break;
    line.remove_prefix(blank + 1);
  }
  if (fields.size() != 6) return false;
  std::string_view v = fields[2];
  if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  while (v.size() > 1 && v.front() == '0') v.remove_prefix(1);
  // Leading zeros are stripped, so "0045" becomes "45" while "0" stays "0", which lets
  // compare_versions order by length first.
  version = std::string(v);
  identity.clear();
  for (std::size_t i : {0, 1, 3, 4, 5}) {
    identity += fields[i];
    identity += ' ';
  }
  return true;
}

// Compares two versions as read_origin gives them (any length): less, equal or greater
// than zero.
int compare_versions(const std::string& a, const std::string& b) {
  // With leading zeros gone, a longer digit string is the larger number, so "9" sorts before "10"
  // with no numeric conversion or overflow.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b);
}

}  // namespace

SapParse parse_sap_packet(std::span<const std::uint8_t> d) {
  // The fixed header is four bytes: flags, authentication length in 32-bit words, and a two-byte
  // message id hash.
  if (d.size() < 4) return refused("truncated header");
  const std::uint8_t flags = d[0];
  if ((flags >> 5) != 1) return refused("version " + std::to_string(flags >> 5) + ", not 1");
  if (flags & kEncrypted) return refused("encrypted");
  if (flags & kCompressed) return refused("compressed");
  // A length byte of 2, for example, means 8 bytes of authentication data to skip after the source
  // address.
  const std::size_t auth_bytes = std::size_t{d[1]} * 4;
  SapPacket p;
  p.deletion = (flags & kDeletion) != 0;
  p.msg_id_hash = static_cast<std::uint16_t>((d[2] << 8) | d[3]);
  const bool ipv6 = (flags & kAddressTypeIpv6) != 0;
  const std::size_t address_bytes = ipv6 ? 16 : 4;
  if (d.size() < 4 + address_bytes) return refused("truncated originating source");
  char text[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(ipv6 ? AF_INET6 : AF_INET, d.data() + 4, text, sizeof text)) return refused("bad source");
  p.origin = text;
  std::size_t at = 4 + address_bytes;
  // Written as a subtraction so a large length cannot overflow the sum.
  if (d.size() - at < auth_bytes) return refused("authentication data longer than the packet");
  at += auth_bytes;

  std::string_view rest(reinterpret_cast<const char*>(d.data() + at), d.size() - at);
  // An optional payload type, ended by a NUL byte; a payload that starts as SDP does
  // ("v=0"; for a deletion also its "o=" line) has none.
  if (!rest.starts_with("v=0") && !(p.deletion && rest.starts_with("o="))) {
    std::size_t nul = rest.find('\0');
    if (nul == std::string_view::npos) return refused("payload type not ended");
    if (!iequals(rest.substr(0, nul), "application/sdp")) return refused("payload type is not application/sdp");
    rest.remove_prefix(nul + 1);
  }
  // The payload must be non-empty, free of NUL bytes and valid UTF-8 before it is stored as a
  // string.
  if (rest.empty()) return refused("empty payload");
  if (rest.find('\0') != std::string_view::npos) return refused("payload holds a NUL byte");
  if (!is_valid_utf8(rest)) return refused("payload is not UTF-8 text");
  p.payload = std::string(rest);
  return SapParse{std::move(p), {}};
}

std::optional<SapEndpoint> parse_sap_endpoint(const std::string& text) {
  SapEndpoint e;
  std::string address = text;
  if (std::size_t colon = text.rfind(':'); colon != std::string::npos) {
    std::string port = text.substr(colon + 1);
    int value = 0;
    auto r = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || r.ec != std::errc() || r.ptr != port.data() + port.size() || value < 1 || value > 65535) {
      return std::nullopt;
    }
    e.port = value;
    address = text.substr(0, colon);
  }
  in_addr a{};
  // The address must be dotted-decimal IPv4 but need not be multicast.
  if (!ipv4::to_in_addr(address, a)) return std::nullopt;
  e.address = address;
  return e;
}

SapEndpoint sap_endpoint_from_environment(std::string& problem) {
  SapEndpoint e;
  // An empty variable counts as unset. A bad value keeps the defaults and records why in problem;
  // when both variables are bad, problem holds only the interface message.
  if (const char* text = std::getenv("ORVO_SAP_ADDRESS"); text && *text) {
    if (auto parsed = parse_sap_endpoint(text)) {
      e = *parsed;
    } else {
      problem = "ORVO_SAP_ADDRESS \"" + std::string(text) + "\" is not ADDRESS[:PORT]; using " + e.address + ":" +
                std::to_string(e.port);
    }
  }
  if (const char* text = std::getenv("ORVO_SAP_INTERFACE"); text && *text) {
    in_addr a{};
    if (ipv4::to_in_addr(text, a)) {
      e.interface_address = text;
    } else {
      problem = "ORVO_SAP_INTERFACE \"" + std::string(text) + "\" is not an IPv4 address; joining on every interface";
    }
  }
  return e;
}

SapListener::SapListener(SapEndpoint endpoint, Clock clock) : endpoint_(std::move(endpoint)), clock_(std::move(clock)) {}

SapListener::~SapListener() { stop(); }

bool SapListener::start(std::string& error) {
  std::lock_guard lock(lifecycle_);
  if (running_) return true;
  if (thread_.joinable()) {
    // The receiving thread ended on a socket failure: start afresh.
    thread_.join();
    ::close(socket_);
    ::close(wake_);
    socket_ = wake_ = -1;
  }
  const std::string where = endpoint_.address + ":" + std::to_string(endpoint_.port);
  in_addr group{};
  if (!ipv4::to_in_addr(endpoint_.address, group)) {
    error = "\"" + endpoint_.address + "\" is not an IPv4 address";
    return false;
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("no socket: ") + std::strerror(errno);
    return false;
  }
  auto fail = [&](const std::string& what) {
    error = what + " " + where + ": " + std::strerror(errno);
    ::close(fd);
    return false;
  };
  // Other listeners on this machine may share the port.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<std::uint16_t>(endpoint_.port));
  // Bound to the group itself, the socket takes only that group's datagrams.
  local.sin_addr = group;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return fail("cannot listen on");

  // Only a multicast group is joined; any other address is just bound.
  if (is_ipv4_multicast(group)) {
    std::vector<in_addr> interfaces;
    if (!endpoint_.interface_address.empty()) {
      in_addr a{};
      if (!ipv4::to_in_addr(endpoint_.interface_address, a)) {
        errno = EINVAL;
        return fail("bad interface address for");
      }
      interfaces.push_back(a);
    } else {
      // With no configured interface, the group is joined on each interface that is up,
      // multicast-capable and has an IPv4 address; if getifaddrs fails, the list stays empty and
      // the join fails with ENODEV.
      ifaddrs* list = nullptr;
      if (::getifaddrs(&list) == 0) {
        for (ifaddrs* i = list; i; i = i->ifa_next) {
          if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
          if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_MULTICAST)) continue;
          interfaces.push_back(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr);
        }
        ::freeifaddrs(list);
      }
    }
    int joined = 0;
    int last_errno = ENODEV;
    for (const in_addr& at : interfaces) {
      ip_mreq m{};
      m.imr_multiaddr = group;
      m.imr_interface = at;
      if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0) {
        ++joined;
      } else {
        last_errno = errno;
      }
    }
    // One accepting interface is enough; otherwise the last interface's error is reported.
    if (joined == 0) {
      errno = last_errno;
      return fail("cannot join the group on any interface for");
    }
  }
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);

  int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) return fail("no event descriptor for");
  // Stored before the thread starts, since receive_loop reads socket_ and wake_.
  socket_ = fd;
  wake_ = wake;
  bound_port_ = ntohs(bound.sin_port);
  running_ = true;
  thread_ = std::jthread([this](std::stop_token stop) { receive_loop(stop); });
  return true;
}

void SapListener::stop() {
  std::lock_guard lock(lifecycle_);
  if (!thread_.joinable()) return;
  // The stop request fires receive_loop's stop callback, which writes the event descriptor and
  // wakes its poll; the descriptors close only after join, so the thread never polls a closed one.
  thread_.request_stop();
  thread_.join();
  ::close(socket_);
  ::close(wake_);
  socket_ = wake_ = -1;
  running_ = false;
}

void SapListener::receive_loop(std::stop_token stop) {
  // A stop request wakes the poll below through the event descriptor.
  std::stop_callback wake(stop, [fd = wake_] {
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(fd, &one, sizeof one);
  });
  // Large enough for any UDP datagram.
  std::vector<std::uint8_t> buffer(65536);
  pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_, POLLIN, 0}};
  while (!stop.stop_requested()) {
    // Waits with no timeout; only a datagram, a socket error or the event descriptor ends the
    // wait.
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      running_ = false;
      return;
    }
    // Any activity on the event descriptor means a stop was requested.
    if (fds[1].revents) return;
    if (fds[0].revents & POLLIN) {
      // MSG_DONTWAIT keeps a datagram that vanished between poll and recv from blocking the
      // thread; a failed recv is skipped.
      ssize_t got = ::recv(socket_, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (got >= 0) {
        ++received_;
        take(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(got)));
      }
    } else if (fds[0].revents) {
      running_ = false;  // the socket failed; a later start() opens a new one
      return;
    }
  }
}

void SapListener::take(std::span<const std::uint8_t> datagram) {
  SapParse parsed = parse_sap_packet(datagram);
  if (!parsed.packet) {
    ++ignored_;
    return;
  }
  SapPacket& p = *parsed.packet;
  // A zero hash does not tell sessions apart: the SDP's origin line does.
  Key key{p.origin, p.msg_id_hash, p.msg_id_hash == 0 ? origin_line(p.payload) : std::string()};
  const auto now = clock_();
  // A deletion needs no SDP parse: it removes the session under the same key, and a deletion for
  // an unknown key counts as ignored.
  if (p.deletion) {
    std::lock_guard lock(mutex_);
    if (sessions_.erase(key)) {
      ++generation_;
    } else {
      ++ignored_;
    }
    return;
  }
  AnnouncedStream s;
  try {
    s.description = read_sdp(p.payload);
  } catch (const SdpUnreadable&) {
    ++ignored_;  // not a stream a receiver can take (video, or an SDP lacking its group)
    return;
  }
  s.origin = p.origin;
  s.msg_id_hash = p.msg_id_hash;
  s.last_heard = now;
  Entry e;
  // An origin line of the wrong shape leaves versioned false, which keeps this entry out of
  // version replacement now and later.
  e.versioned = read_origin(origin_line(p.payload), e.identity, e.version);
  s.sdp = std::move(p.payload);
  e.stream = std::move(s);
  std::lock_guard lock(mutex_);
  auto found = sessions_.find(key);
  if (found == sessions_.end() && e.versioned) {
    // Another announcement of a session listed under another hash: a newer version of
    // the session (its SDP changed) replaces the listed one at once, whether or not a
    // deletion came first; an older version is a stale packet and changes nothing.
    bool replaced = false;
    for (auto i = sessions_.begin(); i != sessions_.end();) {
      const Entry& listed = i->second;
      if (!listed.versioned || listed.stream.origin != e.stream.origin || listed.identity != e.identity) {
        ++i;
        continue;
      }
      // A same-version entry under another hash is left alone, so both stay listed.
      const int order = compare_versions(e.version, listed.version);
      if (order < 0) {
        ++ignored_;
        return;
      }
      if (order > 0) {
        i = sessions_.erase(i);
        replaced = true;
      } else {
        ++i;
      }
    }
    if (replaced) ++generation_;
  }
  if (found == sessions_.end()) {
    // When kMaxSessions entries are listed, new sessions are dropped, while listed ones still
    // refresh.
    if (sessions_.size() >= kMaxSessions) {
      ++ignored_;
      return;
    }
    sessions_.emplace(std::move(key), std::move(e));
    ++generation_;
  } else {
    // A repeat always refreshes last_heard but bumps generation_ only when the SDP text changed.
    if (found->second.stream.sdp != e.stream.sdp) ++generation_;
    found->second = std::move(e);
  }
}

void SapListener::expire_locked(std::chrono::steady_clock::time_point now) {
  for (auto i = sessions_.begin(); i != sessions_.end();) {
    // Each removal bumps generation_.
    if (now - i->second.stream.last_heard >= kTimeout) {
      i = sessions_.erase(i);
      ++generation_;
    } else {
      ++i;
    }
  }
}

std::vector<AnnouncedStream> SapListener::sessions() {
  // The clock is read before locking; expiry runs only here and in generation(), never on the
  // receiving thread.
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  expire_locked(now);
  std::vector<AnnouncedStream> out;
  out.reserve(sessions_.size());
  for (const auto& entry : sessions_) out.push_back(entry.second.stream);
  return out;
}

std::uint64_t SapListener::generation() {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  expire_locked(now);
  // Equal successive values mean the listed streams and their SDPs are unchanged; a refreshed
  // last_heard alone does not count as a change.
  return generation_;
}

}  // namespace orvo_module
