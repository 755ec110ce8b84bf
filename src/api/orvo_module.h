#pragma once
// orvo_module: the device API client. A flat set of stateless operations, each
// taking the device address first, the HTTP session second, its own parameters
// next and the service port `http_port` (default 50002) last. Each runs on its
// caller's thread and returns values or display text; every failure is thrown as
// one of the types of api/errors.h.
//
// Pure logic (value text, JSON text, body writers, model table, host-name rule,
// reply decoders) lives in free functions that can be called without a device.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/errors.h"
#include "api/http_session.h"
#include "api/model_values.h"
#include "api/reply.h"
#include "api/value_text.h"
#include "api/stream_creation.h"
#include "api/stream_changes.h"
#include "api/settings_writes.h"
#include "api/ports.h"

namespace orvo_module {

inline constexpr int default_http_port = 50002;

// ---------------------------------------------------------------------------
// Requests

// "http://" + address + ":" + port. The address must be a dotted-decimal IPv4
// address (ArgumentError otherwise), so that no text can change the URL's host.
std::string base_url(std::string_view ip, int http_port = default_http_port);

// A text placed into a URL path as one segment: letters, digits, "-", "_" and "~"
// as they are, every other byte percent-encoded (so a stream UUID goes unchanged,
// while "/", "?", "#" or ".." typed by a user cannot change the path).
std::string path_segment(std::string_view text);

// One request to `path` (from "/morvek" on) and its reply decoded as JSON,
// whatever the status. Throws TransportError or NotJsonError.
Value get_json(std::string_view ip, HttpSession& session, std::string_view path, int http_port,
               std::optional<RequestTimeout> timeout = std::nullopt);
Value send_json(HttpMethod method, std::string_view ip, HttpSession& session, std::string_view path,
                std::optional<std::string_view> body, int http_port,
                std::optional<RequestTimeout> timeout = std::nullopt);

// ---------------------------------------------------------------------------
// Device identity

// The device type: the model table's type for the device's model string, or the
// model string itself. A null model gives an absent type; a number or boolean
// its value text; an object or array (an error document) throws ReplyShapeError.
std::optional<std::string> get_type(std::string_view ip, HttpSession& session, int http_port = default_http_port);

// The decoded value of "/morvek/hardware/limits/supportssourcespecificmulticast",
// unchanged; callers use its truth (is_truthy).
Value get_ssm_capability(std::string_view ip, HttpSession& session, int http_port = default_http_port);

// The host name of the device's control card (hostname_from_record), read with
// the 10-second connect and no-data limits.
std::string get_hostname(std::string_view ip, HttpSession& session, int http_port = default_http_port);

// ---------------------------------------------------------------------------
// Hardware and PTP records

// Result of get_hardware_info / get_sync_info: nothing (display form asked for
// without `child`), a text (one list element's value text, or the display text),
// or a list of decoded values (settings list or address list).
using InfoResult = std::variant<std::monostate, std::string, std::vector<Value>>;

InfoResult get_hardware_info(std::string_view ip, HttpSession& session, int returnindex = -1, bool child = false,
                             bool dropdowns = false, bool just_addresses = false,
                             int http_port = default_http_port);
InfoResult get_sync_info(std::string_view ip, HttpSession& session, int returnindex = -1, bool child = false,
                         bool dropdowns = false, int http_port = default_http_port);

// Typed forms of the same reads.
std::vector<Value> get_hardware_settings(std::string_view ip, HttpSession& session,
                                         int http_port = default_http_port);
std::string get_hardware_setting_text(std::string_view ip, HttpSession& session, int index,
                                      int http_port = default_http_port);
std::vector<Value> get_hardware_addresses(std::string_view ip, HttpSession& session,
                                          int http_port = default_http_port);
std::string get_hardware_display_text(std::string_view ip, HttpSession& session,
                                      int http_port = default_http_port);
std::vector<Value> get_sync_settings(std::string_view ip, HttpSession& session, int http_port = default_http_port);
std::string get_sync_setting_text(std::string_view ip, HttpSession& session, int index,
                                  int http_port = default_http_port);
std::string get_sync_display_text(std::string_view ip, HttpSession& session, int http_port = default_http_port);

// Reply decoders (pure). Each throws ReplyShapeError for a missing member or a
// member of the wrong shape.
std::vector<Value> hardware_settings_list(const Value& hardware);  // 5 values
std::vector<Value> hardware_address_list(const Value& hardware);   // 4 per interface
std::string hardware_display_text(const Value& hardware);          // JSON text, indent 3
std::vector<Value> sync_settings_list(const Value& ptp);           // 12 values
std::string sync_display_text(const Value& ptp);                   // JSON text, indent 3
// The value text of element `index` of a settings list; ArgumentError beyond its end.
std::string setting_text(const std::vector<Value>& list, int index, std::string_view what);

// ---------------------------------------------------------------------------
// Streams

// Label -> stream UUID, ascending by label (code-point order).
using LabelMap = std::map<std::string, std::string>;

// The label maps of the device's senders / receivers; absent when the device
// answers null (which is also written to the diagnostic log).
std::optional<LabelMap> get_sender_uuids(std::string_view ip, HttpSession& session,
                                         int http_port = default_http_port);
std::optional<LabelMap> get_receiver_uuids(std::string_view ip, HttpSession& session,
                                           int http_port = default_http_port);

// The stream details of one stream as display lines: 16 for a sender; 8, 14 or 10
// for a receiver. `direction` is "senders" or "receivers".
std::vector<std::string> get_single_stream_info(std::string_view ip, HttpSession& session,
                                                std::string_view stream_uuid, std::string_view direction,
                                                int http_port = default_http_port);

// The SDP text of a sender, exactly as the device gives it; for a reply of another
// shape (such as a not-found document), the value text of the whole reply.
std::string get_sdp(std::string_view ip, HttpSession& session, std::string_view stream_uuid,
                    int http_port = default_http_port);

// Reply decoders (pure).
// nullopt for a null collection; ReplyShapeError for members that are not records
// with "username".
std::optional<LabelMap> label_map_from_collection(const Value& collection);
std::vector<std::string> sender_stream_lines(std::string_view stream_uuid, const Value& record);
std::vector<std::string> receiver_stream_lines(std::string_view stream_uuid, const Value& record);
std::string sdp_from_reply(const Value& reply);
// The sender UUID of a receiver's "sender" member, when it holds one.
std::optional<std::string> sender_uuid_of(const Value& sender);

}  // namespace orvo_module
