// Fuzz target: every decoder of device replies. Each either returns or throws
// one of the API client's error types; nothing else may happen.
#include <cstddef>
#include <cstdint>
#include <string>

#include "api/orvo_module.h"

using orvo_module::Value;

namespace {

// Swallows only ApiError and the types derived from it; any other exception leaves the fuzz target
// uncaught, which ends the process and is reported as a crash.
template <class F>
void guarded(F&& f) {
  try {
    f();
  } catch (const orvo_module::ApiError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Value v;
  try {
    // Input that is not JSON ends the run here, so every decoder below only sees values
    // decode_json accepted.
    v = orvo_module::decode_json(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const orvo_module::NotJsonError&) {
    return 0;
  }
  guarded([&] { (void)orvo_module::hardware_settings_list(v); });
  guarded([&] { (void)orvo_module::hardware_address_list(v); });
  guarded([&] { (void)orvo_module::hardware_display_text(v); });
  guarded([&] { (void)orvo_module::sync_settings_list(v); });
  guarded([&] { (void)orvo_module::sync_display_text(v); });
  guarded([&] { (void)orvo_module::label_map_from_collection(v); });
  guarded([&] { (void)orvo_module::sender_stream_lines("0f8fad5b-d9cb-469f-a165-70867728950e", v); });
  guarded([&] { (void)orvo_module::receiver_stream_lines("0f8fad5b-d9cb-469f-a165-70867728950e", v); });
  guarded([&] { (void)orvo_module::sdp_from_reply(v); });
  guarded([&] { (void)orvo_module::hostname_from_record(v); });
  guarded([&] { (void)orvo_module::device_type_for_model_value(v); });
  guarded([&] { (void)orvo_module::sender_uuid_of(v); });
  guarded([&] {
    // The index size % 7 - 1 runs from -1 to 5, so negative and out-of-range indices into the
    // decoded list are tried as well as valid ones.
    auto list = orvo_module::hardware_settings_list(v);
    (void)orvo_module::setting_text(list, static_cast<int>(size % 7) - 1, "list");
  });
  // Members under these keys are decoded again on their own, so decoders also get nested records,
  // and values of any other kind, as their top-level input.
  if (v.is_object()) {
    for (const char* key : {"hardware", "sender", "ptp"}) {
      auto it = v.find(key);
      if (it == v.end()) continue;
      guarded([&] { (void)orvo_module::hardware_display_text(*it); });
      guarded([&] { (void)orvo_module::receiver_stream_lines("x", *it); });
      guarded([&] { (void)orvo_module::sync_settings_list(*it); });
    }
  }
  return 0;
}
