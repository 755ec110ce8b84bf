// `orvo monitor` against morvek-sim's RTP. The senders here send to loopback unicast
// addresses (127.0.0.1 and 127.0.0.2), which every machine delivers; the multicast join
// is the end-to-end test's (tests/api/monitor_end_to_end_test.cpp).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>

#include "orvo_run.h"
#include "sim_process.h"

using orvo_cli_test::RunOptions;
using orvo_cli_test::RunResult;
using orvo_cli_test::run_orvo;
using orvo_test::SimProcess;
using orvo_test::TempDir;
using Json = nlohmann::ordered_json;

namespace {

// Substring test used by every check on stdout and stderr below; an empty part always matches,
// which the usage test relies on for its case that names no text.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// An even UDP port that other test processes are unlikely to pick.
int random_port() {
  // Seeded once per process and kept static, so successive calls in one test continue the same
  // sequence instead of reseeding.
  static std::mt19937 generator{std::random_device{}()};
  // Yields an even port from 20000 up to 59998, so the second path's PORT+2 is at most 60000; for
  // example a draw of 7 gives 20014 and 20016.
  return 20000 + 2 * static_cast<int>(generator() % 20000);
}

// A simulator with one device sending RTP (and its device options), a devices.json
// naming it "dev0", and a sender "Tone" to 127.0.0.1:PORT and 127.0.0.2:PORT+2.
struct Sending {
  // Only sim is initialised here, yet dir is declared first and so exists before the simulator
  // starts; the devices.json written next needs the simulator's address.
  explicit Sending(std::vector<std::string> device_options)
      : sim(std::vector<orvo_test::SimDeviceSpec>{{"KM7110", std::move(device_options), ""}}, options()) {
    // devices.json holds an array of [name, address] pairs; this one maps "dev0" to the
    // simulator's first device.
    dir.write("devices.json", Json::array({Json::array({"dev0", sim.address(0)})}).dump());
    port = random_port();
    uuid = sim.make_sender(0, "Tone", port, "127.0.0");
  }
  static SimProcess::Options options() {
    SimProcess::Options o;
    // Port 0 fixes no number for the simulator; run() reads the real one back through sim.port(0).
    o.port = 0;
    return o;
  }
  RunResult run(std::vector<std::string> args) {
    // "--port N" is put before the subcommand, where the other tests also place it, and the run's
    // working directory is the one holding devices.json.
    args.insert(args.begin(), {"--port", std::to_string(sim.port(0))});
    RunOptions o;
    o.cwd = dir.path();
    return run_orvo(args, o);
  }
  TempDir dir;
  SimProcess sim;
  int port = 0;
  std::string uuid;  // of the sender "Tone"
};

TEST(OrvoMonitor, CleanStreamExitsZeroWithFiguresInJson) {
  Sending s({"rtp"});
  // --json makes r.json() parse stdout as the result document.
  RunResult r = s.run({"monitor", "dev0", "Tone", "--seconds", "2", "--json"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  Json doc = r.json();
  EXPECT_EQ(doc["ok"], true);
  EXPECT_EQ(doc["device"], (Json{{"name", "dev0"}, {"address", s.sim.address(0)}}));
  EXPECT_EQ(doc["label"], "Tone");
  EXPECT_EQ(doc["uuid"], s.uuid);
  ASSERT_EQ(doc["paths"].size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const Json& p = doc["paths"][i];
    EXPECT_EQ(p["path"], i == 0 ? "primary" : "secondary");
    EXPECT_EQ(p["group"], i == 0 ? "127.0.0.1" : "127.0.0.2");
    EXPECT_EQ(p["port"], s.port + 2 * static_cast<int>(i));
    EXPECT_EQ(p["source"], s.sim.address(0));
    // Two seconds of 1 ms packets make about 2000; 1000 leaves room for a slow start.
    EXPECT_GT(p["received"].get<long long>(), 1000);  // 1 ms packets for 2 s
    for (const char* key : {"lost", "out_of_order", "duplicates", "malformed"}) EXPECT_EQ(p[key], 0) << key;
    EXPECT_TRUE(p["jitter_us"].is_number());
  }
  EXPECT_FALSE(doc.contains("error")) << doc.dump();
  // The both-paths pair count is held to the same lower bound as each path's received count.
  EXPECT_GT(doc["both_paths"]["pairs"].get<long long>(), 1000);
  // Channel 1 first: a sine at -6 dBFS, channel 2 at -12 dBFS.
  ASSERT_EQ(doc["channels"].size(), 2u);
  for (std::size_t k = 0; k < 2; ++k) {
    EXPECT_EQ(doc["channels"][k]["channel"], k + 1);
    // k = 0 expects -6 dBFS and k = 1 expects -12; a sine's RMS lies 3.01 dB under its peak,
    // giving -9.01 and -15.01.
    EXPECT_NEAR(doc["channels"][k]["peak_dbfs"].get<double>(), -6.0 * (k + 1), 0.5);
    EXPECT_NEAR(doc["channels"][k]["rms_dbfs"].get<double>(), -6.0 * (k + 1) - 3.01, 0.5);
  }
}

TEST(OrvoMonitor, LossOnOnePathExitsOneAndTextShowsEverySecond) {
  // The simulator's loss option names only the secondary, so the checks below expect losses on it
  // and none on the primary.
  Sending s({"rtp-loss=5:secondary"});
  RunResult r = s.run({"monitor", "dev0", "Tone", "--seconds", "2.5"});
  // Exit status 1 means the stream was monitored but found faulty, unlike the 2 of a usage error.
  ASSERT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "Monitoring \"Tone\": primary 127.0.0.1:" + std::to_string(s.port))) << r.out;
  EXPECT_TRUE(contains(r.out, "1s primary 127.0.0.1:")) << r.out;
  EXPECT_TRUE(contains(r.out, "2s secondary 127.0.0.2:")) << r.out;
  // Each line tells the second's figures from the totals.
  auto line_at = [&](const std::string& head) {
    const std::size_t at = r.out.find(head);
    // An absent head gives an empty string, so the following find calls fail the assertions with
    // the line printed; without a newline the rest of the output is taken.
    return at == std::string::npos ? std::string() : r.out.substr(at, r.out.find('\n', at) - at);
  };
  const std::string second = line_at("2s primary 127.0.0.1:");
  const std::size_t per_s = second.find("per s: received "), total = second.find(" | total: received ");
  ASSERT_NE(per_s, std::string::npos) << second;
  ASSERT_NE(total, std::string::npos) << second;
  // 16 is the length of "per s: received "; stoll reads the digits after it and stops at the next
  // non-digit.
  const long long in_second = std::stoll(second.substr(per_s + 16));
  // 19 is the length of " | total: received ".
  const long long in_total = std::stoll(second.substr(total + 19));
  EXPECT_NEAR(in_second, 1000, 150) << second;  // 1 ms packets
  // By the second second the total covers about 2000 packets, well above one second's count plus
  // 500.
  EXPECT_GT(in_total, in_second + 500) << second;
  // Why the run failed, as the last line on stderr.
  const std::size_t said = r.err.find("orvo: secondary: ");
  ASSERT_NE(said, std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" packets lost", said), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("orvo: primary: "), std::string::npos) << r.err;
  EXPECT_TRUE(contains(r.out, "Totals after")) << r.out;
  EXPECT_TRUE(contains(r.out, "channel 1: peak -6.0 dBFS")) << r.out;
  EXPECT_TRUE(contains(r.out, "channel 2: peak -12.0 dBFS")) << r.out;
  // The secondary's total names its losses; the primary's shows none.
  auto line_of = [&](const std::string& head) {
    const std::size_t at = r.out.find(head);
    return at == std::string::npos ? std::string() : r.out.substr(at, r.out.find('\n', at) - at);
  };
  // Two leading spaces match the indented totals lines only, not "1s primary" nor "Monitoring ...:
  // primary".
  EXPECT_TRUE(contains(line_of("  primary "), "lost 0,")) << r.out;
  EXPECT_FALSE(contains(line_of("  secondary "), "lost 0,")) << r.out;
}

