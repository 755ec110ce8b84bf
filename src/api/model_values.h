#pragma once
// The device type of a decoded model value and the host-name rule, over the model table.
#include <optional>
#include <string>

#include "api/value_text.h"
#include "models/model_table.h"

namespace orvo_module {

// The device type for a decoded model value: a string is looked up; null gives an
// absent type; a number or boolean stays as it is (its value text). An object or
// array (such as an error document) throws ReplyShapeError.
std::optional<std::string> device_type_for_model_value(const Value& model);

// "<hid>-<slot>-pri.local" when `primary` is true, "-sec.local" otherwise, from the
// hardware record. Throws ReplyShapeError when the record is not an object or lacks
// one of the three members.
std::string hostname_from_record(const Value& record);

}  // namespace orvo_module
