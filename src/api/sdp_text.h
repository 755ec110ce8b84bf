#pragma once
// The line ends of an SDP text: as a text field shows it, and as SDP writes it (CRLF).
#include <string>
#include <string_view>

namespace orvo_module {

// The SDP with each of its line ends (CRLF, a lone CR or a lone LF) as one "\n", which is
// what a text widget shows as a line break.
std::string sdp_display_text(std::string_view sdp);

// The SDP a text field holds, written as SDP writes it: each line end (LF, CR or CRLF)
// becomes CRLF and the last line is ended too. Empty lines at the end (a text field keeps
// a line break after its last line) are dropped; an empty text stays empty.
std::string sdp_wire_text(std::string_view text);

}  // namespace orvo_module
