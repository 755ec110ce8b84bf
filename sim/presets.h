#pragma once
// Device presets: a plausible whole state for every device type of the Morvek
// range, chosen by model string.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace morvek_sim {

struct Preset {
  nlohmann::ordered_json state;  // {"morvek": tree}
  int default_port_type = 16;    // type of port records made for streams
  std::string device_type;       // the type the model belongs to ("" when unknown)
};

// The state of a device reporting `model`, reachable at `address` (which becomes
// the address of its first network interface and shapes its identifiers). The type
// comes from the shared model table (models::model_table); a model string of no
// known type gets a generic I/O device under that model string. `name` is the
// device's name ("" for a default one).
Preset make_preset(std::string_view model, std::string_view address, std::string_view name = "");

}  // namespace morvek_sim