TEST(OrvoMonitor, NothingReceivedExitsOneAndSaysWhere) {
  TempDir dir;
  const int port = random_port();
  const std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=Nobody\r\nt=0 0\r\nm=audio " + std::to_string(port) +
                          " RTP/AVP 96\r\nc=IN IP4 127.0.0.1\r\na=rtpmap:96 L24/48000/2\r\n";
  const std::string file = dir.write("stream.sdp", sdp);
  RunOptions o;
  o.cwd = dir.path();
  // No device is named, so the stream comes wholly from the SDP file and the interface from
  // --interface.
  RunResult r = run_orvo({"monitor", "--sdp", file, "--seconds", "2.5", "--interface", "lo", "--json"}, o);
  ASSERT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(
      contains(r.err, "orvo: No packets on 127.0.0.1:" + std::to_string(port) + " (interface lo (127.0.0.1))"))
      << r.err;
  Json doc = r.json();
  EXPECT_EQ(doc["ok"], false);
  EXPECT_EQ(doc["error"], "primary: nothing received");
  EXPECT_FALSE(doc.contains("device")) << "a stream of an SDP file names no device";
  EXPECT_TRUE(doc["uuid"].is_null());
  EXPECT_EQ(doc["label"], "Nobody");
  // The SDP has one media line and so one path; both_paths is null for want of a second.
  EXPECT_EQ(doc["paths"].size(), 1u);  // one network only
  EXPECT_EQ(doc["paths"][0]["received"], 0);
  EXPECT_TRUE(doc["both_paths"].is_null());
  // With no samples the peak is null rather than a number.
  EXPECT_TRUE(doc["channels"][0]["peak_dbfs"].is_null());
  EXPECT_EQ(doc["interface"]["origin"], "--interface");
}

