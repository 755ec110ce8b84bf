// `orvo record` of real senders on loopback: a GStreamer pipeline and morvek-sim. The
// files are checked with sox and read back through libsndfile.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>
#include <cstdlib>
#include <random>

#include "api/orvo_module.h"
#include "orvo_run.h"
#include "rtp_sender.h"
#include "sim_process.h"

using orvo_cli_test::OrvoProcess;
using orvo_cli_test::RunOptions;
using orvo_cli_test::RunResult;
using orvo_cli_test::run_orvo;
using orvo_test::SimProcess;
using orvo_test::TempDir;
using Json = nlohmann::ordered_json;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

int random_port() {
  static std::mt19937 generator{std::random_device{}()};
  return 20000 + 2 * static_cast<int>(generator() % 20000);
}

struct Wav {
  SF_INFO info{};
  std::vector<int> samples;  // interleaved, left-aligned in 32 bits
  bool opened = false;
};

Wav read_wav(const std::string& path) {
  Wav w;
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &w.info);
  if (!f) return w;
  w.opened = true;
  w.samples.resize(static_cast<std::size_t>(w.info.frames * w.info.channels));
  sf_read_int(f, w.samples.data(), static_cast<sf_count_t>(w.samples.size()));
  sf_close(f);
  return w;
}

// Output of a shell command line (the arguments are our own paths, quoted).
std::string shell_output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
  ::pclose(p);
  return out;
}

// The number after `key` in sox's output, NaN when it is not there.
double sox_figure(const std::string& text, const std::string& key) {
  const std::size_t at = text.find(key);
  if (at == std::string::npos) return std::nan("");
  const std::size_t colon = text.find(':', at + key.size());
  return colon == std::string::npos ? std::nan("") : std::atof(text.c_str() + colon + 1);
}

// A simulator device sending "Tone" (2 channels, L24, 1 ms) to 127.0.0.1:PORT and
// 127.0.0.2:PORT+2, with the given RTP faults, and a devices.json naming it "dev0".
struct Sending {
  explicit Sending(std::vector<std::string> device_options)
      : sim(std::vector<orvo_test::SimDeviceSpec>{{"KM7110", std::move(device_options), ""}}, options()) {
    dir.write("devices.json", Json::array({Json::array({"dev0", sim.address(0)})}).dump());
    port = random_port();
    sim.make_sender(0, "Tone", port, "127.0.0");
  }
  static SimProcess::Options options() {
    SimProcess::Options o;
    o.port = 0;
    return o;
  }
  RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), {"--port", std::to_string(sim.port(0))});
    RunOptions o;
    o.cwd = dir.path();
    return run_orvo(args, o);
  }
  std::string file(const std::string& name) const { return (dir.path() / name).string(); }
  // Runs a `record --json` whose stream the simulator sent on time. A simulator whose
  // sending thread was held up for more than 100 ms (a loaded machine) goes on from
  // "now": its time stamps jump ahead with no packet missing, which the recording tells
  // as the sender's jump; such a run does not test what it means to and is made again
  // (three tries at most).
  RunResult record(const std::vector<std::string>& args) {
    RunResult r;
    for (int attempt = 0; attempt < 3; ++attempt) {
      r = run(args);
      bool stalled = false;
      try {
        stalled = !Json::parse(r.out)["sender_jumps"]["gaps"].empty();
      } catch (const Json::exception&) {
        return r;
      }
      if (!stalled) return r;
    }
    return r;
  }
  TempDir dir;
  SimProcess sim;
  int port = 0;
};

// The stretches of silence that the recording says the sender's own time stamps jumped
// over (the simulator held up on a loaded machine): (first frame, length).
std::vector<std::pair<std::uint64_t, std::uint64_t>> sender_jumps(const Json& doc) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (const Json& jump : doc["sender_jumps"]["gaps"]) {
    out.emplace_back(jump["sample"].get<std::uint64_t>(), jump["samples"].get<std::uint64_t>());
  }
  return out;
}

// The simulator's tone, as its packets carry it: channel c at the stream's sample n.
int tone_code(int channel, std::uint64_t n) {
  long long v = std::llround(morvek_sim::test_tone(channel, n, 48000) * 8388608.0);
  v = std::clamp(v, -8388608LL, 8388607LL);
  return static_cast<int>(static_cast<std::uint32_t>(v) << 8);
}

