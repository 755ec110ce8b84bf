/*
 * Creates sender and receiver stream records by a PUT to a path named by a new or given UUID, then
 * reads the record back to tell created, accepted-but-unread and refused streams apart. Sender
 * bodies combine the caller's parameters with the device's hardware record; receiver bodies come
 * from parameters, a ready record or a parsed SDP, and all three go through put_receiver, which
 * may add the SSM flag and turns transport failures into a connection message. creation_message
 * picks the final text, and error_remainder cuts the device's error text down to what follows the
 * UUID. An optional CreationTrace can supply the UUID and receives the path and the PUT status.
 */
#include "api/stream_creation.h"

#include <arpa/inet.h>
#include <uuid/uuid.h>

#include <cmath>

#include "api/orvo_module.h"
#include "base/diag_log.h"
#include "base/ipv4.h"

namespace orvo_module {
namespace {

// Searched for in the read-back record's value text.
const char* const no_record = "'code': 404";

Value int_list(const std::vector<long long>& numbers) {
  Value list = Value::array();
  for (long long n : numbers) list.push_back(n);
  return list;
}

Value text_pair(const std::string& a, const std::string& b) {
  Value list = Value::array();
  list.push_back(a);
  list.push_back(b);
  return list;
}

Value int_pair(long long a, long long b) {
  Value list = Value::array();
  list.push_back(a);
  list.push_back(b);
  return list;
}

// A hardware record member read as a whole number: integers as they are, reals cut
// toward zero, texts of a whole number read.
long long record_integer(const Value& record, std::string_view key) {
  const Value& v = member(record, key, "hardware record");
  // Integers are returned as they are; reals are cut toward zero below.
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The bound keeps the cast to long long defined; NaN, infinities and larger reals fall through
    // to the throw.
    if (std::isfinite(d) && std::fabs(d) < 9.2e18) return static_cast<long long>(std::trunc(d));
  }
  if (v.is_string()) {
    try {
      std::size_t used = 0;
      std::string s = v.get<std::string>();
      // std::stoll skips leading blanks and takes a sign; only trailing spaces, tabs and newlines
      // are allowed after the digits, so " 48000\n" reads 48000 while "48.5" or "12abc" is
      // rejected. Its own exceptions are caught and end in the ReplyShapeError below.
      long long n = std::stoll(s, &used);
      while (used < s.size() && (s[used] == ' ' || s[used] == '\t' || s[used] == '\n')) ++used;
      if (used == s.size()) return n;
    } catch (const std::exception&) {
    }
  }
  throw ReplyShapeError("hardware member \"" + std::string(key) + "\" is not a whole number but " +
                        describe_for_error(v));
}

std::string record_path(std::string_view direction, const std::string& stream_uuid) {
  return "/morvek/" + std::string(direction) + "/" + path_segment(stream_uuid);
}

// What the read-back GET of a new record found.
struct ReadBack {
  // A default-constructed ReadBack counts as missing.
  enum class Outcome { found, missing, error_status, not_json };
  Outcome outcome = Outcome::missing;
  long status = 0;
  std::string not_json;  // the decoder's complaint, for `not_json`
};

// The read-back: the record's value text holds the not-found code when the device did
// not keep it. An answer with an error status is no record either, whatever its body
// says. Transport failures are thrown (TransportError); the caller decides what they mean.
ReadBack read_back(std::string_view ip, HttpSession& session, const std::string& path, int http_port) {
  HttpResponse answer = session.get(base_url(ip, http_port) + path);
  ReadBack back;
  back.status = answer.status;
  Value record;
  try {
    // The body is decoded before the status is looked at, so a non-JSON body reports not_json even
    // with an error status.
    record = decode_json(answer.body, answer.status);
  } catch (const NotJsonError& e) {
    back.outcome = ReadBack::Outcome::not_json;
    back.not_json = "GET " + path + ": " + e.what();
    return back;
  }
  // An error status wins over the body text, and only an answer below 400 is searched for the
  // not-found code.
  if (answer.status >= 400) {
    back.outcome = ReadBack::Outcome::error_status;
  } else if (value_text(record).find(no_record) != std::string::npos) {
    back.outcome = ReadBack::Outcome::missing;
  } else {
    back.outcome = ReadBack::Outcome::found;
  }
  return back;
}

std::string read_back_failure(const ReadBack& back) {
  std::string status = "HTTP status " + std::to_string(back.status);
  switch (back.outcome) {
    case ReadBack::Outcome::not_json: return status + ", an answer that is not JSON";
    case ReadBack::Outcome::missing: return status + ", an answer without the record";
    // error_status, and found, which creation_message handles before calling this, give the bare
    // status.
    default: return status;
  }
}

// The device took the PUT: a status below 400 and no "error" member in its answer. Only
// then can a failed read-back leave a stream on the device that the user has not seen.
bool put_accepted(long status, const Value& reply) {
  // Any reply that is not an object, with a status below 400, counts as accepted.
  return status < 400 && !(reply.is_object() && reply.contains("error"));
}

// The message for a stream the device accepted but that could not be read back.
std::string accepted_unread(std::string_view kind, const std::string& url, const std::string& failure) {
  diag::error(std::string(kind) + " stream " + url + " accepted, but its read-back failed: " + failure);
  return "The device accepted the new " + std::string(kind) + " stream " + url +
         ", but reading it back failed: " + failure + "\nThe stream may exist: check \"Sessions\".";
}

// The outcome of a creation whose read-back answered: created, accepted but unread, or
// refused ("Error" and the remainder of the device's error text).
std::string creation_message(std::string_view kind, const std::string& created, const std::string& url,
                             long put_status, const Value& reply, const ReadBack& back,
                             const std::string& stream_uuid) {
  // The order matters: a record read back counts as created even if the PUT reply held an error;
  // otherwise an accepted PUT gives the "may exist" message; a refused PUT with an unreadable
  // read-back throws; and only then is the device's error text used, which may itself throw
  // ReplyShapeError.
  if (back.outcome == ReadBack::Outcome::found) return created + url;
  if (put_accepted(put_status, reply)) return accepted_unread(kind, url, read_back_failure(back));
  if (back.outcome == ReadBack::Outcome::not_json) throw NotJsonError(back.not_json, back.status);
  return "Error" + error_remainder(reply, stream_uuid);
}

Value decode_put_reply(const HttpResponse& put, const std::string& path) {
  try {
    return decode_json(put.body, put.status);
  } catch (const NotJsonError& e) {
    // The status is kept and the message gains the method and path.
    throw NotJsonError("PUT " + path + ": " + e.what(), put.status);
  }
}

std::string connection_error(const TransportError& e) {
  return std::string("Connection Error in \"create_destination\" ...stream was NOT created\n") + e.what();
}

// Steps shared by the receiver creations once the body is built: the SSM query (where
// `ssm` is given), the PUT, the read-back and the message. `read_put_reply_first` decodes the PUT's reply
// before the read-back (the SDP creation only decodes it when the read-back fails).
std::string put_receiver(std::string_view ip, HttpSession& session, Value body, std::optional<bool> ssm,
                         const std::string& stream_uuid, bool read_put_reply_first, int http_port,
                         CreationTrace* trace) {
  const std::string path = record_path("receivers", stream_uuid);
  const std::string url = base_url(ip, http_port) + path;
  if (trace) trace->path = path;
  try {
    // The flag is added only when the caller gave a value and the device reports SSM capability;
    // the caller's value is written, false included. A transport failure of this query also
    // becomes the connection message.
    if (ssm && is_truthy(get_ssm_capability(ip, session, http_port))) body["ssm"] = *ssm;
    HttpResponse put = session.put(url, json_body(body));
    if (trace) trace->status = put.status;
    std::optional<Value> reply;
    // When decoded first, a non-JSON PUT reply throws NotJsonError before any read-back; that
    // error is not caught in this function.
    if (read_put_reply_first) reply = decode_put_reply(put, path);
    ReadBack back;
    try {
      back = read_back(ip, session, path, http_port);
    } catch (const TransportError& e) {
      // The reply may not be decoded yet (the SDP path), so it is decoded now to judge acceptance.
      if (!reply) reply = decode_put_reply(put, path);
      // A refused PUT rethrows the TransportError, which the outer catch turns into the connection
      // message.
      if (!put_accepted(put.status, *reply)) throw;
      return accepted_unread("destination", url, e.what());
    }
    // The SDP path decodes the PUT reply only when the record was not found.
    if (back.outcome != ReadBack::Outcome::found && !reply) reply = decode_put_reply(put, path);
    std::string message = creation_message("destination", "Destination stream created: ", url, put.status,
                                           reply ? *reply : Value(), back, stream_uuid);
    if (back.outcome == ReadBack::Outcome::found) diag::info("receiver created: " + url);
    return message;
  } catch (const TransportError& e) {
    diag::error("receiver creation failed: " + std::string(e.what()));
    return connection_error(e);
  }
}

}  // namespace

