#pragma once
// What the datagrams that reach a monitored stream's port say about it, in words: the
// same sentences in the monitor window and in `orvo monitor`.
#include <cstddef>
#include <string>

#include "media/rtp_statistics.h"
#include "media/stream_format.h"

namespace media {

// Datagrams that arrive on `path` but are not the stream `format` describes: not RTP, of
// another payload type, or of another size than its channels, sample format and packet
// time make. One sentence per kind, naming what differs ("Packets arrive on
// 239.1.2.3:5004 but their payload type is 97, the stream's is 98 (50 packets)."); empty
// when every datagram fits (or none came: that is the "No packets" message).
std::string arrival_diagnosis(const StreamFormat& format, const StreamPath& path, const PathFigures& figures);

// The size of one packet of `format` as a UDP payload (RTP header and audio); 0 unknown.
std::size_t stream_datagram_bytes(const StreamFormat& format);

// A note for datagrams of `datagram_bytes` (UDP payload) that do not fit in one IPv4
// packet of `mtu` bytes on `where` ("lo", "its interface"): they travel as IP fragments.
// Empty when they fit, or when `mtu` or `datagram_bytes` is 0 (unknown).
std::string fragment_note(std::size_t datagram_bytes, int mtu, const std::string& where);

// "1 ms", "125 µs", "2.5 ms".
std::string packet_time_text(int packet_time_us);

}  // namespace media