// Checks every sample of `wav` against the simulator's tone, at one phase for the whole
// file (so audio that moved fails), but for the frames of `silent` (start, length),
// which must be zero. The number of differing samples.
int differences_from_tone(const Wav& wav, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& silent) {
  const int channels = wav.info.channels;
  const auto frames = static_cast<std::uint64_t>(wav.info.frames);
  // The phase: the first frame's place in the tone's 48-sample period.
  int phase = -1;
  for (int p = 0; p < 48 && phase < 0; ++p) {
    bool all = true;
    for (std::uint64_t f = 0; f < 48 && all; ++f) {
      for (int c = 0; c < channels; ++c) {
        all = all && wav.samples[f * static_cast<std::uint64_t>(channels) + static_cast<std::uint64_t>(c)] ==
                         tone_code(c, f + static_cast<std::uint64_t>(p));
      }
    }
    if (all) phase = p;
  }
  if (phase < 0) return static_cast<int>(frames) * channels;
  int wrong = 0;
  for (std::uint64_t f = 0; f < frames; ++f) {
    bool quiet = false;
    for (const auto& [start, length] : silent) quiet = quiet || (f >= start && f < start + length);
    for (int c = 0; c < channels; ++c) {
      const int got = wav.samples[f * static_cast<std::uint64_t>(channels) + static_cast<std::uint64_t>(c)];
      const int want = quiet ? 0 : tone_code(c, f + static_cast<std::uint64_t>(phase));
      if (got != want && ++wrong <= 3) {
        ADD_FAILURE() << "frame " << f << " channel " << c + 1 << ": " << got << ", expected " << want;
      }
    }
  }
  return wrong;
}

TEST(OrvoRecord, GStreamerToneOfFiveSecondsIsInTheFileAsSent) {
  TempDir dir;
  const int port = random_port();
  // A 1 kHz sine at half of full scale (-6.02 dBFS), 2 channels of L24 in packets of 1 ms.
  RunOptions gst;
  gst.program = "/usr/bin/gst-launch-1.0";
  gst.cwd = dir.path();
  OrvoProcess sender({"-q", "audiotestsrc", "is-live=true", "freq=1000", "volume=0.5", "!",
                      "audio/x-raw,format=S24BE,rate=48000,channels=2", "!", "rtpL24pay", "pt=96",
                      "min-ptime=1000000", "max-ptime=1000000", "!", "udpsink", "host=127.0.0.1",
                      "port=" + std::to_string(port)},
                     gst);
  const std::string sdp = dir.write(
      "tone.sdp", "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=GStreamer tone\r\nt=0 0\r\nm=audio " + std::to_string(port) +
                      " RTP/AVP 96\r\nc=IN IP4 127.0.0.1\r\na=rtpmap:96 L24/48000/2\r\na=ptime:1\r\n");
  const std::string out = (dir.path() / "tone.wav").string();
  RunOptions o;
  o.cwd = dir.path();
  RunResult r = run_orvo({"--json", "record", "--sdp", sdp, "-o", out, "--seconds", "5", "--interface", "lo"}, o);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const Json doc = r.json();
  EXPECT_EQ(doc["ok"], true);
  EXPECT_EQ(doc["ended_by"], "seconds");
  EXPECT_EQ(doc["label"], "GStreamer tone");
  EXPECT_EQ(doc["channels"], Json::array({1, 2}));
  EXPECT_EQ(doc["lost_on_both_paths"]["packets"], 0);

  // sox: a 24-bit stereo WAV of 5 s at 48 kHz, within one packet (48 samples).
  const std::string info = shell_output("sox --i '" + out + "' 2>&1");
  EXPECT_TRUE(contains(info, "Channels       : 2")) << info;
  EXPECT_TRUE(contains(info, "Sample Rate    : 48000")) << info;
  EXPECT_TRUE(contains(info, "Precision      : 24-bit")) << info;
  EXPECT_TRUE(contains(info, "24-bit Signed Integer PCM")) << info;
  for (int channel : {1, 2}) {
    const std::string stat =
        shell_output("sox '" + out + "' -n remix " + std::to_string(channel) + " stat 2>&1");
    EXPECT_NEAR(sox_figure(stat, "Length (seconds)"), 5.0, 0.001) << stat;
    EXPECT_NEAR(sox_figure(stat, "Maximum amplitude"), 0.5, 0.005) << stat;
    EXPECT_NEAR(sox_figure(stat, "Minimum amplitude"), -0.5, 0.005) << stat;
    EXPECT_NEAR(sox_figure(stat, "RMS     amplitude"), 0.5 / std::sqrt(2.0), 0.005) << stat;
    EXPECT_NEAR(sox_figure(stat, "Rough   frequency"), 1000, 20) << stat;
  }

  // Read back: every channel carries the tone, 1 kHz by its zero crossings.
  const Wav wav = read_wav(out);
  ASSERT_TRUE(wav.opened);
  EXPECT_EQ(wav.info.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_24);
  EXPECT_NEAR(static_cast<double>(wav.info.frames), 240000, 48);
  for (int c = 0; c < 2; ++c) {
    int crossings = 0;
    double peak = 0;
    for (sf_count_t f = 1; f < wav.info.frames; ++f) {
      const int a = wav.samples[static_cast<std::size_t>((f - 1) * 2 + c)];
      const int b = wav.samples[static_cast<std::size_t>(f * 2 + c)];
      crossings += (a < 0) != (b < 0);
      peak = std::max(peak, std::abs(static_cast<double>(b)) / 2147483648.0);
    }
    EXPECT_NEAR(crossings / 2.0 / 5.0, 1000, 2) << "channel " << c + 1;
    EXPECT_NEAR(peak, 0.5, 0.005) << "channel " << c + 1;
  }
}

