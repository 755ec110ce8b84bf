/*
 * Announces each added device's senders over SAP. add_device opens one UDP socket per device,
 * bound to its address, and start launches a thread whose run loop calls cycle once per poll
 * period. cycle compares each device's current sender SDPs with the sessions it has announced: it
 * deletes gone ones, announces new ones under a hash unique within the device, and repeats all of
 * them once the interval has passed. The thread reads devices_ without the lock, so devices are
 * added before start; stop joins the thread, then sends the last deletions itself.
 */
#include "sap_announcer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <iostream>
#include <set>

namespace morvek_sim {
namespace {

bool is_multicast(const in_addr& a) { return (ntohl(a.s_addr) >> 28) == 0xE; }

// The message identifier hash of a session: from its stream and its SDP, so that a
// changed SDP is a new announcement. Zero is left out (it means "no hash").
std::uint16_t session_hash(const std::string& uuid, const std::string& sdp) {
  // 32-bit FNV-1a over the UUID, a newline and the SDP, then folded to 16 bits by XOR of its
  // halves.
  std::uint32_t h = 2166136261u;
  for (char c : uuid + '\n' + sdp) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  auto folded = static_cast<std::uint16_t>((h >> 16) ^ (h & 0xFFFF));
  return folded == 0 ? 1 : folded;
}

// The SDP's "o=" line with its line end: the payload of a deletion.
std::string origin_line(const std::string& sdp) {
  // The rfind from 0 is a starts-with test; otherwise the line is found after a newline, and the
  // step past that newline follows.
  std::size_t at = sdp.rfind("o=", 0) == 0 ? 0 : sdp.find("\no=");
  if (at == std::string::npos) return {};
  if (at != 0) ++at;
  std::size_t end = sdp.find('\n', at);
  // A line that ends the text gets "\r\n"; any other keeps the SDP's own ending.
  return end == std::string::npos ? sdp.substr(at) + "\r\n" : sdp.substr(at, end + 1 - at);
}

// `sdp` with the version in its "o=" line (the third field, digits) raised by `by`;
// unchanged when that line has no such version.
std::string with_raised_version(const std::string& sdp, unsigned by) {
  std::size_t line = sdp.rfind("o=", 0) == 0 ? 0 : sdp.find("\no=");
  if (by == 0 || line == std::string::npos) return sdp;
  if (line != 0) ++line;
  std::size_t at = line;
  // Skips the first two space-separated fields to reach the third.
  for (int field = 0; field < 2; ++field) {
    at = sdp.find(' ', at);
    if (at == std::string::npos) return sdp;
    ++at;
  }
  std::size_t end = sdp.find(' ', at);
  // The third field must be non-empty and end in a space on the same line, or the SDP is left as
  // is.
  if (end == std::string::npos || end == at || sdp.find_first_of("\r\n", line) < end) return sdp;
  std::string digits = sdp.substr(at, end - at);
  if (digits.find_first_not_of("0123456789") != std::string::npos) return sdp;
  // Decimal addition, for versions of any length.
  unsigned long long carry = by;
  // Example: "42" raised by 3 gives "45"; "99" raised by 2 carries through both digits to "101".
  for (std::size_t i = digits.size(); i-- > 0 && carry;) {
    carry += static_cast<unsigned long long>(digits[i] - '0');
    digits[i] = static_cast<char>('0' + carry % 10);
    carry /= 10;
  }
  if (carry) digits.insert(0, std::to_string(carry));
  return sdp.substr(0, at) + digits + sdp.substr(end);
}

}  // namespace

bool parse_sap_destination(const std::string& text, SapDestination& destination, std::string& error) {
  SapDestination d;
  std::string address = text;
  // The last colon splits off the port, which must be all digits in 1..65535; without a colon the
  // default port stays. On error `destination` is untouched.
  if (std::size_t colon = text.rfind(':'); colon != std::string::npos) {
    std::string port = text.substr(colon + 1);
    int value = 0;
    auto r = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || r.ec != std::errc() || r.ptr != port.data() + port.size() || value < 1 || value > 65535) {
      error = "--sap-destination \"" + text + "\": bad port \"" + port + "\"";
      return false;
    }
    d.port = value;
    address = text.substr(0, colon);
  }
  in_addr a{};
  if (inet_pton(AF_INET, address.c_str(), &a) != 1) {
    error = "--sap-destination \"" + text + "\": \"" + address + "\" is not an IPv4 address";
    return false;
  }
  d.address = address;
  destination = d;
  return true;
}

std::string sap_datagram(bool deletion, std::uint16_t hash, const std::string& origin, const std::string& payload) {
  std::string out;
  // 0x20 puts version 1 in the top three bits, with the address-type bit clear for IPv4; 0x04
  // marks a deletion.
  out += static_cast<char>(0x20 | (deletion ? 0x04 : 0x00));  // version 1, IPv4
  out += '\0';                                                 // no authentication data
  out += static_cast<char>(hash >> 8);
  out += static_cast<char>(hash & 0xFF);
  in_addr a{};
  // s_addr is already in network order; an origin that does not parse leaves four zero bytes.
  inet_pton(AF_INET, origin.c_str(), &a);
  out.append(reinterpret_cast<const char*>(&a.s_addr), 4);
  out += "application/sdp";
  out += '\0';
  out += payload;
  return out;
}

