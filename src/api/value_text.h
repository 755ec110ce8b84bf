#pragma once
// Decoding of reply bodies and the text forms of decoded values: value text (the
// display form), JSON text (indented, for display results) and the two request
// body forms (compact JSON body, bare text body). All pure functions.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/utf8.h"

namespace orvo_module {

// A decoded JSON value; objects keep their members in the order received.
using Value = nlohmann::ordered_json;

// Deepest nesting of arrays and objects that decode_json accepts.
inline constexpr int max_json_depth = 512;

// Decodes a reply body. Integers too large for 64 bits keep their exact digits
// (see is_big_integer). Throws NotJsonError for text that is not one JSON value,
// for ill-formed UTF-8 and for nesting deeper than max_json_depth; `status` is
// carried in the error.
Value decode_json(std::string_view text, long status = 0);

// Integers beyond the 64-bit range are held as their decimal digits.
Value make_big_integer(std::string_view digits);
bool is_big_integer(const Value& v);
std::string big_integer_digits(const Value& v);

// Truth of a decoded value: false, null, 0, 0.0, "", [] and {} are false.
bool is_truthy(const Value& v);

// Shortest text that reads back as the same double, always with a fraction in
// plain form, exponent form below 1e-4 and from 1e16 up (1e-05, 1.5e-07, 1e+16).
// NaN and the infinities give "nan", "inf" and "-inf".
std::string format_real(double d);

// Value text: strings unquoted, True/False/None, arrays and objects with the
// element form of their contents.
std::string value_text(const Value& v);

// Element form: a string quoted and escaped as inside an array; any other value
// its value text.
std::string element_form(const Value& v);
std::string quoted_string(std::string_view utf8);

using text::append_utf8;
using text::is_valid_utf8;
using text::next_code_point;

// JSON text with `indent` spaces per level; members in insertion order, ASCII
// only (\u escapes), no newline after the last bracket. Throws ArgumentError for
// a string that is not valid UTF-8.
std::string json_text(const Value& v, int indent);

// Compact one-line JSON body with ", " and ": " separators, pure ASCII.
std::string json_body(const Value& v);

// Bare text body: a string's own text unquoted; any other value its JSON form
// (true, false, 125, -3).
std::string bare_text_body(const Value& v);
inline std::string bare_text_body(std::string_view text) { return std::string(text); }
inline std::string bare_text_body(const char* text) { return std::string(text); }
inline std::string bare_text_body(bool b) { return b ? "true" : "false"; }

}  // namespace orvo_module