std::string new_stream_uuid() {
  uuid_t id;
  // A random (version 4) UUID, unparsed as 36 lowercase characters plus the terminating NUL, hence
  // 37 bytes.
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

bool is_ip_address(std::string_view text) {
  // 45 characters is the longest textual IPv6 address. A colon selects the IPv6 parser, so a
  // bracketed "[::1]" is rejected.
  if (text.empty() || text.size() > 45) return false;
  std::string s(text);
  unsigned char buffer[sizeof(struct in6_addr)];
  if (s.find(':') != std::string::npos) return inet_pton(AF_INET6, s.c_str(), buffer) == 1;
  // Dotted decimal only: four numbers 0 to 255, no leading zeros (which some URL
  // parsers would read as octal).
  return ipv4::is_ipv4(s);
}

// --- senders -----------------------------------------------------------------------

SenderForm sender_form_for_model(const Value& model) {
  // A model that is not a string, or any other name, gives the standard form.
  if (model.is_string()) {
    const std::string& m = model.get_ref<const std::string&>();
    if (m == "KM7100" || m == "KM7101" || m == "Selka2 IP Gateway") return SenderForm::gateway;
    if (m == "KM7140" || m == "KM7130" || m == "KM7150") return SenderForm::stream_ptime;
  }
  return SenderForm::standard;
}

Value sender_body(const SourceParams& p, const Value& hardware) {
  SenderForm form = sender_form_for_model(member(hardware, "model", "hardware record"));
  // Sample rate always comes from the hardware record; the packet time comes from the caller only
  // for the stream_ptime models. record_integer throws ReplyShapeError when a member is not a
  // whole number.
  long long samplerate = record_integer(hardware, "samplerate");
  long long ptime = form == SenderForm::stream_ptime ? p.ptime : record_integer(hardware, "packettime");

  Value body = Value::object();
  body["nics"] = int_list(p.nics);
  body["locked"] = false;
  body["ports"] = int_list(p.ports);
  body["username"] = p.label;
  // Without a secondary address the primary is used for both sides.
  body["transportips"] = text_pair(p.transport_ip, p.sec_transport_ip.value_or(p.transport_ip));
  // Without a secondary UDP port it is the primary plus two: 5004 gives 5006.
  body["udpports"] = int_pair(p.udp_port, p.sec_udp_port.value_or(p.udp_port + 2));
  if (form == SenderForm::gateway) {
    // Gateway models always get "channels": null unless the caller gives names; other forms send
    // no "channels" member.
    body["channels"] = nullptr;
    if (p.channels) {
      body["channels"] = Value::array();
      for (const auto& name : *p.channels) body["channels"].push_back(name);
    }
  }
  body["ptime"] = ptime;
  body["mediaclockoffset"] = 0;
  body["enabled"] = true;
  body["codec"] = p.codec;
  body["samplerate"] = samplerate;
  body["dscp"] = p.dscp;
  body["ttl"] = p.ttl;
  body["payloadtype"] = p.ptype;
  return body;
}

std::string orvo_create_source(std::string_view ip, HttpSession& session, const SourceParams& params,
                               int http_port, CreationTrace* trace) {
  // A trace with a UUID fixes the record path, so repeated calls target the same record.
  const std::string stream_uuid = trace && trace->stream_uuid ? *trace->stream_uuid : new_stream_uuid();
  const std::string path = record_path("senders", stream_uuid);
  const std::string url = base_url(ip, http_port) + path;
  if (trace) trace->path = path;
  // The hardware record is read before the PUT. This function has no catch for TransportError, so
  // one from this read or from the PUT reaches the caller rather than becoming a message.
  Value hardware = get_json(ip, session, "/morvek/hardware", http_port);
  Value body = sender_body(params, hardware);
  HttpResponse put = session.request(HttpMethod::put, url, json_body(body), timed_request);
  if (trace) trace->status = put.status;
  // The PUT reply is decoded before the read-back; a non-JSON reply throws with the path added.
  Value reply = decode_put_reply(put, path);
  ReadBack back;
  try {
    back = read_back(ip, session, path, http_port);
  } catch (const TransportError& e) {
    // Rethrows the read-back's TransportError only when the device did not accept the PUT.
    if (!put_accepted(put.status, reply)) throw;
    return accepted_unread("source", url, e.what());
  }
  std::string message =
      creation_message("source", "Source stream created: ", url, put.status, reply, back, stream_uuid);
  if (back.outcome == ReadBack::Outcome::found) diag::info("sender created: " + url);
  return message;
}

// --- receivers ---------------------------------------------------------------------

std::string sender_url(const std::optional<std::string>& protocol, const std::optional<std::string>& sender_uid) {
  // With no uid, the value text of a JSON null is used in its place.
  std::string uid = sender_uid ? *sender_uid : value_text(Value(nullptr));
  // Only the protocol "morvek_hca" gets the senders path prefix; an absent or other protocol gives
  // the bare uid.
  if (protocol == "morvek_hca") return "/morvek/senders/" + uid;
  return uid;
}

namespace {

// The members common to both receiver bodies; each caller then adds "sender".
Value receiver_head(const std::string& label, const std::vector<std::vector<long long>>& ports,
                    const std::vector<long long>& nics, long long samplerate, long long linkoffset) {
  Value body = Value::object();
  body["nics"] = int_list(nics);
  body["locked"] = false;
  body["username"] = label;
  body["ports"] = Value::array();
  for (const auto& entry : ports) body["ports"].push_back(int_list(entry));
  body["samplerate"] = samplerate;
  body["linkoffset"] = linkoffset;
  body["enabled"] = true;
  return body;
}

// "mediaclockoffset" is always 0 and "senderuid" always empty in this description.
Value sender_description(const Value& ip1, const Value& ip2, long long udp1, long long udp2, long long ptime,
                         const Value& codec, long long numchannels, long long samplerate) {
  Value d = Value::object();
  d["transportips"] = Value::array({ip1, ip2});
  d["udpports"] = int_pair(udp1, udp2);
  d["ptime"] = ptime;
  d["codec"] = codec;
  d["numchannels"] = numchannels;
  d["samplerate"] = samplerate;
  d["mediaclockoffset"] = 0;
  d["senderuid"] = "";
  return d;
}

}  // namespace

Value receiver_body(const DestinationParams& p) {
  Value body = receiver_head(p.label, p.ports, p.nics, p.samplerate, p.linkoffset);
  // Precedence: no_sender first, then a reference to a device sender, then a full description
  // built from the parameters.
  if (p.no_sender) {
    body["sender"] = nullptr;
  } else if (p.orvo_source) {
    Value ref = Value::object();
    ref["protocol"] = p.protocol ? Value(*p.protocol) : Value(nullptr);
    ref["hostname"] = p.sender_hostname ? Value(*p.sender_hostname) : Value(nullptr);
    ref["url"] = sender_url(p.protocol, p.sender_uid);
    body["sender"] = ref;
  } else {
    body["sender"] = sender_description(Value(p.sender_transportip1), Value(p.sender_transportip2), p.sender_udp1,
                                        p.sender_udp2, p.sender_ptime, Value(p.sender_codec), p.sender_width,
                                        p.sender_samplerate);
  }
  return body;
}

Value receiver_body_from_sdp(const DestinationSdpParams& p, const SdpSender& s) {
  Value body = receiver_head(p.label, p.ports, p.nics, p.samplerate, p.linkoffset);
  body["sender"] = sender_description(Value(s.transportip1), Value(s.transportip2), s.udp1, s.udp2, s.ptime, s.codec,
                                      s.numchannels, s.samplerate);
  return body;
}

std::string orvo_create_destination(std::string_view ip, HttpSession& session, const DestinationParams& params,
                                    int http_port, CreationTrace* trace) {
  const std::string stream_uuid = trace && trace->stream_uuid ? *trace->stream_uuid : new_stream_uuid();
  // The PUT reply is decoded before the read-back, so a non-JSON reply fails at once.
  return put_receiver(ip, session, receiver_body(params), params.ssm, stream_uuid, true, http_port, trace);
}

std::string orvo_create_destination_record(std::string_view ip, HttpSession& session, const Value& record,
                                           int http_port, CreationTrace* trace) {
  const std::string stream_uuid = trace && trace->stream_uuid ? *trace->stream_uuid : new_stream_uuid();
  // The caller's record is sent as it is, with no SSM query.
  return put_receiver(ip, session, record, std::nullopt, stream_uuid, true, http_port, trace);
}

std::string orvo_create_destination_sdp(std::string_view ip, HttpSession& session,
                                        const DestinationSdpParams& params, int http_port, CreationTrace* trace) {
  // An SDP that cannot describe the sender stops here, before any request.
  const SdpDescription sdp = read_sdp(params.src_sdp);
  const std::string stream_uuid = trace && trace->stream_uuid ? *trace->stream_uuid : new_stream_uuid();
  Value body = receiver_body_from_sdp(params, sdp.sender);
  // The PUT reply is decoded only if the read-back does not find the record.
  return put_receiver(ip, session, std::move(body), params.ssm, stream_uuid, false, http_port, trace);
}

// Keeps what follows the first occurrence of the UUID in the device's error text, with each ", "
// turned into one blank: "Stream X: bad ptime, codec" with UUID X gives ": bad ptime codec". Both
// an object without "error" and a text not naming the UUID throw ReplyShapeError.
std::string error_remainder(const Value& put_reply, std::string_view stream_uuid) {
  if (!put_reply.is_object() || !put_reply.contains("error")) {
    throw ReplyShapeError("the device refused the stream without an error text: " + describe_for_error(put_reply));
  }
  std::string text = value_text(put_reply["error"]);
  std::size_t at = text.find(stream_uuid);
  if (at == std::string::npos) {
    throw ReplyShapeError("the device's error text does not name the new stream: " +
                          describe_for_error(put_reply["error"]));
  }
  std::string rest = text.substr(at + stream_uuid.size());
  std::string out;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    // The comma and its following blank are replaced by one blank; a comma without a blank after
    // it is kept.
    if (rest[i] == ',' && i + 1 < rest.size() && rest[i + 1] == ' ') {
      out += ' ';
      ++i;
    } else {
      out += rest[i];
    }
  }
  return out;
}

}  // namespace orvo_module
