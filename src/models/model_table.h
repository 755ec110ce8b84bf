#pragma once
// The model table (model string -> device type) and the device types it produces. Shared by
// the client and the simulator; it needs nothing but the standard library.
#include <array>
#include <string>
#include <string_view>

namespace models {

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

}  // namespace models
