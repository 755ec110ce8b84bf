/*
 * Gives the device tools their shared request helpers. get_document fetches a path, turns any
 * reply other than 2xx into a StatusFailure that carries the device's own error text, and decodes
 * the body as JSON; read_type and list_streams are built on it. device_failure_text maps the
 * device client's exceptions to one sentence for the user. Device supplies the display and JSON
 * forms of a device.
 */
#include "client/device_requests.h"

namespace device_ops {

bool accepted(long status) { return status >= 200 && status < 300; }

std::string Device::shown() const { return name.empty() ? address : name + " (" + address + ")"; }

Value Device::json() const { return Value{{"name", name.empty() ? Value(nullptr) : Value(name)}, {"address", address}}; }

std::string device_failure_text(const om::ApiError& e) {
  // Transport errors are split by kind: a timeout reads as no answer in time, anything else as
  // unreachable.
  if (const auto* t = dynamic_cast<const om::TransportError*>(&e)) {
    return std::string(t->kind() == om::TransportError::Kind::timeout ? "the device did not answer in time: "
                                                                        : "the device could not be reached: ") +
           e.what();
  }
  // Only HttpStatusError and NotJsonError give a status. For other errors it stays 0 and the
  // generic text is used, as it is for a NotJsonError with a 2xx status.
  long status = 0;
  if (const auto* h = dynamic_cast<const om::HttpStatusError*>(&e)) status = h->status();
  if (const auto* n = dynamic_cast<const om::NotJsonError*>(&e)) status = n->status();
  if (status != 0 && !accepted(status)) {
    const std::string what = e.what();
    // The status is named once, whether the client's message names it already or not.
    if (what.find("status " + std::to_string(status)) != std::string::npos) return "the device refused: " + what;
    return "the device answered with status " + std::to_string(status) + ": " + what;
  }
  return std::string("the device's answer could not be used: ") + e.what();
}

namespace {

// The device's own words for a refusal: the "error" member of its error document.
std::string refusal_text(const std::string& body) {
  // A body that is not JSON, or has no "error" member, gives an empty suffix, so the status
  // message stands alone. Decoding errors are swallowed here.
  try {
    Value doc = om::decode_json(body);
    if (doc.is_object() && doc.contains("error")) return " (" + om::value_text(doc["error"]) + ")";
  } catch (const om::ApiError&) {
  }
  return {};
}

}  // namespace

Value get_document(const Device& d, om::HttpSession& s, const std::string& path, int port) {
  om::HttpResponse reply = s.get(om::base_url(d.address, port) + path);
  if (!accepted(reply.status)) {
    throw StatusFailure("GET " + path + ": " + d.shown() + " answered with status " + std::to_string(reply.status) +
                            refusal_text(reply.body),
                        reply.status);
  }
  try {
    return om::decode_json(reply.body, reply.status);
  } catch (const om::NotJsonError& e) {
    // Thrown again with the path in front and the same status, so the message says which read
    // failed.
    throw om::NotJsonError("GET " + path + ": " + e.what(), reply.status);
  }
}

std::optional<std::string> read_type(const Device& d, om::HttpSession& s, int port) {
  return om::device_type_for_model_value(get_document(d, s, "/morvek/hardware/model", port));
}

std::vector<std::pair<std::string, std::string>> list_streams(const Device& d, om::HttpSession& s,
                                                              const std::string& direction, int port) {
  Value collection = get_document(d, s, "/morvek/" + direction, port);
  // The client's own reading checks the shape (records with a label).
  om::label_map_from_collection(collection);
  std::vector<std::pair<std::string, std::string>> out;
  // A null collection means no streams. Otherwise each member's key is the UUID and its "username"
  // member the label.
  if (collection.is_null()) return out;
  for (auto it = collection.begin(); it != collection.end(); ++it) {
    out.emplace_back(om::value_text(it.value()["username"]), it.key());
  }
  return out;
}

// Any word other than "senders" gives the receiver form.
std::string singular(const std::string& direction) { return direction == "senders" ? "sender" : "receiver"; }
std::string capital_singular(const std::string& direction) {
  return direction == "senders" ? "Sender" : "Receiver";
}

}  // namespace device_ops
