// Fuzz target: reply decoding and the text forms of decoded values.
// Invariants: no crash; the body form is pure ASCII and decodes back to the same
// value; the JSON text decodes back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/errors.h"
#include "api/value_text.h"

using orvo_module::Value;

namespace {

bool has_nan(const Value& v) {
  if (v.is_number_float()) return v.get<double>() != v.get<double>();
  if (v.is_array() || v.is_object()) {
    for (const auto& e : v) {
      if (has_nan(e)) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)orvo_module::quoted_string(text);
  if (size >= sizeof(double)) {
    double d;
    std::memcpy(&d, data, sizeof d);
    std::string real = orvo_module::format_real(d);
    if (d == d && real != "inf" && real != "-inf") {
      if (std::strtod(real.c_str(), nullptr) != d) std::abort();
    }
  }
  Value v;
  try {
    v = orvo_module::decode_json(text);
  } catch (const orvo_module::NotJsonError&) {
    return 0;
  }
  (void)orvo_module::value_text(v);
  (void)orvo_module::element_form(v);
  (void)orvo_module::is_truthy(v);
  std::string body = orvo_module::json_body(v);
  for (unsigned char c : body) {
    if (c >= 0x80) std::abort();
  }
  std::string indented = orvo_module::json_text(v, 3);
  if (!has_nan(v)) {
    if (orvo_module::decode_json(body) != v) std::abort();
    if (orvo_module::decode_json(indented) != v) std::abort();
  }
  return 0;
}
