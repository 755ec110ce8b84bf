/*
 * Builds a StreamSource, a stream's audio format and its two network paths, from a JSON sender
 * record or from an SDP text, and derives packet sizes from a format. Both builders clamp numbers
 * before converting them to int, then check() rejects out-of-range values. Each rejection throws
 * StreamSourceUnusable with a sentence naming what is wrong. Codec names map to the sample byte
 * sizes that the size calculations use.
 */
#include "media/stream_format.h"

#include <algorithm>
#include <cctype>

#include "api/sdp_reading.h"
#include "base/ipv4.h"

namespace media {
namespace {

// Compares letter by letter, ignoring case. Strings of different lengths never match.
bool same_letters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

[[noreturn]] void unusable(const std::string& what) { throw StreamSourceUnusable(what); }

// Throws unless the key holds a JSON integer. A float or a string is refused, not converted.
long long integer_member(const nlohmann::ordered_json& record, const char* key) {
  auto found = record.find(key);
  if (found == record.end() || !found->is_number_integer()) {
    unusable(std::string("the sender record has no whole number \"") + key + "\"");
  }
  return found->get<long long>();
}

// Enforces 1 to 64 channels, 8000 to 384000 Hz and 1 µs to 1 s of packet time. Both paths are
// checked, even when they are the same.
void check(StreamSource& s) {
  const StreamFormat& f = s.format;
  if (f.channels < 1 || f.channels > 64) unusable("the channel count " + std::to_string(f.channels) + " is not 1 to 64");
  if (f.sample_rate < 8000 || f.sample_rate > 384000) {
    unusable("the sample rate " + std::to_string(f.sample_rate) + " is not 8000 to 384000");
  }
  if (f.packet_time_us < 1 || f.packet_time_us > 1000000) {
    unusable("the packet time " + std::to_string(f.packet_time_us) + " µs is not usable");
  }
  for (std::size_t i = 0; i < 2; ++i) {
    const char* side = i == 0 ? "primary" : "secondary";
    if (!ipv4::is_ipv4(s.paths[i].address)) {
      unusable(std::string("the ") + side + " address \"" + s.paths[i].address + "\" is not an IPv4 address");
    }
    if (s.paths[i].port < 1 || s.paths[i].port > 65535) {
      unusable(std::string("the ") + side + " port " + std::to_string(s.paths[i].port) + " is not 1 to 65535");
    }
  }
}

AudioCodec codec_or_fail(std::string_view text) {
  auto codec = codec_from_text(text);
  if (!codec) unusable("the codec \"" + std::string(text) + "\" is not L16, L24 or Morvek32");
  return *codec;
}

}  // namespace

std::size_t samples_per_packet(const StreamFormat& f) {
  // Computed in long long, since 384000 Hz × 1000000 µs overflows int. E.g. 48000 Hz at 125 µs
  // gives 6 samples. 44100 Hz at 125 µs gives 5512500, not a whole multiple of 1000000, so the
  // result is 0.
  const long long product = static_cast<long long>(f.sample_rate) * f.packet_time_us;
  if (f.sample_rate <= 0 || f.packet_time_us <= 0 || product % 1'000'000 != 0) return 0;
  return static_cast<std::size_t>(product / 1'000'000);
}

std::size_t packet_payload_bytes(const StreamFormat& f) {
  // A channel count of 0 or less, or 0 samples per packet, gives 0, the "unknown" size.
  if (f.channels <= 0) return 0;
  return static_cast<std::size_t>(f.channels) * sample_bytes(f.codec) * samples_per_packet(f);
}

std::optional<AudioCodec> codec_from_text(std::string_view text) {
  if (same_letters(text, "L16")) return AudioCodec::L16;
  if (same_letters(text, "L24")) return AudioCodec::L24;
  if (same_letters(text, "Morvek32")) return AudioCodec::Morvek32;
  return std::nullopt;
}

const char* codec_text(AudioCodec codec) {
  switch (codec) {
    case AudioCodec::L16: return "L16";
    case AudioCodec::L24: return "L24";
    case AudioCodec::Morvek32: return "Morvek32";
  }
  // Reached only for a value outside the three named codecs. It falls back to L24, the default
  // codec of StreamFormat.
  return "L24";
}

std::size_t sample_bytes(AudioCodec codec) {
  switch (codec) {
    case AudioCodec::L16: return 2;
    case AudioCodec::L24: return 3;
    case AudioCodec::Morvek32: return 4;
  }
  return 3;
}

bool sends_at_device_packet_time(const nlohmann::ordered_json& record) {
  if (!record.is_object()) return false;
  auto ptime = record.find("ptime");
  // Only an integer 0 counts. A missing or non-integer ptime gives false.
  return ptime != record.end() && ptime->is_number_integer() && ptime->get<long long>() == 0;
}

long long device_packet_time_us(const nlohmann::ordered_json& hardware) {
  if (!hardware.is_object()) return 0;
  auto found = hardware.find("packettime");
  if (found == hardware.end() || !found->is_number_integer()) return 0;
  const long long us = found->get<long long>();
  // Out-of-range values read as 0, the same as a missing one.
  return us >= 1 && us <= 1'000'000 ? us : 0;
}

StreamSource stream_source_from_record(const nlohmann::ordered_json& record, long long device_packet_time_us) {
  if (!record.is_object()) unusable("the sender record is not an object");
  StreamSource s;
  if (auto name = record.find("username"); name != record.end() && name->is_string()) s.label = name->get<std::string>();
  auto codec = record.find("codec");
  if (codec == record.end() || !codec->is_string()) unusable("the sender record has no codec");
  s.format.codec = codec_or_fail(codec->get<std::string>());
  auto ports = record.find("ports");
  if (ports == record.end() || !ports->is_array()) unusable("the sender record has no port list");
  // The channel count is the length of the port list, capped at 1000 before the int conversion.
  // check() then rejects anything over 64.
  s.format.channels = static_cast<int>(std::min<std::size_t>(ports->size(), 1000));
  // The lower bound -1 keeps a negative value negative for check() to reject, and the upper bound
  // keeps the value inside int.
  s.format.sample_rate = static_cast<int>(std::clamp<long long>(integer_member(record, "samplerate"), -1, 1'000'000'000));
  s.format.packet_time_us = static_cast<int>(std::clamp<long long>(integer_member(record, "ptime"), -1, 1'000'000'000));
  // A ptime of 0 is replaced here, before check(), which would reject 0.
  if (s.format.packet_time_us == 0) {
    // The device's own packet time; without it, the check below says that 0 is not usable.
    if (device_packet_time_us <= 0) {
      unusable("the packet time is the device's (0 µs in the sender's record), and the device's is not known");
    }
    s.format.packet_time_us = static_cast<int>(std::min<long long>(device_packet_time_us, 1'000'000'000));
  }
  if (auto pt = record.find("payloadtype"); pt != record.end() && pt->is_number_integer()) {
    long long v = pt->get<long long>();
    // An out-of-range payload type becomes -1, meaning "not checked", instead of failing the
    // record.
    s.format.payload_type = v >= 0 && v <= 127 ? static_cast<int>(v) : -1;
  }
  auto ips = record.find("transportips");
  auto udp = record.find("udpports");
  if (ips == record.end() || !ips->is_array() || ips->size() < 2 || !(*ips)[0].is_string() || !(*ips)[1].is_string()) {
    unusable("the sender record has no two transport addresses");
  }
  if (udp == record.end() || !udp->is_array() || udp->size() < 2 || !(*udp)[0].is_number_integer() ||
      !(*udp)[1].is_number_integer()) {
    unusable("the sender record has no two UDP ports");
  }
  for (std::size_t i = 0; i < 2; ++i) {
    s.paths[i].address = (*ips)[i].get<std::string>();
    // Clamping to -1..65536 keeps ports just outside the valid range outside it after the int
    // conversion, so check() rejects them.
    s.paths[i].port = static_cast<int>(std::clamp<long long>((*udp)[i].get<long long>(), -1, 65536));
  }
  check(s);
  return s;
}

StreamSource stream_source_from_sdp(std::string_view sdp, const std::string& label) {
  orvo_module::SdpDescription d;
  try {
    d = orvo_module::read_sdp(sdp);
  } catch (const orvo_module::SdpUnreadable& e) {
    std::string what = e.what();
    // Strips the reader's fixed prefix, leaving only the reason in the message.
    if (what.starts_with(orvo_module::sdp_unreadable_head)) what = what.substr(orvo_module::sdp_unreadable_head.size());
    unusable(what);
  }
  StreamSource s;
  s.label = d.session_name.empty() ? label : d.session_name;
  // A codec that is not a JSON string is passed on as its JSON text, so the error names what was
  // found.
  s.format.codec = codec_or_fail(d.sender.codec.is_string() ? d.sender.codec.get<std::string>() : d.sender.codec.dump());
  s.format.channels = static_cast<int>(std::min<long long>(d.sender.numchannels, 1000));
  s.format.sample_rate = static_cast<int>(std::min<long long>(d.sender.samplerate, 1'000'000'000));
  s.format.packet_time_us = static_cast<int>(std::min<long long>(d.sender.ptime, 1'000'000'000));
  s.format.payload_type = d.payload_type;
  s.paths[0] = {d.sender.transportip1, static_cast<int>(d.sender.udp1)};
  s.paths[1] = {d.sender.transportip2, static_cast<int>(d.sender.udp2)};
  check(s);
  return s;
}

}  // namespace media
