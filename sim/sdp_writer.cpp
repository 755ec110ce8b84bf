/*
 * Turns a sender record, the device's hardware record and its PTP settings into SDP text.
 * build_sdp reads every field through tolerant accessors (at, int_of, text_of) that fall back to a
 * default instead of throwing. It then writes one session header and two media sections: the first
 * from element 0 of the sender's per-network arrays and the second from element 1.
 */
#include "sdp_writer.h"

#include <charconv>

namespace morvek_sim {
namespace {

using Json = nlohmann::ordered_json;

// Strings are taken as they are and integers as their JSON text, so 42 gives "42". Floats,
// booleans, null and containers give the fallback.
std::string text_of(const Json& v, const std::string& fallback) {
  std::string out;
  if (v.is_string()) {
    out = v.get<std::string>();
  } else if (v.is_number_integer() || v.is_number_unsigned()) {
    out = v.dump();
  } else {
    return fallback;
  }
  // One line per SDP field: no control characters inside a value.
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return out;
}

// A missing key or a non-object input yields a static null. Chains such as at(at(sender, "nics"),
// 0) therefore never throw, and callers test the result's type instead.
const Json& at(const Json& obj, const char* key) {
  static const Json null_value;
  if (obj.is_object()) {
    auto it = obj.find(key);
    if (it != obj.end()) return *it;
  }
  return null_value;
}

const Json& at(const Json& arr, std::size_t i) {
  static const Json null_value;
  if (arr.is_array() && i < arr.size()) return arr[i];
  return null_value;
}

long long int_of(const Json& v, long long fallback) {
  if (v.is_number_integer()) return v.get<long long>();
  // Floats are truncated toward zero: 125.9 gives 125.
  if (v.is_number_float()) return static_cast<long long>(v.get<double>());
  return fallback;
}

std::string source_address(const Json& hardware, const Json& nic) {
  const Json& nics = at(hardware, "nics");
  // The nic entry names a member of hardware.nics. A non-string entry such as 1 is looked up by
  // its JSON text "1".
  std::string key = nic.is_string() ? nic.get<std::string>() : nic.dump();
  if (nics.is_object() && nics.contains(key)) return text_of(at(nics[key], "address"), "0.0.0.0");
  return "0.0.0.0";
}

}  // namespace

std::string ptime_ms_text(long long us) {
  // Whole milliseconds print without a decimal point, so 3000 gives "3". Otherwise to_chars writes
  // the shortest text that reads back as the same double, so 250 gives "0.25".
  if (us % 1000 == 0) return std::to_string(us / 1000);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(us) / 1000.0);
  return std::string(buf, r.ptr);
}

std::string build_sdp(const Json& sender, const Json& hardware, const Json& ptp) {
  const std::string crlf = "\r\n";
  std::string session = text_of(at(sender, "sessionid"), "0");
  long long pt = int_of(at(sender, "payloadtype"), 97);
  std::string codec = text_of(at(sender, "codec"), "L24");
  long long rate = int_of(at(sender, "samplerate"), 48000);
  const Json& ports = at(sender, "ports");
  // The channel count in rtpmap is the number of entries in ports, or 0 when ports is absent or
  // not an array.
  std::size_t channels = ports.is_array() ? ports.size() : 0;
  long long ptime = int_of(at(sender, "ptime"), 1000);
  // The hardware packettime is consulted only when the sender gives zero or a negative ptime; a
  // missing ptime has already become 1000.
  if (ptime <= 0) ptime = int_of(at(hardware, "packettime"), 1000);
  long long ttl = int_of(at(sender, "ttl"), 64);
  std::string gmid = text_of(at(ptp, "gmid"), "00-00-00-00-00-00-00-00");
  long long domain = int_of(at(ptp, "domain"), 0);
  long long offset = int_of(at(sender, "mediaclockoffset"), 0);

  std::string sdp;
  std::string src0 = source_address(hardware, at(at(sender, "nics"), std::size_t{0}));
  sdp += "v=0" + crlf;
  // The session id serves as both the session id and the version, and the origin address comes
  // from the first NIC.
  sdp += "o=- " + session + " " + session + " IN IP4 " + src0 + crlf;
  sdp += "s=" + text_of(at(sender, "username"), "") + crlf;
  sdp += "t=0 0" + crlf;
  sdp += "a=group:DUP primary secondary" + crlf;
  const char* mids[] = {"primary", "secondary"};
  for (std::size_t side = 0; side < 2; ++side) {
    std::string group = text_of(at(at(sender, "transportips"), side), "0.0.0.0");
    std::string src = source_address(hardware, at(at(sender, "nics"), side));
    long long port = int_of(at(at(sender, "udpports"), side), 0);
    sdp += "m=audio " + std::to_string(port) + " RTP/AVP " + std::to_string(pt) + crlf;
    sdp += "c=IN IP4 " + group + "/" + std::to_string(ttl) + crlf;
    sdp += "a=source-filter: incl IN IP4 " + group + " " + src + crlf;
    sdp += "a=rtpmap:" + std::to_string(pt) + " " + codec + "/" + std::to_string(rate) + "/" +
           std::to_string(channels) + crlf;
    sdp += "a=ptime:" + ptime_ms_text(ptime) + crlf;
    sdp += "a=ts-refclk:ptp=IEEE1588-2008:" + gmid + ":" + std::to_string(domain) + crlf;
    sdp += "a=mediaclk:direct=" + std::to_string(offset) + crlf;
    sdp += std::string("a=mid:") + mids[side] + crlf;
  }
  return sdp;
}

}  // namespace morvek_sim