// A sender made with packet time 0 on a device that sends every stream at its own packet
// time (a Plexo I/O: 125 µs): `orvo monitor` receives it and `orvo record` writes it
// sample for sample, both at the device's packet time.
TEST(OrvoRecord, SenderAtTheDevicesPacketTimeIsMonitoredAndRecorded) {
  TempDir dir;
  SimProcess sim(std::vector<orvo_test::SimDeviceSpec>{{"KM7140", {"rtp"}, ""}}, Sending::options());
  dir.write("devices.json", Json::array({Json::array({"dev0", sim.address(0)})}).dump());
  orvo_module::HttpSession session;
  orvo_module::SourceParams p;
  p.label = "Plexo";
  p.ports = {1, 2};
  p.transport_ip = "127.0.0.1";
  p.sec_transport_ip = "127.0.0.2";
  p.udp_port = random_port();
  p.sec_udp_port = p.udp_port + 2;
  p.codec = "L24";
  p.nics = {0, 1};
  p.ptime = 0;
  const std::string made = orvo_module::orvo_create_source(sim.address(0), session, p, sim.port(0));
  ASSERT_EQ(made.rfind("Source stream created: ", 0), 0u) << made;
  const Json state = sim.state(0)["morvek"];
  ASSERT_EQ(state["senders"][made.substr(made.rfind('/') + 1)]["ptime"], 0);
  ASSERT_EQ(state["hardware"]["packettime"], 125);
  RunOptions o;
  o.cwd = dir.path();
  const std::vector<std::string> head{"--port", std::to_string(sim.port(0)), "--json"};
  auto with_head = [&](std::vector<std::string> args) {
    args.insert(args.begin(), head.begin(), head.end());
    return args;
  };

  RunResult m = run_orvo(with_head({"monitor", "dev0", "Plexo", "--seconds", "2", "--interface", "lo"}), o);
  ASSERT_EQ(m.status, 0) << m.out << m.err;
  const Json watched = m.json();
  EXPECT_EQ(watched["format"]["packet_time_us"], 125);
  for (const Json& path : watched["paths"]) {
    EXPECT_GT(path["received"].get<long long>(), 8000) << path.dump();  // 8000 packets a second for 2 s
    EXPECT_EQ(path["wrong_size"], 0) << path.dump();
  }

  const std::string out = (dir.path() / "plexo.wav").string();
  RunResult r;
  for (int attempt = 0; attempt < 3; ++attempt) {  // again when the simulator was held up (see Sending)
    r = run_orvo(with_head({"record", "dev0", "Plexo", "-o", out, "--seconds", "2"}), o);
    if (r.status != 0 || r.json()["sender_jumps"]["gaps"].empty()) break;
  }
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const Json doc = r.json();
  EXPECT_EQ(doc["format"]["packet_time_us"], 125);
  EXPECT_EQ(doc["lost_on_both_paths"]["packets"], 0);
  EXPECT_EQ(doc["samples"], 2 * 48000);
  const Wav wav = read_wav(out);
  ASSERT_TRUE(wav.opened);
  ASSERT_EQ(wav.info.frames, 2 * 48000);
  EXPECT_EQ(differences_from_tone(wav, {}), 0);
}

