// Text into and out of Tcl: NUL and invalid UTF-8 become U+FFFD on the way in; Tcl's own
// forms (C0 80, surrogate pairs in three-byte form) become standard UTF-8 on the way out.
#include "app/tk/tcl_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;
const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(TclText, IntoTcl) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"a\0b"s, "a" + R + "b"},
      {"\0"s, R},
      {"B\xC3\xBChne", "B\xC3\xBChne"},                        // two-byte
      {"\xE2\x9F\xB3", "\xE2\x9F\xB3"},                        // three-byte
      {"Mic \xF0\x9F\x8E\xA4 1", "Mic \xF0\x9F\x8E\xA4 1"},    // four-byte: kept
      {"a\xFF" "b", "a" + R + "b"},                            // never a UTF-8 byte
      {"a\x80" "b", "a" + R + "b"},                            // lone continuation
      {"a\xC3", "a" + R},                                      // cut at the end
      {"\xC3(", R + "("},                                      // bad continuation
      {"\xC0\x80", R + R},                                     // overlong NUL
      {"\xE0\x80\xAF", R + R + R},                             // overlong
      {"\xED\xA0\xBD\xED\xB8\x80", R + R},                     // surrogates in three-byte form
      {"\xF4\x90\x80\x80", R + R + R + R},                     // above U+10FFFF
      {"\xF0\x9F\x8E", R},                                     // four-byte sequence cut short
      {"x\xE2\x9Fy", "x" + R + "y"},                           // three-byte sequence cut short
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(tk::to_tcl_text(in), out) << testing::PrintToString(in);
}

TEST(TclText, OutOfTcl) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"a\xC0\x80" "b", "a\0b"s},                                       // Tcl's NUL
      {"Mic \xED\xA0\xBC\xED\xBE\xA4 1", "Mic \xF0\x9F\x8E\xA4 1"},     // surrogate pair joined
      {"Mic \xF0\x9F\x8E\xA4 1", "Mic \xF0\x9F\x8E\xA4 1"},             // already standard
      {"\xED\xA0\xBC" "x", R + "x"},                                    // lone high surrogate
      {"x\xED\xBE\xA4", "x" + R},                                       // lone low surrogate
      {"B\xC3\xBChne \xE2\x9F\xB3", "B\xC3\xBChne \xE2\x9F\xB3"},
      {"\xFF", R},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(tk::from_tcl_text(in), out) << testing::PrintToString(in);
}

}  // namespace
