#pragma once
// Reading what an SDP text says about its audio stream: the sender description that a
// receiver needs, and the session name.
#include <stdexcept>
#include <string>
#include <string_view>

#include "api/value_text.h"

namespace orvo_module {

// The eight values of a sender description. read_sdp fills every one of them; the
// defaults ("0" and 0) are the values of a description that was never read.
struct SdpSender {
  std::string transportip1 = "0";
  std::string transportip2 = "0";
  long long udp1 = 0;
  long long udp2 = 0;
  long long ptime = 0;        // microseconds
  Value codec = 0;            // text once read
  long long numchannels = 0;
  long long samplerate = 0;
};

// What an SDP gives about its stream, beyond the sender description.
struct SdpDescription {
  SdpSender sender;
  std::string session_name;  // the "s=" line's text, empty if none
  int payload_type = -1;     // the primary's first RTP payload type (0 to 127); -1 before reading
};

// Thrown when an SDP cannot describe a receiver's sender. what() is the whole
// message for the user: "Cannot create receiver from SDP: " and what the SDP lacks.
struct SdpUnreadable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The start of every SdpUnreadable message.
inline constexpr std::string_view sdp_unreadable_head = "Cannot create receiver from SDP: ";

// Reads `sdp` as a session description (RFC 8866):
// - lines end in LF, CRLF or a lone CR; blank lines, blanks around a line and lines
//   that are not "<letter>=<value>" are skipped; attributes may come in any order;
// - the session part (before the first "m=") gives the session name ("s="), and a
//   "c=", "a=source-filter" and "a=ptime" that apply to every media section lacking
//   its own;
// - only "m=audio <port>[/<count>] <proto> <payload type>..." sections count. The
//   primary and secondary sections are the two mids of the first "a=group:DUP"
//   (RFC 7104) when its first mid names an audio section; otherwise the first two
//   audio sections in order. One audio section is a single-network stream: the
//   secondary takes the primary's address and port;
// - a section's group address is the destination of its "a=source-filter" (RFC 4570,
//   with or without a blank after the colon; not "*"), else its own "c=", else the
//   session's source filter, else the session's "c="; "/ttl" and "/count" are dropped.
//   It must be an IPv4 or IPv6 address, kept as written;
// - the UDP port is a number from 1 to 65535;
// - the primary's first payload type gives the codec, the sample rate and the channel
//   count through its "a=rtpmap" (channels omitted: 1; the static types 10 and 11 of
//   RFC 3551 need none);
// - "a=ptime" (milliseconds, a decimal number) becomes microseconds cut toward zero;
//   without one, 1000.
// The first line of a kind counts; a repeated one is ignored. Throws SdpUnreadable,
// naming what is lacking, when there is no audio section, or a section used has no
// usable group address or port, or the primary's payload type, rtpmap or packet time
// cannot be read.
SdpDescription read_sdp(std::string_view sdp);

}  // namespace orvo_module
