// Reading a sender description from SDP text.
#include <gtest/gtest.h>

#include "api/sdp_reading.h"

namespace {

using orvo_module::read_sdp_sender;
using orvo_module::SdpSender;
using orvo_module::Value;

struct Expected {
  std::string ip1 = "0", ip2 = "0";
  long long udp1 = 0, udp2 = 0, ptime = 0;
  Value codec = 0;
  long long channels = 0, rate = 0;
};

void expect(const SdpSender& s, const Expected& e) {
  EXPECT_EQ(s.transportip1, e.ip1);
  EXPECT_EQ(s.transportip2, e.ip2);
  EXPECT_EQ(s.udp1, e.udp1);
  EXPECT_EQ(s.udp2, e.udp2);
  EXPECT_EQ(s.ptime, e.ptime);
  EXPECT_EQ(s.codec, e.codec);
  EXPECT_EQ(s.numchannels, e.channels);
  EXPECT_EQ(s.samplerate, e.rate);
}

const std::string primary =
    "m=audio 700 RTP/AVP 97\n"
    "a=rtpmap:97 L24/48000/8\n"
    "a=ptime:0.125\n"
    "a=source-filter: incl IN IP4 239.1.2.3 192.168.1.10\n"
    "a=mid:primary\n";
const std::string secondary =
    "m=audio 702 RTP/AVP 97\n"
    "a=source-filter: incl IN IP4 239.1.2.4 192.168.1.10\n";

TEST(SdpReading, Cases) {
  struct Case {
    std::string name;
    std::string sdp;
    Expected expected;
  };
  const Expected full{"239.1.2.3", "239.1.2.4", 700, 702, 125, "L24", 8, 48000};
  const std::vector<Case> cases = {
      {"example", primary + secondary, full},
      {"CRLF line ends", "v=0\r\n" + std::string("m=audio 700 RTP/AVP 97\r\na=rtpmap:97 L24/48000/8\r\n") +
                             "a=ptime:0.125\r\na=source-filter: incl IN IP4 239.1.2.3 192.168.1.10\r\n"
                             "a=mid:primary\r\nm=audio 702 RTP/AVP 97\r\n"
                             "a=source-filter: incl IN IP4 239.1.2.4 192.168.1.10\r\na=mid:secondary\r\n",
       full},
      {"no primary mark", "m=audio 700 RTP/AVP 97\na=rtpmap:97 L24/48000/8\n", Expected{}},
      {"rtpmap without a channel count stops the reading",
       "a=ptime:1\na=rtpmap:97 L16/44100\na=source-filter: incl IN IP4 239.1.2.3 x\na=mid:primary\n" + secondary,
       Expected{"0", "0", 0, 0, 1000, "L16", 0, 44100}},
      {"a port that is not a number stops the reading",
       "a=rtpmap:97 L24/48000/2\nm=audio x RTP/AVP 97\na=ptime:1\na=mid:primary\n" + secondary,
       Expected{"0", "0", 0, 0, 0, "L24", 2, 48000}},
      {"an unreadable primary line also stops the secondary part",
       "a=ptime:fast\na=mid:primary\n" + secondary, Expected{}},
      {"later lines overwrite",
       "m=audio 1 RTP/AVP 97\na=ptime:1\nm=audio 2 RTP/AVP 97\na=ptime:0.25\na=mid:primary\n"
       "m=audio 3 RTP/AVP 97\nm=audio 4 RTP/AVP 97\n",
       Expected{"0", "0", 2, 4, 250, 0, 0, 0}},
      {"packet time is cut toward zero", "a=ptime:0.3333\na=mid:primary\n", Expected{"0", "0", 0, 0, 333, 0, 0, 0}},
      {"secondary part ends at a second primary mark",
       primary + "m=audio 702 RTP/AVP 97\na=mid:primary\nm=audio 9 RTP/AVP 97\n",
       Expected{"239.1.2.3", "0", 700, 702, 125, "L24", 8, 48000}},
      {"secondary part reads no codec or packet time",
       "a=mid:primary\na=rtpmap:97 L24/48000/8\na=ptime:1\n" + secondary,
       Expected{"0", "239.1.2.4", 0, 702, 0, 0, 0, 0}},
      {"a source filter needs its fifth field", "a=source-filter: incl IN IP4\na=mid:primary\n" + secondary,
       Expected{}},
      {"empty", "", Expected{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect(read_sdp_sender(c.sdp), c.expected);
  }
}

}  // namespace
