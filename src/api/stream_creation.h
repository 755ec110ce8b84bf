#pragma once
// Stream creation: senders and receivers. The tool names each new stream with a
// fresh stream UUID, PUTs the whole record to its path, reads it back and tells
// success from failure by that read-back. Each operation returns one message text.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http_session.h"
#include "api/sdp_reading.h"
#include "api/value_text.h"

namespace orvo_module {

inline constexpr int stream_creation_http_port = 50002;

// A new stream UUID: a random version-4 UUID in canonical lower-case text.
std::string new_stream_uuid();

// True when `text` is an IPv4 address in dotted-decimal form (four numbers 0 to
// 255 without leading zeros) or an IPv6 address, with nothing else around it.
// Typed device addresses are checked with this before any request goes to them.
bool is_ip_address(std::string_view text);

// --- senders -----------------------------------------------------------------------

struct SourceParams {
  std::string label;
  std::vector<long long> ports;
  std::optional<std::vector<std::string>> channels;  // nothing: "channels": null
  std::string transport_ip;
  long long udp_port = 0;
  std::string codec;
  std::vector<long long> nics;
  std::optional<std::string> sec_transport_ip;  // nothing: `transport_ip`
  std::optional<long long> sec_udp_port;        // nothing: `udp_port` + 2
  long long dscp = 34;
  long long ttl = 5;
  long long ptime = 0;  // microseconds; only the stream packet-time models take it
  long long ptype = 97;
};

// What a creation's PUT went to and how the device answered it, for callers that report
// more than the message. `stream_uuid`, when given, is the new record's UUID instead of a
// newly drawn one (a stream made again under the UUID that others refer to).
struct CreationTrace {
  std::optional<std::string> stream_uuid;  // in
  std::string path;                        // out: the PUT's path
  long status = 0;                         // out: the PUT's status; 0 when it got no answer
};

// The three record forms, chosen by the hardware record's "model" (exact match).
enum class SenderForm { gateway, stream_ptime, standard };
SenderForm sender_form_for_model(const Value& model);

// The sender record as it is PUT, from the caller's values and the hardware
// record's "model", "packettime" and "samplerate" (ReplyShapeError when one is
// missing or not a whole number).
Value sender_body(const SourceParams& params, const Value& hardware);

// Creates a sender: GET "/morvek/hardware", PUT the record (10 s connect and
// no-data limits), GET it back. Returns "Source stream created: <record URL>",
// "Error" followed by the error remainder when the device refused it, or, when the
// device accepted the PUT but the read-back failed (an error status, an answer that
// is no record, a transport failure), a message that says so and that the stream may
// exist (see Sessions). Other transport
// failures (TransportError), replies that are not JSON (NotJsonError) and a
// refusal without a usable error text (ReplyShapeError) are thrown.
std::string orvo_create_source(std::string_view ip, HttpSession& session, const SourceParams& params,
                               int http_port = stream_creation_http_port, CreationTrace* trace = nullptr);

// --- receivers ---------------------------------------------------------------------

struct DestinationParams {
  std::string label;
  std::vector<std::vector<long long>> ports;
  std::vector<long long> nics;
  std::optional<std::string> protocol;
  long long samplerate = 48000;
  std::optional<std::string> sender_hostname;
  std::optional<std::string> sender_uid;
  // The sender description (used when neither `no_sender` nor `orvo_source`).
  std::string sender_transportip1;
  std::string sender_transportip2;
  long long sender_udp1 = 0;
  long long sender_udp2 = 0;
  long long sender_width = 0;
  std::string sender_codec;
  long long sender_ptime = 125;
  long long sender_samplerate = 48000;
  long long linkoffset = 2000;
  bool orvo_source = true;
  bool no_sender = false;
  bool ssm = false;
};

struct DestinationSdpParams {
  std::string label;
  std::vector<std::vector<long long>> ports;
  std::vector<long long> nics;
  std::string src_sdp;
  long long samplerate = 48000;
  long long linkoffset = 2000;
  bool ssm = false;
};

// The "url" of a sender reference: "/morvek/senders/" + the value text of
// `sender_uid` for the protocol "morvek_hca", the value text alone otherwise
// (an absent UUID reads "None").
std::string sender_url(const std::optional<std::string>& protocol, const std::optional<std::string>& sender_uid);

// The receiver record without "ssm" (which only devices that support it get).
Value receiver_body(const DestinationParams& params);
Value receiver_body_from_sdp(const DestinationSdpParams& params, const SdpSender& sender);

// Creates a receiver whose sender is a reference, a description or none. Returns
// "Destination stream created: <record URL>", "Error" + the error remainder, the
// accepted-but-unread message (as for senders), or, when the device cannot be reached
// before it accepted the record, the connection-error message.
std::string orvo_create_destination(std::string_view ip, HttpSession& session, const DestinationParams& params,
                                    int http_port = stream_creation_http_port, CreationTrace* trace = nullptr);

// The same for a whole receiver record as given (one read from a device and made again):
// no SSM query, the record's own members go as they are. Same messages.
std::string orvo_create_destination_record(std::string_view ip, HttpSession& session, const Value& record,
                                           int http_port = stream_creation_http_port,
                                           CreationTrace* trace = nullptr);

// The same, the sender description read from an SDP text by read_sdp. An SDP that
// cannot describe the sender throws SdpUnreadable before any request is sent.
std::string orvo_create_destination_sdp(std::string_view ip, HttpSession& session,
                                        const DestinationSdpParams& params,
                                        int http_port = stream_creation_http_port, CreationTrace* trace = nullptr);

// The text after the first occurrence of `stream_uuid` in the value text of the
// "error" member of a refusal, with every ", " replaced by " ". ReplyShapeError
// when there is no "error" member or it does not hold the UUID.
std::string error_remainder(const Value& put_reply, std::string_view stream_uuid);

}  // namespace orvo_module