TEST(OrvoMonitor, PacketsOfAnotherPayloadTypeAreNamedNotCalledSilence) {
  Sending s({"rtp-payload-type=99"});
  RunResult r = s.run({"monitor", "dev0", "Tone", "--seconds", "2.5", "--json"});
  ASSERT_EQ(r.status, 1) << r.out << r.err;
  const Json doc = r.json();
  // The stream's payload type is read from the document and asserted not to be 99, so the message
  // checked below really reports a mismatch.
  const int expected = doc["format"]["payload_type"];
  ASSERT_NE(expected, 99);
  const std::string differs = "but their payload type is 99, the stream's is " + std::to_string(expected);
  EXPECT_TRUE(contains(r.err, "orvo: Packets arrive on 127.0.0.1:" + std::to_string(s.port) + " " + differs)) << r.err;
  EXPECT_TRUE(contains(r.err, "orvo: Packets arrive on 127.0.0.2:" + std::to_string(s.port + 2) + " " + differs))
      << r.err;
  EXPECT_FALSE(contains(r.err, "No packets")) << r.err;
  EXPECT_EQ(doc["ok"], false);
  const std::string error = doc["error"];
  // rfind at position 0 tests that the error starts with "primary: ".
  EXPECT_EQ(error.rfind("primary: ", 0), 0u) << error;
  EXPECT_TRUE(contains(error, "of payload type 99, not " + std::to_string(expected))) << error;
  EXPECT_TRUE(contains(error, "; secondary: ")) << error;
}

TEST(OrvoMonitor, SixtyFourChannelSenderIsReceivedAndItsSizeWarnedOf) {
  TempDir dir;
  SimProcess sim(std::vector<orvo_test::SimDeviceSpec>{{"KM7130", {"rtp"}, ""}}, Sending::options());
  dir.write("devices.json", Json::array({Json::array({"dev0", sim.address(0)})}).dump());
  RunOptions o;
  o.cwd = dir.path();
  const int port = random_port();
  auto create = [&](const std::string& label, int width, int udp) {
    return run_orvo({"--port", std::to_string(sim.port(0)), "create-sender", "dev0", "--label", label, "--width",
                     std::to_string(width), "--start-port", "1", "--nics", "2/3", "--packet-time", "1000",
                     "--transport-ip", "127.0.0.1", "--transport-ip2", "127.0.0.2", "--udp-port",
                     std::to_string(udp), "--udp-port2", std::to_string(udp + 2)},
                    o);
  };
  // 64 channels of L24 at 1 ms: 12 + 64 * 3 * 48 = 9228 bytes a packet, made with a
  // warning; 8 channels fit in a frame and are made without one.
  RunResult big = create("Big", 64, port);
  ASSERT_EQ(big.status, 0) << big.err;
  // 9256 is 9228 plus the 20-byte IPv4 and 8-byte UDP headers.
  EXPECT_TRUE(contains(big.err, "orvo: warning: sender \"Big\": Packets of 9228 bytes (9256 with their IPv4 and UDP "
                                "headers) exceed the MTU of an Ethernet link, 1500 bytes: they travel as IP fragments, "
                                "which many switches and receivers drop."))
      << big.err;
  EXPECT_TRUE(contains(big.out, "Source stream created: ")) << big.out;
  RunResult small = create("Small", 8, random_port());
  ASSERT_EQ(small.status, 0) << small.err;
  EXPECT_FALSE(contains(small.err, "warning")) << small.err;

  // Unlike Sending::run, this passes --interface lo explicitly.
  RunResult r = run_orvo({"--port", std::to_string(sim.port(0)), "monitor", "dev0", "Big", "--seconds", "2",
                          "--interface", "lo", "--json"},
                         o);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const Json doc = r.json();
  EXPECT_EQ(doc["format"]["channels"], 64);
  for (const Json& p : doc["paths"]) {
    EXPECT_GT(p["received"].get<long long>(), 1000) << p.dump();  // 1 ms packets for 2 s
    EXPECT_EQ(p["malformed"], 0) << p.dump();
    EXPECT_EQ(p["wrong_size"], 0) << p.dump();
    // Each datagram arrives at the full 9228 bytes, whole over loopback.
    EXPECT_EQ(p["largest_datagram"], 9228) << p.dump();
  }
  EXPECT_EQ(doc["channels"].size(), 64u);
  // The loopback's MTU holds them whole: no note of fragments.
  EXPECT_FALSE(contains(r.err, "fragments")) << r.err;
}

