#pragma once
// Text crossing into and out of Tcl.
//
// Outside text (device replies, logs, files, typed values) may hold any bytes. Tk stops
// copying a string at a NUL byte, and Tcl keeps invalid UTF-8 bytes as Latin-1
// characters, so both are replaced on the way in: NUL and every invalid UTF-8 sequence
// become U+FFFD. Valid UTF-8, characters outside the Basic Multilingual Plane included
// (four-byte sequences), passes unchanged: Tcl 8.6 reads them as a surrogate pair and Tk
// shows them as the one character.
//
// On the way out, Tcl's own forms are turned back into standard UTF-8: the two-byte NUL
// (C0 80) into a NUL byte, and a surrogate pair written as two three-byte sequences into
// the one four-byte sequence. What leaves is always valid UTF-8.
#include <string>
#include <string_view>

namespace tk {

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

// Outside text as Tcl is to receive it.
std::string to_tcl_text(std::string_view bytes);
// A Tcl string's bytes as standard UTF-8.
std::string from_tcl_text(std::string_view bytes);

}  // namespace tk
