/*
 * Sends simulated RTP audio for the enabled senders in the state of each added device. Two threads
 * share each Device: watch() reads every device's state about every 250 ms and publishes the
 * enabled senders' shaping members under wanted_mutex with a generation count, and run() picks up
 * a changed generation in apply(), rebuilding only the streams whose members changed, then sends
 * every due packet through send_due() and sleeps until the next one is due. Each packet carries a
 * 1 kHz tone per channel, cut from a precomputed period. The faults read by parse_rtp_fault drop,
 * duplicate, reorder or retag packets, or silence one path.
 */
#include "rtp_sender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iostream>
#include <numeric>
#include <random>

namespace morvek_sim {
namespace {

// How often watch() reads the devices' states; run() also wakes at least every fifth of it.
constexpr std::int64_t kLookNs = 250'000'000;

std::int64_t clock_ns(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// The whole text must be a base-10 integer within [low, high]; "", "12x" and "+5" all fail.
bool whole_number(const std::string& text, long long low, long long high, long long& out) {
  auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  return !text.empty() && r.ec == std::errc() && r.ptr == text.data() + text.size() && out >= low && out <= high;
}

// Maps a path word to the index into Stream::to: 0 for primary, 1 for secondary.
bool path_word(const std::string& text, int& path) {
  if (text == "primary") path = 0;
  else if (text == "secondary") path = 1;
  else return false;
  return true;
}

// Each thread seeds its own generator once, so calls from both threads need no lock.
std::uint32_t random32() {
  static thread_local std::mt19937 generator{std::random_device{}()};
  return static_cast<std::uint32_t>(generator());
}

}  // namespace

// Returns false only for a key that is not an RTP fault; a known key with a bad value still
// returns true, with error set. "rtp-reorder" and "rtp-duplicate" take no value; with one they are
// not recognised.
bool parse_rtp_fault(const std::string& option, RtpFaults& f, std::string& error) {
  const std::size_t eq = option.find('=');
  const std::string key = option.substr(0, eq);
  const std::string value = eq == std::string::npos ? std::string() : option.substr(eq + 1);
  long long n = 0;
  if (key == "rtp-reorder" && eq == std::string::npos) {
    f.reorder = true;
  } else if (key == "rtp-duplicate" && eq == std::string::npos) {
    f.duplicate = true;
  } else if (key == "rtp-loss") {
    std::string percent = value;
    // Loss hits the secondary path unless a ":primary" or ":secondary" suffix says otherwise:
    // "rtp-loss=5:primary" gives 5 % on path 0.
    f.loss_path = 1;
    if (std::size_t colon = value.find(':'); colon != std::string::npos) {
      percent = value.substr(0, colon);
      if (!path_word(value.substr(colon + 1), f.loss_path)) {
        error = "rtp-loss=" + value + ": the path is \"primary\" or \"secondary\"";
        return true;
      }
    }
    double p = 0;
    auto r = std::from_chars(percent.data(), percent.data() + percent.size(), p);
    if (percent.empty() || r.ec != std::errc() || r.ptr != percent.data() + percent.size() || !(p >= 0 && p <= 100)) {
      error = "rtp-loss=" + value + ": the loss is a percentage from 0 to 100";
      return true;
    }
    f.loss_percent = p;
  } else if (key == "rtp-loss-both") {
    double p = 0;
    auto r = std::from_chars(value.data(), value.data() + value.size(), p);
    if (value.empty() || r.ec != std::errc() || r.ptr != value.data() + value.size() || !(p >= 0 && p <= 100)) {
      error = "rtp-loss-both=" + value + ": the loss is a percentage from 0 to 100";
      return true;
    }
    f.both_loss_percent = p;
  } else if (key == "rtp-stop") {
    if (!path_word(value, f.stopped_path)) error = "rtp-stop=" + value + ": the path is \"primary\" or \"secondary\"";
  } else if (key == "rtp-ssrc-change") {
    if (!whole_number(value, 1, 86400, n)) error = "rtp-ssrc-change=" + value + ": a number of seconds (1 to 86400)";
    f.ssrc_change_s = static_cast<int>(n);
  } else if (key == "rtp-payload-type") {
    if (!whole_number(value, 0, 127, n)) error = "rtp-payload-type=" + value + ": a payload type from 0 to 127";
    f.payload_type = static_cast<int>(n);
  } else {
    return false;
  }
  return true;
}

// A 1 kHz sine whose level falls 6 dB per channel: channel 0 at -6 dBFS (about 0.501), channel 1
// at -12 dBFS. Since 1000 whole cycles fit in each second, n % rate yields the same value as n.
double test_tone(int channel, std::uint64_t n, int sample_rate) {
  constexpr double two_pi = 6.283185307179586;
  const double amplitude = std::pow(10.0, -6.0 * (channel + 1) / 20.0);
  // The phase from the sample index within the second keeps it exact over long runs.
  const auto rate = static_cast<std::uint64_t>(sample_rate);
  return amplitude * std::sin(two_pi * 1000.0 * static_cast<double>(n % rate) / static_cast<double>(rate));
}

// Encodes a 12-byte RTP header then frames samples per channel, interleaved frame by frame. L16
// takes 2 bytes, L24 3, and any other codec 4 with a label byte before 24 bits.
std::string rtp_packet(int pt, std::uint16_t seq, std::uint32_t ts, std::uint32_t ssrc, const std::string& codec,
                       int channels, int frames, std::uint64_t first, int rate) {
  std::string p;
  const int bytes = codec == "L16" ? 2 : codec == "L24" ? 3 : 4;
  p.reserve(12 + static_cast<std::size_t>(bytes * channels * frames));
  // 0x80 is version 2 with no padding, extension or CSRC; the next byte holds the marker bit clear
  // and the 7-bit payload type.
  p += static_cast<char>(0x80);
  p += static_cast<char>(pt & 0x7F);
  p += static_cast<char>(seq >> 8);
  p += static_cast<char>(seq & 0xFF);
  for (int shift = 24; shift >= 0; shift -= 8) p += static_cast<char>((ts >> shift) & 0xFF);
  for (int shift = 24; shift >= 0; shift -= 8) p += static_cast<char>((ssrc >> shift) & 0xFF);
  // Full scale maps 1.0 to 2^15 or 2^23; the clamp keeps a tone at 1.0 from wrapping into the
  // negative range.
  const double full = bytes == 2 ? 32768.0 : 8388608.0;
  const long long most = bytes == 2 ? 32767 : 8388607;
  for (int f = 0; f < frames; ++f) {
    for (int c = 0; c < channels; ++c) {
      long long v = std::llround(test_tone(c, first + static_cast<std::uint64_t>(f), rate) * full);
      v = std::clamp(v, -most - 1, most);
      // Negative samples keep their two's complement low bytes: -1 in L24 becomes FF FF FF.
      const auto u = static_cast<std::uint32_t>(v);
      if (bytes == 4) p += static_cast<char>(0x40);  // the AM824 label of linear audio
      if (bytes >= 3) p += static_cast<char>((u >> 16) & 0xFF);
      p += static_cast<char>((u >> 8) & 0xFF);
      p += static_cast<char>(u & 0xFF);
    }
  }
  return p;
}

// Owned only by the sending thread; erasing it from its device's map closes its socket.
struct RtpSender::Stream {
  std::string uuid;
  nlohmann::ordered_json signature;  // the record's members that shape the stream
  std::string label;
  int socket = -1;
  sockaddr_in to[2]{};
  int payload_type = 97;
  std::string codec;
  int channels = 1, rate = 48000, frames = 48;
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  std::uint64_t sample = 0;        // samples sent since the start
  std::int64_t start_ns = 0;       // monotonic time of sample 0
  std::int64_t next_ns = 0;
  std::uint64_t packets = 0;
  double loss_accumulator = 0;
  double both_loss_accumulator = 0;
  std::int64_t ssrc_since_ns = 0;
  std::string held;                // a packet held back to be sent after the next
  bool reported = false;
  // One period of the tone in every channel, encoded (the tone repeats exactly after
  // rate / gcd(rate, 1000) samples), and the size of a frame in it.
  std::string period;
  // At 48 kHz the period is 48 frames; at 44.1 kHz it is 441.
  std::size_t period_frames = 1;
  std::size_t frame_bytes = 1;
  ~Stream() {
    if (socket >= 0) ::close(socket);
  }
};

// devices_ is read by both threads without lifecycle_, so every device is added before start().
struct RtpSender::Device {
  std::string address;
  in_addr source{};
  std::shared_ptr<SimDevice> model;
  RtpFaults faults;
  std::map<std::string, std::unique_ptr<Stream>> streams;  // the sending thread's
  // The enabled senders' records as the watching thread last saw them.
  std::mutex wanted_mutex;
  std::map<std::string, nlohmann::ordered_json> wanted;
  // The watcher bumps wanted_generation only when wanted changes; apply() compares it with
  // applied_generation to skip unchanged rounds.
  std::uint64_t wanted_generation = 0;
  std::uint64_t applied_generation = 0;  // the sending thread's
};

RtpSender::RtpSender() = default;
// Destruction stops both threads first, so no thread outlives the devices it reads.
RtpSender::~RtpSender() { stop(); }

// The address must be a dotted IPv4 address; it becomes the source address of the device's
// packets.
bool RtpSender::add_device(const std::string& address, std::shared_ptr<SimDevice> device, RtpFaults faults,
                           std::string& error) {
  auto d = std::make_unique<Device>();
  if (inet_pton(AF_INET, address.c_str(), &d->source) != 1) {
    error = "RTP: \"" + address + "\" is not an IPv4 address";
    return false;
  }
  d->address = address;
  d->model = std::move(device);
  d->faults = faults;
  std::lock_guard lock(lifecycle_);
  devices_.push_back(std::move(d));
  return true;
}

void RtpSender::start() {
  std::lock_guard lock(lifecycle_);
  // A second start while the threads run does nothing.
  if (thread_.joinable()) return;
  stopping_ = false;
  thread_ = std::thread([this] { run(); });
  watcher_ = std::thread([this] { watch(); });
}

void RtpSender::stop() {
  std::lock_guard lock(lifecycle_);
  if (!thread_.joinable()) return;
  {
    // Setting stopping_ under watch_mutex_ keeps the watcher from missing the wake between testing
    // the flag and starting to wait.
    std::lock_guard wake(watch_mutex_);
    stopping_ = true;
  }
  watch_wake_.notify_all();
  // Both threads are joined before the streams are cleared, so no packet is sent through a closed
  // socket.
  watcher_.join();
  thread_.join();
  for (auto& d : devices_) d->streams.clear();
}

void RtpSender::watch() {
  // The lock is held all through a round and released only while waiting.
  std::unique_lock lock(watch_mutex_);
  while (!stopping_) {
    for (auto& d : devices_) {
      nlohmann::ordered_json senders;
      nlohmann::ordered_json device_ptime;  // the hardware record's packet time
      // A state that cannot be read counts as no senders, so every stream of that device stops.
      try {
        const nlohmann::ordered_json morvek = d->model->state()["morvek"];
        senders = morvek.value("senders", nlohmann::ordered_json());
        device_ptime = morvek.value("hardware", nlohmann::ordered_json::object()).value("packettime", nlohmann::ordered_json());
      } catch (const std::exception&) {
        senders = nullptr;
      }
      std::map<std::string, nlohmann::ordered_json> wanted;
      if (senders.is_object()) {
        for (auto& [uuid, record] : senders.items()) {
          if (!record.is_object()) continue;
          auto enabled = record.find("enabled");
          // Only an explicit false disables a sender; a missing or non-boolean "enabled" counts as
          // enabled.
          if (enabled != record.end() && enabled->is_boolean() && !enabled->get<bool>()) continue;
          nlohmann::ordered_json sig;
          for (const char* key : {"transportips", "udpports", "ttl", "dscp", "payloadtype", "ptime", "codec",
                                  "samplerate", "ports", "username"}) {
            // Members missing from the record become null, so adding one later changes the
            // signature and restarts the stream.
            sig[key] = record.value(key, nlohmann::ordered_json());
          }
          // A sender at packet time 0 sends at the device's packet time, as the hardware does.
          if (sig["ptime"].is_number_integer() && sig["ptime"].get<long long>() == 0) sig["ptime"] = device_ptime;
          wanted[uuid] = std::move(sig);
        }
      }
      std::lock_guard hand_over(d->wanted_mutex);
      // An unchanged set leaves the generation alone, so apply() does no work and running streams
      // keep their sequence, SSRC and timing.
      if (wanted != d->wanted) {
        d->wanted = std::move(wanted);
        ++d->wanted_generation;
      }
    }
    watch_wake_.wait_for(lock, std::chrono::nanoseconds(kLookNs), [this] { return stopping_.load(); });
  }
}

// The wanted map is copied under the lock and worked on outside it, so the watcher is never held
// up by socket setup.
void RtpSender::apply(Device& device, std::int64_t now_ns) {
  std::map<std::string, nlohmann::ordered_json> wanted;
  {
    std::lock_guard lock(device.wanted_mutex);
    if (device.wanted_generation == device.applied_generation) return;
    device.applied_generation = device.wanted_generation;
    wanted = device.wanted;
  }
  Device* d = &device;
  {
    for (auto i = d->streams.begin(); i != d->streams.end();) {
      auto found = wanted.find(i->first);
      // A changed signature removes the stream; the loop below then builds it afresh with a new
      // socket, sequence and SSRC.
      if (found == wanted.end() || found->second != i->second->signature) {
        i = d->streams.erase(i);
      } else {
        ++i;
      }
    }
    for (auto& [uuid, sig] : wanted) {
      if (d->streams.count(uuid)) continue;
      auto s = std::make_unique<Stream>();
      s->uuid = uuid;
      s->signature = sig;
      s->label = sig["username"].is_string() ? sig["username"].get<std::string>() : uuid;
      // A member that is not an integer in [low, high] gives the fallback: a ttl of 300 becomes
      // 64.
      auto integer = [&](const char* key, long long low, long long high, long long fallback) {
        const auto& v = sig[key];
        if (!v.is_number_integer()) return fallback;
        const long long n = v.get<long long>();
        return n >= low && n <= high ? n : fallback;
      };
      const auto& ips = sig["transportips"];
      const auto& udp = sig["udpports"];
      s->codec = sig["codec"].is_string() ? sig["codec"].get<std::string>() : "";
      const long long ptime = integer("ptime", 1, 100000, -1);
      s->rate = static_cast<int>(integer("samplerate", 8000, 384000, -1));
      // The channel count is the number of entries in "ports", from 1 to 64.
      s->channels = sig["ports"].is_array() ? static_cast<int>(sig["ports"].size()) : 0;
      bool usable = ips.is_array() && ips.size() >= 2 && udp.is_array() && udp.size() >= 2 && ptime > 0 &&
                    s->rate > 0 && s->channels >= 1 && s->channels <= 64 &&
                    (s->codec == "L16" || s->codec == "L24" || s->codec == "Morvek32");
      for (int side = 0; usable && side < 2; ++side) {
        s->to[side].sin_family = AF_INET;
        const bool address = ips[side].is_string() &&
                             inet_pton(AF_INET, ips[side].get<std::string>().c_str(), &s->to[side].sin_addr) == 1;
        const bool port = udp[side].is_number_integer() && udp[side].get<long long>() >= 1 &&
                          udp[side].get<long long>() <= 65535;
        usable = address && port;
        if (usable) s->to[side].sin_port = htons(static_cast<std::uint16_t>(udp[side].get<long long>()));
      }
      if (!usable) {
        // Kept without a socket, so it is not looked at again until its record changes.
        d->streams[uuid] = std::move(s);
        continue;
      }
      // ptime is in microseconds: 48 kHz at 1000 µs gives 48 frames, at 125 µs 6; the max keeps at
      // least one frame.
      s->frames = std::max(1, static_cast<int>(std::llround(static_cast<double>(s->rate) * ptime / 1e6)));
      s->period_frames = static_cast<std::size_t>(s->rate / std::gcd(s->rate, 1000));
      // The period is encoded once with a throwaway header, which substr(12) drops.
      s->period = rtp_packet(0, 0, 0, 0, s->codec, s->channels, static_cast<int>(s->period_frames), 0, s->rate).substr(12);
      s->frame_bytes = s->period.size() / s->period_frames;
      // A payload type fault overrides every sender of the device; otherwise the record's value,
      // or 97.
      s->payload_type = d->faults.payload_type >= 0 ? d->faults.payload_type
                                                    : static_cast<int>(integer("payloadtype", 0, 127, 97));
      s->socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (s->socket >= 0) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr = d->source;
        ::bind(s->socket, reinterpret_cast<sockaddr*>(&local), sizeof local);
        const int ttl = static_cast<int>(integer("ttl", 0, 255, 64));
        const unsigned char mttl = static_cast<unsigned char>(ttl);
        ::setsockopt(s->socket, IPPROTO_IP, IP_MULTICAST_TTL, &mttl, sizeof mttl);
        ::setsockopt(s->socket, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
        // DSCP sits in the upper six bits of the TOS byte: 46 becomes 184.
        const int tos = static_cast<int>(integer("dscp", 0, 63, 0)) << 2;
        ::setsockopt(s->socket, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
        ::setsockopt(s->socket, IPPROTO_IP, IP_MULTICAST_IF, &d->source, sizeof d->source);
        const unsigned char loop = 1;
        ::setsockopt(s->socket, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
      }
      // Sequence numbers and SSRC start at random; the timestamp is the media clock
      // (the time in samples since the epoch, with the record's zero media clock offset).
      const std::int64_t real = clock_ns(CLOCK_REALTIME);
      // Seconds and the nanosecond fraction are scaled apart because the whole nanosecond count
      // times the rate would overflow 64 bits; the 32-bit timestamp then wraps.
      s->timestamp = static_cast<std::uint32_t>(static_cast<std::uint64_t>(real / 1'000'000'000) * static_cast<std::uint64_t>(s->rate) +
                                                static_cast<std::uint64_t>(real % 1'000'000'000) * static_cast<std::uint64_t>(s->rate) / 1'000'000'000u);
      s->sequence = static_cast<std::uint16_t>(random32());
      s->ssrc = random32();
      // Timing counts from now; a stream whose socket could not be made keeps socket -1 and is
      // skipped by run().
      s->start_ns = s->next_ns = s->ssrc_since_ns = now_ns;
      d->streams[uuid] = std::move(s);
    }
  }
}

void RtpSender::send_due(const Device& device, Stream& s, std::int64_t now_ns) {
  const RtpFaults& f = device.faults;
  // After a long stall (the machine suspended) the stream goes on from now.
  if (now_ns - s.next_ns > 100'000'000) {
    const std::int64_t behind = now_ns - s.next_ns;
    const auto skipped = static_cast<std::uint64_t>(behind * s.rate / 1'000'000'000) / static_cast<std::uint64_t>(s.frames);
    s.sample += skipped * static_cast<std::uint64_t>(s.frames);
    s.timestamp += static_cast<std::uint32_t>(skipped * static_cast<std::uint64_t>(s.frames));
    s.next_ns = s.start_ns + static_cast<std::int64_t>(s.sample * 1'000'000'000 / static_cast<std::uint64_t>(s.rate));
  }
  while (s.next_ns <= now_ns && !stopping_) {
    // Counts packets that leave more than 200 µs after their due time.
    if (now_ns - s.next_ns > 200'000) ++late_;
    // Every ssrc_change_s seconds the stream takes a new SSRC and a new random sequence start.
    if (f.ssrc_change_s > 0 && now_ns - s.ssrc_since_ns >= f.ssrc_change_s * 1'000'000'000LL) {
      s.ssrc = random32();
      s.sequence = static_cast<std::uint16_t>(random32());
      s.ssrc_since_ns = now_ns;
    }
    // The header, then the frames of the tone from the period table.
    std::string packet =
        rtp_packet(s.payload_type, s.sequence, s.timestamp, s.ssrc, s.codec, s.channels, 0, s.sample, s.rate);
    packet.reserve(12 + static_cast<std::size_t>(s.frames) * s.frame_bytes);
    // Copies runs from the period, wrapping at its end: with a 441-frame period, 48 frames from
    // sample 420 take 21 frames, then 27 from the start.
    for (std::size_t f = 0, at = s.sample % s.period_frames; f < static_cast<std::size_t>(s.frames);) {
      const std::size_t run = std::min(static_cast<std::size_t>(s.frames) - f, s.period_frames - at);
      packet.append(s.period, at * s.frame_bytes, run * s.frame_bytes);
      f += run;
      at = 0;
    }
    const std::uint64_t n = s.packets++;
    bool lose = false;
    // The accumulator makes loss even, not random: 30 % gives sums 30, 60, 90, 120, so the fourth
    // packet is lost and 20 carries on.
    if (f.loss_percent > 0) {
      s.loss_accumulator += f.loss_percent;
      if (s.loss_accumulator >= 100) {
        s.loss_accumulator -= 100;
        lose = true;
      }
    }
    bool lose_both = false;
    if (f.both_loss_percent > 0) {
      s.both_loss_accumulator += f.both_loss_percent;
      if (s.both_loss_accumulator >= 100) {
        s.both_loss_accumulator -= 100;
        lose_both = true;
      }
    }
    std::vector<const std::string*> out;
    std::string released;
    // Packet 50 of every hundred is held and goes out right after packet 51; packet 25 is sent
    // twice.
    if (f.reorder && n % 100 == 50) {
      s.held = packet;  // goes after the next one
    } else {
      out.push_back(&packet);
      if (f.duplicate && n % 100 == 25) out.push_back(&packet);
      if (!s.held.empty()) {
        released = std::move(s.held);
        s.held.clear();
        out.push_back(&released);
      }
    }
    for (int side = 0; side < 2; ++side) {
      // Side 0 is the primary path, side 1 the secondary; loss on both paths drops the packet on
      // both.
      if (side == f.stopped_path || (lose && side == f.loss_path) || lose_both) continue;
      for (const std::string* bytes : out) {
        if (::sendto(s.socket, bytes->data(), bytes->size(), 0, reinterpret_cast<const sockaddr*>(&s.to[side]),
                     sizeof s.to[side]) >= 0) {
          ++sent_;
        } else if (!s.reported) {
          s.reported = true;
          char group[INET_ADDRSTRLEN] = {};
          inet_ntop(AF_INET, &s.to[side].sin_addr, group, sizeof group);
          std::cerr << "morvek-sim: RTP of sender \"" << s.label << "\" from " << device.address << " to " << group
                    << ":" << ntohs(s.to[side].sin_port) << ": " << std::strerror(errno) << std::endl;
        }
      }
    }
    ++s.sequence;
    s.timestamp += static_cast<std::uint32_t>(s.frames);
    s.sample += static_cast<std::uint64_t>(s.frames);
    // The due time comes from the start and the total samples, not by adding a packet time, so
    // rounding never builds up: 44 frames at 44.1 kHz is not a whole number of nanoseconds.
    s.next_ns = s.start_ns + static_cast<std::int64_t>(s.sample * 1'000'000'000 / static_cast<std::uint64_t>(s.rate));
  }
}

void RtpSender::run() {
  ::pthread_setname_np(::pthread_self(), "sim-rtp-send");
  // Packets leave on a grid of packet times: the thread wakes at the due time itself,
  // not up to the default 50 µs of timer slack later.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  // Where the system allows it (as root, or with CAP_SYS_NICE), the thread runs in the
  // real-time class, as a device's media clock does; elsewhere it runs as it is.
  sched_param realtime{};
  realtime.sched_priority = 1;
  (void)::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &realtime);
  // Each round applies pending sender changes, sends all due packets, and sleeps until the
  // earliest next due time.
  while (!stopping_) {
    std::int64_t now = clock_ns(CLOCK_MONOTONIC);
    for (auto& d : devices_) apply(*d, now);
    // With no stream due sooner, the thread wakes after a fifth of kLookNs (50 ms) to pick up
    // changes.
    std::int64_t due = now + kLookNs / 5;
    for (auto& d : devices_) {
      for (auto& [uuid, s] : d->streams) {
        if (!s || s->socket < 0) continue;
        // send_due sends every packet due up to now, so a late wake catches up with a burst.
        if (s->next_ns <= now) send_due(*d, *s, now);
        due = std::min(due, s->next_ns);
      }
    }
    now = clock_ns(CLOCK_MONOTONIC);
    // Wakes for the next packet, but at least every 50 ms to see a stop.
    due = std::min(due, now + 50'000'000);
    // An absolute wake-up time keeps the time spent sending from shifting the grid.
    if (due > now) {
      timespec until{static_cast<time_t>(due / 1'000'000'000), static_cast<long>(due % 1'000'000'000)};
      ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
    }
  }
}

}  // namespace morvek_sim