TEST(OrvoRecord, LossOnThePrimaryOnlyLeavesTheRecordingWhole) {
  Sending s({"rtp-loss=1:primary"});
  const std::string out = s.file("merged.wav");
  RunResult r = s.record({"--json", "record", "dev0", "Tone", "-o", out, "--seconds", "3"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const Json doc = r.json();
  EXPECT_EQ(doc["lost_on_both_paths"]["packets"], 0);
  // The primary did lose packets: they came from the secondary.
  EXPECT_GE(doc["paths"][0]["lost"].get<long long>(), 20) << doc.dump();
  EXPECT_EQ(doc["paths"][1]["lost"], 0) << doc.dump();
  EXPECT_EQ(doc["samples"], 3 * 48000);
  const Wav wav = read_wav(out);
  ASSERT_TRUE(wav.opened);
  ASSERT_EQ(wav.info.frames, 3 * 48000);
  // Silence only where the recording says the sender itself skipped time (three runs in
  // a row held up on a loaded machine): the audio around it stays in place.
  EXPECT_EQ(differences_from_tone(wav, sender_jumps(doc)), 0);
}

TEST(OrvoRecord, PacketLostOnBothPathsIsOnePacketOfSilenceCountedAndTheRestInPlace) {
  // One packet in 1600 (every 1.6 s) is sent on neither path.
  Sending s({"rtp-loss-both=0.0625"});
  const std::string out = s.file("gaps.wav");
  RunResult r = s.record({"--json", "record", "dev0", "Tone", "-o", out, "--seconds", "4", "--channels", "2,1"});
  ASSERT_EQ(r.status, 1) << r.out << r.err;
  const Json doc = r.json();
  const Json& lost = doc["lost_on_both_paths"];
  ASSERT_GE(lost["gaps"].size(), 2u) << doc.dump();
  EXPECT_EQ(lost["packets"], lost["gaps"].size());
  EXPECT_EQ(lost["samples"], 48 * lost["gaps"].size());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> silent;
  for (const Json& gap : lost["gaps"]) {
    EXPECT_EQ(gap["samples"], 48) << gap.dump();
    EXPECT_EQ(gap["packets"], 1) << gap.dump();
    silent.emplace_back(gap["sample"].get<std::uint64_t>(), 48);
  }
  const auto jumps = sender_jumps(doc);
  if (jumps.empty()) {
    EXPECT_EQ(silent[1].first - silent[0].first, 1600u * 48);
  }
  silent.insert(silent.end(), jumps.begin(), jumps.end());
  EXPECT_TRUE(contains(doc["error"].get<std::string>(), " packets lost on both paths: ")) << doc.dump();
  EXPECT_TRUE(contains(r.err, "orvo: " + std::to_string(lost["packets"].get<int>()) +
                                  " packets lost on both paths: " + std::to_string(lost["samples"].get<int>()) +
                                  " samples of silence at 00:00:0"))
      << r.err;
  const Wav wav = read_wav(out);
  ASSERT_TRUE(wav.opened);
  ASSERT_EQ(wav.info.frames, 4 * 48000);
  ASSERT_EQ(wav.info.channels, 2);
  // The file's channel 1 is the stream's channel 2: swap back to compare with the tone.
  Wav swapped = wav;
  for (std::size_t f = 0; f < swapped.samples.size(); f += 2) std::swap(swapped.samples[f], swapped.samples[f + 1]);
  EXPECT_EQ(differences_from_tone(swapped, silent), 0);
}

TEST(OrvoRecord, CtrlCOrTheStreamsEndCloseAValidFile) {
  Sending s({"rtp"});
  const std::string out = s.file("interrupted.wav");
  const std::string log = s.file("out.txt");
  const std::string command = "cd '" + s.dir.path().string() + "' && timeout --preserve-status -s INT 2 '" +
                              ORVO_PATH + "' --port " + std::to_string(s.sim.port(0)) + " record dev0 Tone -o '" +
                              out + "' > '" + log + "' 2>&1";
  const int raw = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 0) << orvo_cli_test::read_file(log);
  const std::string text = orvo_cli_test::read_file(log);
  EXPECT_TRUE(contains(text, "Interrupted.")) << text;
  EXPECT_TRUE(contains(text, "Recorded 00:00:0")) << text;
  const Wav wav = read_wav(out);
  ASSERT_TRUE(wav.opened);
  EXPECT_GT(wav.info.frames, 24000);
  // The audio is the tone throughout, unless the simulator fell behind (a loaded
  // machine) and its stream itself skipped time, which the recording then says.
  if (!contains(text, "orvo: note: the sender's time stamps jumped ahead")) {
    EXPECT_EQ(differences_from_tone(wav, {}), 0);
  }
  EXPECT_TRUE(contains(shell_output("sox --i '" + out + "' 2>&1"), "Precision      : 24-bit"));

  // A stream without packets: after 2 s the file is closed, empty but valid, exit 1.
  TempDir dir;
  const int port = random_port();
  const std::string sdp = dir.write("nobody.sdp", "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=Nobody\r\nt=0 0\r\nm=audio " +
                                                      std::to_string(port) +
                                                      " RTP/AVP 96\r\nc=IN IP4 127.0.0.1\r\na=rtpmap:96 L16/48000/1\r\n");
  const std::string empty = (dir.path() / "empty.wav").string();
  RunOptions o;
  o.cwd = dir.path();
  RunResult r = run_orvo({"--json", "record", "--sdp", sdp, "-o", empty, "--interface", "lo"}, o);
  ASSERT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.json()["ended_by"], "no packets");
  EXPECT_TRUE(contains(r.err, "no packet of the stream arrived on 127.0.0.1:" + std::to_string(port))) << r.err;
  const Wav nothing = read_wav(empty);
  ASSERT_TRUE(nothing.opened);
  EXPECT_EQ(nothing.info.frames, 0);
  EXPECT_EQ(nothing.info.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_16);
}