TEST(OrvoMonitor, CtrlCEndsEarlyAndStillPrintsTheTotals) {
  Sending s({"rtp"});
  const std::string out = (s.dir.path() / "out.txt").string();
  // timeout sends SIGINT after 2 s and, with --preserve-status, exits with orvo's own status;
  // stdout and stderr both go to out.txt.
  const std::string command = "cd '" + s.dir.path().string() + "' && timeout --preserve-status -s INT 2 '" + ORVO_PATH +
                              "' --port " + std::to_string(s.sim.port(0)) + " monitor dev0 Tone --seconds 60 > '" +
                              out + "' 2>&1";
  const auto start = std::chrono::steady_clock::now();
  const int raw = std::system(command.c_str());
  // Finishing well under 10 s shows the interrupt, not --seconds 60, ended the run.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // A process killed by the signal would fail WIFEXITED, so orvo must catch SIGINT and exit
  // normally.
  ASSERT_TRUE(WIFEXITED(raw));
  // Status 0 because neither path lost anything before the interrupt.
  EXPECT_EQ(WEXITSTATUS(raw), 0);  // both paths received everything until then
  const std::string text = orvo_cli_test::read_file(out);
  EXPECT_TRUE(contains(text, "Interrupted.")) << text;
  EXPECT_TRUE(contains(text, "Totals after")) << text;
  EXPECT_TRUE(contains(text, "channel 1: peak -6.0 dBFS")) << text;
}

TEST(OrvoMonitor, WrongUsageExitsTwo) {
  TempDir dir;
  RunOptions o;
  o.cwd = dir.path();
  // Refused before anything is asked or received: no document even with --json, the
  // reason on stderr.
  const std::string mp3 = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=Mp3\r\nt=0 0\r\nm=audio 5004 RTP/AVP 96\r\n"
                          "c=IN IP4 127.0.0.1\r\na=rtpmap:96 MP3/48000/2\r\n";
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string says;
  };
  // Cases in order: no arguments, an SDP file together with a device and label, an unknown
  // interface, and an MP3 encoding fed on stdin through "-".
  for (const Case& c : std::vector<Case>{
           {{"--json", "monitor"}, "", ""},
           {{"--json", "monitor", "--sdp", "x.sdp", "127.0.0.9", "Tone"}, "", "either"},
           {{"--json", "monitor", "--sdp", "-", "--interface", "no-such-if0"}, "", "no-such-if0"},
           {{"--json", "monitor", "--sdp", "-", "--interface", "lo"}, mp3, "MP3"}}) {
    // o is shared across the loop, so input is set for every case and cleared where the case gives
    // none.
    o.input = c.input;
    RunResult r = run_orvo(c.args, o);
    EXPECT_EQ(r.status, 2) << c.says << ": " << r.err;
    // Even with --json, stdout stays empty when the arguments are refused.
    EXPECT_EQ(r.out, "") << c.says;
    // Every refusal's stderr begins with "orvo: ".
    EXPECT_EQ(r.err.rfind("orvo: ", 0), 0u) << r.err;
    EXPECT_TRUE(contains(r.err, c.says)) << r.err;
  }
}

}  // namespace
