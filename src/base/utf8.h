#pragma once
// UTF-8 coding, strictly (no overlong forms, surrogates or values beyond U+10FFFF):
// the one text module that the device API client and the Tk layer both use.
// The standard library only.
#include <cstddef>
#include <string>
#include <string_view>

namespace text {

// Decodes the code point at `i` and moves past it; false, with `i` unchanged, for an
// ill-formed sequence.
bool next_code_point(std::string_view s, std::size_t& i, char32_t& cp);
// Appends one code point as UTF-8.
void append_utf8(std::string& out, char32_t cp);
bool is_valid_utf8(std::string_view s);

}  // namespace text
