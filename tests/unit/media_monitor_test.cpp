// The stream monitor's receiving thread, over loopback unicast addresses (a loopback
// that carries multicast is the end-to-end test's, in tests/api/).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "media/stream_monitor.h"

using namespace media;
using namespace std::chrono_literals;

namespace {

int free_udp_port() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

void send_to(int fd, int port, const std::vector<std::uint8_t>& bytes) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

std::vector<std::uint8_t> l16_packet(std::uint16_t seq, std::int16_t sample) {
  const std::uint32_t ts = seq * 48u;
  std::vector<std::uint8_t> p = {0x80, 97, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq),
                                 static_cast<std::uint8_t>(ts >> 24), static_cast<std::uint8_t>(ts >> 16),
                                 static_cast<std::uint8_t>(ts >> 8), static_cast<std::uint8_t>(ts), 0, 0, 0, 9};
  for (int i = 0; i < 48; ++i) {
    const std::int16_t v = i % 2 ? sample : static_cast<std::int16_t>(-sample);
    p.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) >> 8));
    p.push_back(static_cast<std::uint8_t>(v));
  }
  return p;
}

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

TEST(MediaStreamMonitor, ReceivesCountsResetsAndStopsAtOnce) {
  StreamSource source;
  source.label = "Loop";
  source.format = {AudioCodec::L16, 1, 48000, 1000, 97};
  source.paths = {StreamPath{"127.0.0.1", free_udp_port()}, StreamPath{"127.0.0.1", free_udp_port()}};
  MonitorInterface interface;
  interface.origin = "system";
  StreamMonitor monitor(source, interface);
  std::string error;
  ASSERT_TRUE(monitor.start(error)) << error;

  int out = ::socket(AF_INET, SOCK_DGRAM, 0);
  // Packets 0 to 99 on the primary, but 50 never comes; a malformed datagram too.
  for (std::uint16_t seq = 0; seq < 100; ++seq) {
    if (seq != 50) send_to(out, source.paths[0].port, l16_packet(seq, 16384));  // -6 dBFS
  }
  send_to(out, source.paths[0].port, {0x40, 0, 0});
  ASSERT_TRUE(eventually([&] {
    auto s = monitor.snapshot();
    return s.paths[0].figures.received == 99 && s.paths[0].figures.malformed == 1;
  }));
  MonitorSnapshot s = monitor.snapshot();
  EXPECT_EQ(s.paths[0].figures.lost, 1u);
  EXPECT_EQ(s.paths[0].source, "127.0.0.1");
  EXPECT_EQ(s.paths[0].figures.ssrc, 9u);
  EXPECT_DOUBLE_EQ(s.paths[0].figures.packet_time_us, 1000);
  ASSERT_EQ(s.channels.size(), 1u);
  EXPECT_NEAR(s.channels[0].peak_dbfs, -6.02, 0.01);
  EXPECT_EQ(s.paths[1].figures.received, 0u);
  EXPECT_FALSE(s.both_arrive);

  // Nothing on the secondary for 2 s: it says so, naming its address and the interface.
  ASSERT_TRUE(eventually([&] { return monitor.snapshot().paths[1].quiet; }));
  const std::string message = monitor.snapshot().paths[1].quiet_message;
  EXPECT_EQ(message.rfind("No packets on 127.0.0.1:" + std::to_string(source.paths[1].port) +
                              " (interface the system's choice)",
                          0),
            0u)
      << message;

  monitor.reset();
  ASSERT_TRUE(eventually([&] { return monitor.snapshot().paths[0].figures.received == 0; }));
  EXPECT_EQ(monitor.snapshot().paths[0].figures.malformed, 0u);

  auto before = std::chrono::steady_clock::now();
  monitor.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_FALSE(monitor.running());
  ::close(out);
}

TEST(MediaStreamMonitor, InterfaceByNameOrAddressAndTheSystemsChoice) {
  MonitorInterface i;
  std::string problem;
  ASSERT_TRUE(choose_monitor_interface("127.0.0.1", i, problem)) << problem;
  EXPECT_EQ(i.name, "lo");
  EXPECT_EQ(i.origin, "--interface");
  EXPECT_EQ(i.text(), "lo (127.0.0.1)");
  ASSERT_TRUE(choose_monitor_interface("lo", i, problem));
  EXPECT_EQ(i.address, "127.0.0.1");
  EXPECT_FALSE(choose_monitor_interface("no-such-interface0", i, problem));
  EXPECT_NE(problem.find("no-such-interface0"), std::string::npos);

  ::setenv("ORVO_MONITOR_INTERFACE", "lo", 1);
  problem.clear();
  ASSERT_TRUE(choose_monitor_interface("", i, problem));
  EXPECT_EQ(i.origin, "ORVO_MONITOR_INTERFACE");
  EXPECT_EQ(i.address, "127.0.0.1");
  ::setenv("ORVO_MONITOR_INTERFACE", "203.0.113.77", 1);
  ::setenv("ORVO_SAP_INTERFACE", "127.0.0.1", 1);
  ASSERT_TRUE(choose_monitor_interface("", i, problem));
  EXPECT_EQ(i.origin, "ORVO_SAP_INTERFACE");
  EXPECT_NE(problem.find("ORVO_MONITOR_INTERFACE"), std::string::npos);
  ::unsetenv("ORVO_MONITOR_INTERFACE");
  ::unsetenv("ORVO_SAP_INTERFACE");
  ASSERT_TRUE(choose_monitor_interface("", i, problem));
  EXPECT_EQ(i.origin, "system");
  EXPECT_TRUE(i.address.empty());
  // The system's choice for a loopback destination is "lo".
  EXPECT_EQ(system_interface_for("127.0.0.1").name, "lo");
}

}  // namespace
