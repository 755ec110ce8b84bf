// The line ends of an SDP: shown as "\n" in a text field, read back as CRLF.
#include <gtest/gtest.h>

#include "api/sdp_reading.h"
#include "api/sdp_text.h"

namespace {

using orvo_module::sdp_display_text;
using orvo_module::sdp_wire_text;

// Each row gives a raw text, what sdp_display_text must make of it for a text field, and what
// sdp_wire_text must make of it for sending.
struct Case {
  const char* name;
  std::string text;
  std::string display;  // sdp_display_text(text)
  std::string wire;     // sdp_wire_text(text)
};

TEST(SdpText, LineEndsForTheFieldAndForTheWire) {
  // Worked from "mixed": "\r\n", a lone "\r" and a lone "\n" each count as one break. Display
  // turns each into "\n" and keeps an unended last line as it is. Wire turns each into "\r\n",
  // ends "m=audio" with "\r\n" too, and drops empty lines at the end, which display keeps ("empty
  // lines at the end").
  const Case cases[] = {
      {"empty", "", "", ""},
      {"crlf", "v=0\r\ns=a\r\n", "v=0\ns=a\n", "v=0\r\ns=a\r\n"},
      {"lf as a field shows it", "v=0\ns=a\n", "v=0\ns=a\n", "v=0\r\ns=a\r\n"},
      {"last line not ended", "v=0\ns=a", "v=0\ns=a", "v=0\r\ns=a\r\n"},
      {"lone cr", "v=0\rs=a\r", "v=0\ns=a\n", "v=0\r\ns=a\r\n"},
      {"mixed", "v=0\r\ns=a\rt=0 0\nm=audio", "v=0\ns=a\nt=0 0\nm=audio", "v=0\r\ns=a\r\nt=0 0\r\nm=audio\r\n"},
      {"cr lf in the other order is two breaks", "v=0\n\rs=a", "v=0\n\ns=a", "v=0\r\n\r\ns=a\r\n"},
      {"empty lines at the end", "v=0\r\ns=a\r\n\r\n\n", "v=0\ns=a\n\n\n", "v=0\r\ns=a\r\n"},
      {"empty line inside stays", "v=0\n\ns=a\n", "v=0\n\ns=a\n", "v=0\r\n\r\ns=a\r\n"},
      {"only line ends", "\r\n\n", "\n\n", ""},
      {"blanks kept", " s=a b \n", " s=a b \n", " s=a b \r\n"},
  };
  // SCOPED_TRACE puts the row's name on any failure inside the loop, so a failing row is named.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sdp_display_text(c.text), c.display);
    EXPECT_EQ(sdp_wire_text(c.text), c.wire);
    // Shown and read back, a text comes back as written with CRLF.
    EXPECT_EQ(sdp_wire_text(sdp_display_text(c.text)), c.wire);
    // Display output holds no CR, even when display is given its own output again.
    EXPECT_EQ(sdp_display_text(c.display).find('\r'), std::string::npos);
  }
}

TEST(SdpText, AStreamDescriptionReadsTheSameShownAndReadBack) {
  const std::string sdp =
      "v=0\r\no=- 1 2 IN IP4 192.0.2.1\r\ns=Stage\r\nc=IN IP4 239.30.0.1/32\r\nt=0 0\r\n"
      "m=audio 5004 RTP/AVP 98\r\na=rtpmap:98 L24/48000/2\r\na=ptime:1\r\n";
  // The appended "\n" leaves an empty last line, which sdp_wire_text drops, so back must equal the
  // CRLF original byte for byte.
  const std::string back = sdp_wire_text(sdp_display_text(sdp) + "\n");  // the field's own last break
  EXPECT_EQ(back, sdp);
  // Both texts go through read_sdp, so the reader must find the same session name, group, port and
  // channel count; "L24/48000/2" gives the 2 channels.
  const auto a = orvo_module::read_sdp(sdp);
  const auto b = orvo_module::read_sdp(back);
  EXPECT_EQ(b.session_name, "Stage");
  EXPECT_EQ(b.sender.transportip1, a.sender.transportip1);
  EXPECT_EQ(b.sender.udp1, a.sender.udp1);
  EXPECT_EQ(b.sender.numchannels, 2);
}

}  // namespace
