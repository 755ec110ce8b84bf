#pragma once
// The model table (model string -> device type) and the host-name rule.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "api/value_text.h"

namespace orvo_module {

struct ModelEntry {
  std::string_view model;
  std::string_view type;
};

// All 33 rows, in table order.
const std::array<ModelEntry, 33>& model_table();

// The 17 distinct device types the table produces, in order of first appearance.
const std::array<std::string_view, 17>& device_types();

// The device type for a model string: the table's type, or the model unchanged.
std::string device_type_for_model(std::string_view model);

// The device type for a decoded model value: a string is looked up; null gives an
// absent type; a number or boolean stays as it is (its value text). An object or
// array (such as an error document) throws ReplyShapeError.
std::optional<std::string> device_type_for_model_value(const Value& model);

// "<hid>-<slot>-pri.local" when `primary` is true, "-sec.local" otherwise, from the
// hardware record. Throws ReplyShapeError when the record is not an object or lacks
// one of the three members.
std::string hostname_from_record(const Value& record);

}  // namespace orvo_module
