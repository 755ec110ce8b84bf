#pragma once
// Reading a sender description out of a sender's SDP text (the dual-network form
// that Morvek devices publish: a primary media section ended by "a=mid:primary",
// then the secondary one).
#include <stdexcept>
#include <string>
#include <string_view>

#include "api/value_text.h"

namespace orvo_module {

// The eight values of a sender description. A value that the SDP did not yield
// stays 0: the addresses as the text "0", every other member as the number 0
// (the codec too, which is otherwise a text).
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

// Reads `sdp`:
// - the text is cut at the first "a=mid:primary"; without one nothing is read;
// - the primary part (before the cut) is read line by line, the first matching
//   rule per line: "a=rtpmap" (codec, sample rate, channel count), "a=ptime"
//   (milliseconds -> microseconds, cut toward zero), "a=source-filter" (fifth
//   field: the primary address), "m=" (second field: the primary UDP port);
// - the secondary part (up to a second "a=mid:primary") with two rules:
//   "a=source-filter" (secondary address), "m=" (secondary UDP port);
// - a later matching line overwrites an earlier value; the first line that cannot
//   be read (a missing field, a field that is not a number) ends the reading, and
//   what was read up to then stays.
// Never throws.
SdpSender read_sdp_sender(std::string_view sdp);

struct SdpDescription {
  SdpSender sender;            // existing struct: transportip1/2, udp1/2, ptime, codec (Value), numchannels, samplerate
  std::string session_name;    // the "s=" line's text, empty if none
};
struct SdpUnreadable : std::runtime_error { using std::runtime_error::runtime_error; };
SdpDescription read_sdp(std::string_view sdp);   // throws SdpUnreadable

}  // namespace orvo_module
