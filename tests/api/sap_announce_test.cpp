// Announced streams end to end: morvek-sim announces its senders by SAP to a loopback
// address, the listener lists them, follows their removal and the simulator's end, and
// ignores malformed datagrams. One test goes through a real multicast group join in a
// private network namespace, where the machine allows one.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <fstream>
#include <memory>

#include "api/orvo_module.h"
#include "api/sap_listener.h"
#include "api/stream_changes.h"
#include "sim_process.h"

namespace {

using namespace std::chrono_literals;
using orvo_module::SapListener;
using orvo_test::SimProcess;

// Polls `done` every 10 ms for up to `limit`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string sdp_of(const SimProcess& sim, std::size_t device, const std::string& uuid) {
  orvo_module::HttpSession session;
  return orvo_module::get_sdp(sim.address(device), session, uuid, sim.port(device));
}

// (origin, session name) of every listed session.
std::vector<std::pair<std::string, std::string>> listed(SapListener& listener) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& s : listener.sessions()) out.emplace_back(s.origin, s.description.session_name);
  return out;
}

void send_datagram(const std::string& address, int port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  ASSERT_GT(::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  ::close(fd);
}

TEST(SapAnnounce, SimulatorAnnouncesAndListenerFollowsSendersAndItsEnd) {
  const std::string at = orvo_test::random_loopback_address();
  SapListener listener(orvo_module::SapEndpoint{at, 0, ""});
  std::string error;
  ASSERT_TRUE(listener.start(error)) << error;
  const std::string destination = at + ":" + std::to_string(listener.bound_port());

  SimProcess::Options options;
  options.port = 0;
  options.extra_args = {"--sap-destination", destination};
  auto sim = std::make_unique<SimProcess>(
      std::vector<orvo_test::SimDeviceSpec>{{"KM7110", {}, ""}, {"KM7110", {}, ""}}, options);
  const std::string a = sim->address(0), b = sim->address(1);

  const std::string kept = sim->make_sender(0, "Kept", 5004, "239.40.0");
  const std::string gone = sim->make_sender(1, "Gone", 5004, "239.40.0");
  ASSERT_TRUE(eventually([&] { return listener.sessions().size() == 2; })) << listener.sessions().size();
  auto both = std::vector<std::pair<std::string, std::string>>{{a, "Kept"}, {b, "Gone"}};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(listed(listener), both);
  // The announced SDP is the one the device serves, and reads as the sender.
  for (const auto& s : listener.sessions()) {
    const bool first = s.origin == a;
    EXPECT_EQ(s.sdp, sdp_of(*sim, first ? 0 : 1, first ? kept : gone));
    EXPECT_EQ(s.description.sender.transportip1, "239.40.0.1");
    EXPECT_EQ(s.description.sender.udp1, 5004);
    EXPECT_EQ(s.description.sender.numchannels, 2);
  }

  // Malformed, compressed and encrypted datagrams change nothing and do not stop the
  // listener: a valid one after them is still taken.
  const std::string sdp = sdp_of(*sim, 0, kept);
  auto datagram = [&](char flags, char hash, const std::string& payload) {
    return std::string{flags, 0, 0x7F, hash, 10, 9, 9, 9} + "application/sdp" + std::string(1, '\0') + payload;
  };
  const auto ignored = listener.ignored();
  const auto generation = listener.generation();
  send_datagram(at, listener.bound_port(), datagram(0x21, 1, sdp));             // compressed
  send_datagram(at, listener.bound_port(), datagram(0x22, 2, sdp));             // encrypted
  send_datagram(at, listener.bound_port(), datagram(0x60, 3, sdp));             // version 3
  send_datagram(at, listener.bound_port(), std::string("\x20\x05\x00\x01\x0a", 5));  // auth past the end
  send_datagram(at, listener.bound_port(), "garbage");
  send_datagram(at, listener.bound_port(), datagram(0x20, 4, sdp));             // valid, from 10.9.9.9
  ASSERT_TRUE(eventually([&] { return listener.sessions().size() == 3; }))
      << listener.received() << " received, " << listener.ignored() - ignored << " ignored";
  EXPECT_EQ(listener.ignored(), ignored + 5);
  EXPECT_NE(listener.generation(), generation);
  send_datagram(at, listener.bound_port(), std::string{0x24, 0, 0x7F, 4, 10, 9, 9, 9} + "o=x");
  ASSERT_TRUE(eventually([&] { return listener.sessions().size() == 2; }));

  // Removing a sender deletes its announcement at once.
  {
    orvo_module::HttpSession session;
    orvo_module::orvo_remove(b, session, gone, "senders", sim->port(1));
  }
  ASSERT_TRUE(eventually([&] { return listener.sessions().size() == 1; }));
  EXPECT_EQ(listed(listener), (std::vector<std::pair<std::string, std::string>>{{a, "Kept"}}));

  // The simulator's end deletes the rest.
  sim.reset();
  ASSERT_TRUE(eventually([&] { return listener.sessions().empty(); }));
  listener.stop();
}

// With --sap-replace the simulator announces a changed SDP under a raised "o=" version and
// a new hash, and sends no deletion first; the listener then lists the new version alone.
TEST(SapAnnounce, AChangedSdpAnnouncedWithoutADeletionReplacesTheOldOne) {
  // A plain socket takes what the simulator sends, so that the test sees every packet;
  // the listener is handed the same datagrams.
  const std::string at = orvo_test::random_loopback_address();
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, at.c_str(), &local.sin_addr);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << std::strerror(errno);
  socklen_t length = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  SapListener listener(orvo_module::SapEndpoint{});
  auto next = [&]() -> std::optional<orvo_module::SapPacket> {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) return std::nullopt;
    std::vector<std::uint8_t> buffer(65536);
    ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (got < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(got));
    listener.take(buffer);
    return orvo_module::parse_sap_packet(buffer).packet;
  };

  SimProcess::Options options;
  options.port = 0;
  options.extra_args = {"--sap-destination", at + ":" + std::to_string(ntohs(local.sin_port)), "--sap-replace"};
  SimProcess sim(std::vector<orvo_test::SimDeviceSpec>{{"KM7110", {}, ""}}, options);
  const std::string uuid = sim.make_sender(0, "Desk", 5004, "239.40.0");
  const auto first = next();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->deletion);
  EXPECT_EQ(first->payload, sdp_of(sim, 0, uuid));

  // A new TTL changes the SDP's c= lines.
  sim.patch_state("/senders/" + uuid + "/ttl", 17);
  const auto second = next();
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->deletion) << "a deletion came first";
  EXPECT_NE(second->msg_id_hash, first->msg_id_hash);
  // The SDP the device serves now, with the version in its "o=" line one higher.
  std::string served = sdp_of(sim, 0, uuid);
  ASSERT_NE(served, first->payload);
  const std::size_t o = served.find("\r\no=- ") + 7;
  const std::size_t version = served.find(' ', o) + 1;
  const std::size_t end = served.find(' ', version);
  served.replace(version, end - version, std::to_string(std::stoll(served.substr(version, end - version)) + 1));
  EXPECT_EQ(second->payload, served);

  const auto sessions = listener.sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].msg_id_hash, second->msg_id_hash);
  EXPECT_EQ(sessions[0].sdp, served);

  // Removing the sender still deletes its announcement: the new version's.
  {
    orvo_module::HttpSession session;
    orvo_module::orvo_remove(sim.address(0), session, uuid, "senders", sim.port(0));
  }
  const auto gone = next();
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->deletion);
  EXPECT_EQ(gone->msg_id_hash, second->msg_id_hash);
  EXPECT_TRUE(listener.sessions().empty());
  ::close(fd);
}

