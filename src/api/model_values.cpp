/*
 * Pure decoders for identity replies that turn decoded JSON into a device type or host name,
 * throwing ReplyShapeError through reply.h's helpers on a wrong shape.
 */
#include "api/model_values.h"

#include "api/errors.h"
#include "api/reply.h"

namespace orvo_module {

std::optional<std::string> device_type_for_model_value(const Value& model) {
  if (model.is_string()) return models::device_type_for_model(model.get_ref<const std::string&>());
  if (model.is_null()) return std::nullopt;
  if (model.is_object() || model.is_array()) {
    throw ReplyShapeError("model is not a model string: " + describe_for_error(model));
  }
  // Only numbers and booleans reach here, and their value text becomes the type.
  return value_text(model);
}

std::string hostname_from_record(const Value& record) {
  const Value& hid = member(record, "hid", "hardware record");
  const Value& slot = member(record, "slot", "hardware record");
  const Value& primary = member(record, "primary", "hardware record");
  // For hid "A12", slot 3 and a truthy primary this gives "A12-3-pri.local".
  return value_text(hid) + "-" + value_text(slot) + (is_truthy(primary) ? "-pri.local" : "-sec.local");
}

}  // namespace orvo_module