SapAnnouncer::SapAnnouncer(Options options) : options_(std::move(options)) {}

// Stopping first matters: the deletions go out through the sockets closed below.
SapAnnouncer::~SapAnnouncer() {
  stop();
  for (Device& d : devices_) {
    if (d.socket >= 0) ::close(d.socket);
  }
}

bool SapAnnouncer::add_device(const std::string& address, std::shared_ptr<SimDevice> device, std::string& error) {
  in_addr local{};
  in_addr destination{};
  if (inet_pton(AF_INET, address.c_str(), &local) != 1 ||
      inet_pton(AF_INET, options_.destination.address.c_str(), &destination) != 1) {
    error = "SAP: bad address";
    return false;
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("SAP: no socket: ") + std::strerror(errno);
    return false;
  }
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr = local;
  // Port 0 lets the system pick a source port; only the source address is fixed.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
    error = "SAP: cannot send from " + address + ": " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  if (is_multicast(destination)) {
    // Out of the device's own interface, and no further than the link.
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof local);
    unsigned char ttl = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  }
  Device d;
  d.address = address;
  d.model = std::move(device);
  d.socket = fd;
  devices_.push_back(std::move(d));
  return true;
}

void SapAnnouncer::start() {
  std::lock_guard lock(mutex_);
  // No-op while running or after stop, so an announcer cannot be restarted.
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread([this] { run(); });
}

void SapAnnouncer::stop() {
  {
    std::lock_guard lock(mutex_);
    // A second stop returns at once, so the destructor after an explicit stop sends no deletions
    // twice.
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  // The thread has ended: the sessions are this thread's now.
  for (Device& d : devices_) {
    for (const auto& [uuid, session] : d.announced) send(d, true, session);
    d.announced.clear();
  }
}

void SapAnnouncer::run() {
  // New sessions go out in the first cycle; only the full repeat waits an interval.
  auto next_all = std::chrono::steady_clock::now() + options_.interval;
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // The lock is released during cycle, and the wait's predicate lets stop end the sleep at once.
    lock.unlock();
    const auto now = std::chrono::steady_clock::now();
    const bool all = now >= next_all;
    if (all) next_all = now + options_.interval;
    cycle(all);
    lock.lock();
    wake_.wait_for(lock, options_.poll, [this] { return stopping_; });
  }
}

void SapAnnouncer::cycle(bool all) {
  for (Device& d : devices_) {
    std::map<std::string, std::string> now;
    // emplace keeps the first SDP of a UUID that appears twice.
    for (auto& [uuid, sdp] : d.model->sender_sdps()) now.emplace(uuid, std::move(sdp));
    // Gone or changed: deleted (a changed one only without `replace`).
    for (auto i = d.announced.begin(); i != d.announced.end();) {
      auto found = now.find(i->first);
      if (found == now.end() || (found->second != i->second.sdp && !options_.replace)) {
        send(d, true, i->second);
        i = d.announced.erase(i);
      } else {
        ++i;
      }
    }
    std::set<std::uint16_t> taken;
    // Under `replace` a changed session is still in `announced` here, so its old hash is taken and
    // the new version gets another.
    for (const auto& entry : d.announced) taken.insert(entry.second.hash);
    for (auto& [uuid, sdp] : now) {
      auto known = d.announced.find(uuid);
      if (known != d.announced.end() && known->second.sdp == sdp) {
        if (all) send(d, false, known->second);
        continue;
      }
      // New, or changed under `replace`: the next version, with a hash that no session of
      // this device holds (the old version's included).
      const unsigned raised = known != d.announced.end() ? known->second.raised + 1 : 0;
      Session s{0, sdp, with_raised_version(sdp, raised), raised};
      s.hash = session_hash(uuid, s.text);
      while (taken.count(s.hash) || s.hash == 0) ++s.hash;
      taken.insert(s.hash);
      send(d, false, s);
      d.announced.insert_or_assign(uuid, std::move(s));
    }
  }
}

void SapAnnouncer::send(Device& d, bool deletion, const Session& session) {
  const std::string datagram =
      sap_datagram(deletion, session.hash, d.address, deletion ? origin_line(session.text) : session.text);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(options_.destination.port));
  inet_pton(AF_INET, options_.destination.address.c_str(), &to.sin_addr);
  if (::sendto(d.socket, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
    // Only the first of a run of failures is printed; a success re-arms the report.
    if (!d.reported_failure) {
      d.reported_failure = true;
      std::cerr << "morvek-sim: SAP from " << d.address << " to " << options_.destination.address << ":"
                << options_.destination.port << ": " << std::strerror(errno) << std::endl;
    }
  } else {
    d.reported_failure = false;
  }
}

}  // namespace morvek_sim
