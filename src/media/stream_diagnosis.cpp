/*
 * Turns a path's counts and a stream's format into sentences for a person. arrival_diagnosis joins
 * one sentence for each kind of mismatch: not RTP, wrong payload type, wrong size. For a wrong
 * size it works out which channel count or usual packet time would make the size that arrives.
 * fragment_note compares the datagram plus its IPv4 and UDP headers with the interface MTU, and
 * packet_time_text formats microseconds.
 */
#include "media/stream_diagnosis.h"

#include <cmath>

namespace media {

std::string packet_time_text(int us) {
  // E.g. 1000 gives "1 ms", 2500 gives "2.5 ms" and 125 gives "125 µs". 1250 has no whole tenth of
  // a millisecond and stays "1250 µs".
  if (us % 1000 == 0) return std::to_string(us / 1000) + " ms";
  if (us > 1000 && us % 100 == 0) return std::to_string(us / 1000) + "." + std::to_string(us % 1000 / 100) + " ms";
  return std::to_string(us) + " µs";
}

std::size_t stream_datagram_bytes(const StreamFormat& format) {
  const std::size_t payload = packet_payload_bytes(format);
  // A payload of 0 means the size is unknown, so the result is 0 rather than the bare header.
  return payload ? kRtpHeaderBytes + payload : 0;
}

std::string arrival_diagnosis(const StreamFormat& format, const StreamPath& path, const PathFigures& f) {
  const std::string where = path.address + ":" + std::to_string(path.port);
  std::string out;
  // Joins the sentences with single spaces.
  auto sentence = [&](const std::string& text) { out += (out.empty() ? "" : " ") + text; };
  if (f.malformed > 0) {
    if (f.received == 0) {
      sentence("Datagrams arrive on " + where + " but none is an RTP packet (" + std::to_string(f.malformed) +
               " so far): something else sends to this group and port.");
    } else {
      sentence(std::to_string(f.malformed) + " datagrams on " + where + " are not RTP packets.");
    }
  }
  // Both payload types must be known, or a count of wrong types gives no sentence.
  if (f.wrong_payload_type > 0 && f.payload_type >= 0 && f.expected_payload_type >= 0) {
    sentence("Packets arrive on " + where + " but their payload type is " + std::to_string(f.payload_type) +
             ", the stream's is " + std::to_string(f.expected_payload_type) + " (" +
             std::to_string(f.wrong_payload_type) + (f.wrong_payload_type == 1 ? " packet)." : " packets)."));
  }
  const std::size_t expected = packet_payload_bytes(format);
  if (f.wrong_size > 0 && expected > 0) {
    const std::string codec = codec_text(format.codec);
    const std::string ptime = packet_time_text(format.packet_time_us);
    std::string text = "Packets of " + std::to_string(f.wrong_size_bytes) + " bytes arrive on " + where + "; " +
                       std::to_string(format.channels) + (format.channels == 1 ? " channel" : " channels") +
                       " of " + codec + " at " + ptime + " make " + std::to_string(f.wrong_size_header + expected);
    // What would make the size that arrives: another channel count at this packet time,
    // or this channel count at another usual packet time.
    const std::size_t payload = f.wrong_size_bytes >= f.wrong_size_header ? f.wrong_size_bytes - f.wrong_size_header : 0;
    // Bytes of one channel at the stream's packet time. E.g. L24 at 48000 Hz and 1 ms: 2 channels
    // make 288 bytes, 144 per channel, so a payload of 1152 points to 8 channels.
    const std::size_t per_channel = expected / static_cast<std::size_t>(format.channels);
    // Bytes of one sample across all channels. The payload divided by it gives samples per packet,
    // which become a packet time. E.g. 2 channels of L24 take 6 bytes, and 1152 / 6 = 192 samples
    // make 4000 µs at 48000 Hz.
    const std::size_t per_sample = sample_bytes(format.codec) * static_cast<std::size_t>(format.channels);
    std::string alternatives;
    // At most 64 channels, the same bound the stream description accepts.
    if (payload > 0 && per_channel > 0 && payload % per_channel == 0 && payload / per_channel <= 64) {
      const std::size_t channels = payload / per_channel;
      alternatives = std::to_string(channels) + (channels == 1 ? " channel" : " channels") + " of " + codec + " at " + ptime;
    }
    if (payload > 0 && per_sample > 0 && payload % per_sample == 0 && format.sample_rate > 0) {
      const double us = static_cast<double>(payload / per_sample) * 1e6 / format.sample_rate;
      for (int usual : {125, 250, 333, 500, 1000, 2000, 4000}) {
        // Matches within 1 µs, so 333 matches the 333.33 µs of 16 samples at 48000 Hz.
        if (usual != format.packet_time_us && std::abs(us - usual) < 1) {
          alternatives += (alternatives.empty() ? "" : " or ") + std::to_string(format.channels) +
                          (format.channels == 1 ? " channel" : " channels") + " of " + codec + " at " +
                          packet_time_text(usual);
        }
      }
    }
    if (!alternatives.empty()) text += " (" + alternatives + " would make " + std::to_string(f.wrong_size_bytes) + ")";
    sentence(text + " (" + std::to_string(f.wrong_size) + (f.wrong_size == 1 ? " packet)." : " packets)."));
  }
  return out;
}

std::string fragment_note(std::size_t datagram_bytes, int mtu, const std::string& where) {
  if (datagram_bytes == 0 || mtu <= 0) return {};
  // E.g. 1452 bytes of UDP payload make 1480 on the wire and fit a 1500 MTU. 1476 bytes make 1504
  // and get the note.
  const std::size_t on_wire = datagram_bytes + kIpv4UdpHeaderBytes;
  if (on_wire <= static_cast<std::size_t>(mtu)) return {};
  return "Packets of " + std::to_string(datagram_bytes) + " bytes (" + std::to_string(on_wire) +
         " with their IPv4 and UDP headers) exceed the MTU of " + where + ", " + std::to_string(mtu) +
         " bytes: they travel as IP fragments, which many switches and receivers drop.";
}

}  // namespace media