TEST(OrvoRecord, AFileThatCannotGrowStopsTheRecordingAndKeepsWhatCame) {
  Sending s({"rtp"});
  const std::string out = s.file("limited.wav");
  // A file-size limit of 200 kB (bash counts in kB), the signal it raises ignored: the
  // write fails as on a full disk.
  RunOptions o;
  o.cwd = s.dir.path();
  o.program = "/bin/bash";
  RunResult r = run_orvo({"-c",
                          "ulimit -f 200; trap '' XFSZ; exec '" + std::string(ORVO_PATH) + "' --port " +
                              std::to_string(s.sim.port(0)) + " record dev0 Tone -o '" + out + "' --seconds 10"},
                         o);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(contains(r.err, "cannot write to \"" + out + "\" (the file cannot grow larger): the recording stopped at "))
      << r.err;
  const Wav wav = read_wav(out);
  ASSERT_TRUE(wav.opened);
  EXPECT_GT(wav.info.frames, 9600);
  EXPECT_LT(wav.info.frames, 48000);
  if (!contains(r.err, "orvo: note: the sender's time stamps jumped ahead")) {
    EXPECT_EQ(differences_from_tone(wav, {}), 0);
  }
}

TEST(OrvoRecord, UnwritableFileOrBadChannelsAreRefusedBeforeReceiving) {
  TempDir dir;
  const std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=Two\r\nt=0 0\r\nm=audio 5004 RTP/AVP 96\r\n"
                          "c=IN IP4 127.0.0.1\r\na=rtpmap:96 L24/48000/2\r\n";
  const std::string good = (dir.path() / "x.wav").string();
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  for (const Case& c : std::vector<Case>{
           {{"-o", (dir.path() / "no-such" / "x.wav").string()}, "does not exist"},
           {{"-o", dir.path().string()}, "is a folder"},
           {{"-o", good, "--channels", "1-"}, "--channels: \"1-\" is not a channel list"},
           {{"-o", good, "--channels", "3"}, "--channels: channel 3 of the list \"3\": the stream has 2 channels"},
           {{"-o", good, "--seconds", "-1"}, "--seconds"},
           {{}, "-o FILE"}}) {
    std::vector<std::string> args{"--json", "record", "--sdp", "-", "--interface", "lo"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunOptions o;
    o.cwd = dir.path();
    o.input = sdp;
    o.limit = std::chrono::milliseconds(10000);
    const auto start = std::chrono::steady_clock::now();
    RunResult r = run_orvo(args, o);
    EXPECT_EQ(r.status, 2) << c.says << ": " << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << c.says;
    EXPECT_EQ(r.out, "") << c.says;
    EXPECT_TRUE(contains(r.err, c.says)) << r.err;
    EXPECT_FALSE(std::filesystem::exists(good)) << c.says;
  }
}

}  // namespace
