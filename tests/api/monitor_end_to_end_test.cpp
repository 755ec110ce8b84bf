// The stream monitor end to end: morvek-sim sends a sender's RTP to its two multicast
// groups, the monitor joins them and receives it. Multicast over loopback needs a
// network whose "lo" carries it: the test makes one, a private network namespace, and
// runs its inner half there; it is skipped where no namespace can be made.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "media/stream_monitor.h"
#include "sim_process.h"

namespace {

using namespace std::chrono_literals;
using orvo_test::SimProcess;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

void loopback_with_multicast() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  ASSERT_EQ(::ioctl(fd, SIOCGIFFLAGS, &request), 0);
  request.ifr_flags |= IFF_UP | IFF_MULTICAST;
  ASSERT_EQ(::ioctl(fd, SIOCSIFFLAGS, &request), 0) << std::strerror(errno);
  ::close(fd);
}

media::StreamSource source_of(const SimProcess& sim, std::size_t device, const std::string& uuid) {
  return media::stream_source_from_record(sim.state(device)["morvek"]["senders"][uuid]);
}

TEST(MonitorEndToEnd, InsideNamespaceBothPathsLossLevelsAndOffset) {
  if (!std::getenv("ORVO_TEST_IN_NETNS")) GTEST_SKIP() << "runs inside the namespace made by BothPathsInANamespace";
  loopback_with_multicast();
  SimProcess::Options options;
  options.port = 0;
  // Device 1: 10 % of the secondary's packets lost. Device 2: reordered, duplicated,
  // of a wrong payload type, the primary stopped.
  SimProcess sim(std::vector<orvo_test::SimDeviceSpec>{
                     {"KM7110", {"rtp-loss=10:secondary"}, "127.0.0.2"},
                     {"KM7110", {"rtp-reorder", "rtp-duplicate", "rtp-payload-type=99", "rtp-stop=primary"},
                      "127.0.0.3"}},
                 options);
  const std::string clean = sim.make_sender(0, "Tone", 5004, "239.40.0");
  const std::string faulty = sim.make_sender(1, "Faulty", 5104, "239.41.0");

  media::MonitorInterface lo;
  std::string error;
  ASSERT_TRUE(media::find_interface("lo", lo, error)) << error;
  media::StreamMonitor monitor(source_of(sim, 0, clean), lo);
  media::StreamMonitor faults(source_of(sim, 1, faulty), lo);
  ASSERT_TRUE(monitor.start(error)) << error;
  ASSERT_TRUE(faults.start(error)) << error;

  ASSERT_TRUE(eventually([&] {
    auto s = monitor.snapshot();
    return s.paths[0].figures.received >= 3000 && s.paths[1].figures.received >= 2500;
  }));
  media::MonitorSnapshot s = monitor.snapshot();
  const media::PathFigures& primary = s.paths[0].figures;
  const media::PathFigures& secondary = s.paths[1].figures;
  EXPECT_TRUE(s.both_arrive);
  EXPECT_EQ(s.paths[0].source, "127.0.0.2");
  EXPECT_EQ(s.paths[1].source, "127.0.0.2");
  EXPECT_EQ(primary.lost, 0u);
  EXPECT_EQ(primary.out_of_order, 0u);
  EXPECT_EQ(primary.duplicates, 0u);
  EXPECT_EQ(primary.wrong_payload_type, 0u);
  // One packet in ten missing on the secondary, evenly spread.
  const double share = static_cast<double>(secondary.lost) / static_cast<double>(secondary.lost + secondary.received);
  EXPECT_NEAR(share, 0.10, 0.005) << secondary.lost << " lost of " << secondary.lost + secondary.received;
  EXPECT_GT(s.dual.only_on[0], 0u);
  EXPECT_EQ(s.dual.only_on[1], 0u);
  // Both copies leave at once: their arrival offset is near zero.
  EXPECT_GT(s.dual.pairs, 2000u);
  EXPECT_LT(std::fabs(s.dual.offset_mean_us), 500);
  // The packet time measured from the timestamps is the record's.
  EXPECT_NEAR(primary.packet_time_us, monitor.source().format.packet_time_us, 1);
  // Channel k is a sine at -6·k dBFS; its RMS 3 dB below.
  ASSERT_EQ(s.channels.size(), 2u);
  for (std::size_t k = 0; k < 2; ++k) {
    EXPECT_NEAR(s.channels[k].peak_dbfs, -6.0 * (k + 1), 0.5) << "channel " << k + 1;
    EXPECT_NEAR(s.channels[k].rms_dbfs, -6.0 * (k + 1) - 3.01, 0.5) << "channel " << k + 1;
  }

  ASSERT_TRUE(eventually([&] {
    auto f = faults.snapshot();
    return f.paths[1].figures.received >= 1000 && f.paths[0].quiet;
  }));
  media::MonitorSnapshot f = faults.snapshot();
  EXPECT_EQ(f.paths[0].figures.received, 0u);
  EXPECT_FALSE(f.both_arrive);
  EXPECT_EQ(f.paths[0].quiet_message.rfind("No packets on 239.41.0.1:5104 (interface lo (127.0.0.1))", 0), 0u)
      << f.paths[0].quiet_message;
  EXPECT_GT(f.paths[1].figures.out_of_order, 0u);
  EXPECT_GT(f.paths[1].figures.duplicates, 0u);
  // A packet sent after its successor is late, not lost (a figure taken between the two
  // shows one gap for a moment).
  EXPECT_LT(f.paths[1].figures.lost, f.paths[1].figures.out_of_order);
  EXPECT_EQ(f.paths[1].figures.payload_type, 99);
  EXPECT_EQ(f.paths[1].figures.wrong_payload_type, f.paths[1].figures.received);
  // Packets of another payload type arrive: named as such, not taken for silence.
  EXPECT_FALSE(f.paths[1].quiet);
  EXPECT_NE(f.paths[1].diagnosis.find("Packets arrive on 239.41.0.2:5106 but their payload type is 99, the stream's is "),
            std::string::npos)
      << f.paths[1].diagnosis;
  EXPECT_TRUE(f.paths[0].diagnosis.empty()) << f.paths[0].diagnosis;

  // A removed sender stops sending.
  sim.erase_state("/senders/" + clean, 0);
  ASSERT_TRUE(eventually([&] { return monitor.snapshot().paths[0].since_last_s > 0.5; }));
  const auto stopped_at = monitor.snapshot().paths[0].figures.received;
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(monitor.snapshot().paths[0].figures.received, stopped_at);

  const auto before = std::chrono::steady_clock::now();
  monitor.stop();
  faults.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
}

TEST(MonitorEndToEnd, BothPathsInANamespace) {
  if (std::getenv("ORVO_TEST_IN_NETNS")) GTEST_SKIP() << "the outer half";
  if (::system("unshare -rn true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no private network namespace can be made here (unshare -rn fails)";
  }
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::string command = "ORVO_TEST_IN_NETNS=1 unshare -rn '" + self +
                        "' --gtest_filter=MonitorEndToEnd.InsideNamespaceBothPathsLossLevelsAndOffset 2>&1";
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