// Inside a private network namespace whose "lo" carries multicast: the listener joins
// the default group, the simulator announces to it. Run by the test below in a child
// process made with `unshare`; skipped when run on its own.
TEST(SapAnnounce, InsideNamespaceMulticastJoin) {
  if (!std::getenv("ORVO_TEST_IN_NETNS")) GTEST_SKIP() << "runs inside the namespace made by MulticastJoin";
  // Bring "lo" up with multicast.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  ASSERT_EQ(::ioctl(fd, SIOCGIFFLAGS, &request), 0);
  request.ifr_flags |= IFF_UP | IFF_MULTICAST;
  ASSERT_EQ(::ioctl(fd, SIOCSIFFLAGS, &request), 0) << std::strerror(errno);
  ::close(fd);

  // The default group on a port of the test's own (nothing else is in this namespace).
  SapListener listener(orvo_module::SapEndpoint{"239.255.255.255", 19875, ""});
  std::string error;
  ASSERT_TRUE(listener.start(error)) << error;
  SimProcess::Options options;
  options.port = 0;
  options.extra_args = {"--sap-destination", "239.255.255.255:19875"};
  SimProcess sim(std::vector<orvo_test::SimDeviceSpec>{{"KM7110", {}, "127.0.0.2"}}, options);
  const std::string uuid = sim.make_sender(0, "Joined", 5004, "239.40.0");
  ASSERT_TRUE(eventually([&] { return listener.sessions().size() == 1; }));
  EXPECT_EQ(listed(listener), (std::vector<std::pair<std::string, std::string>>{{"127.0.0.2", "Joined"}}));
  EXPECT_EQ(listener.sessions()[0].sdp, sdp_of(sim, 0, uuid));
}

TEST(SapAnnounce, MulticastJoin) {
  if (std::getenv("ORVO_TEST_IN_NETNS")) GTEST_SKIP() << "the outer half";
  if (::system("unshare -rn true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no private network namespace can be made here (unshare -rn fails)";
  }
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::string command = "ORVO_TEST_IN_NETNS=1 unshare -rn '" + self +
                        "' --gtest_filter=SapAnnounce.InsideNamespaceMulticastJoin 2>&1";
  FILE* out = ::popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, out)) text.append(buffer, n);
  int status = ::pclose(out);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  ASSERT_NE(text.find("[  PASSED  ] 1 test"), std::string::npos) << text;
}

}  // namespace
