#include "api/sdp_text.h"

#include <vector>

namespace orvo_module {
namespace {

// The lines of a text split at every line end (CRLF, CR or LF), without the line ends.
// A text that ends with a line end has no empty line after it.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') continue;
    lines.push_back(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

}  // namespace

std::string sdp_display_text(std::string_view sdp) {
  std::string out;
  out.reserve(sdp.size());
  for (std::size_t i = 0; i < sdp.size(); ++i) {
    if (sdp[i] == '\r') {
      out += '\n';
      if (i + 1 < sdp.size() && sdp[i + 1] == '\n') ++i;
    } else {
      out += sdp[i];
    }
  }
  return out;
}

std::string sdp_wire_text(std::string_view text) {
  std::vector<std::string_view> lines = lines_of(text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::string out;
  out.reserve(text.size() + lines.size());
  for (std::string_view line : lines) {
    out += line;
    out += "\r\n";
  }
  return out;
}

}  // namespace orvo_module
