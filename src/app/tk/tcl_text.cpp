#include "app/tk/tcl_text.h"

#include "base/utf8.h"

#include <cstdint>

namespace tk {
namespace {

bool plain_ascii(std::string_view bytes) {
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    if (b == 0 || b >= 0x80) return false;
  }
  return true;
}

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// One UTF-8 sequence at `at`: its code point and length, or a length of the maximal
// invalid prefix (at least 1) and a code point of -1. Surrogates written as three-byte
// sequences are decoded as such (code points D800 to DFFF); the caller decides.
struct Decoded {
  std::int32_t code_point;
  std::size_t length;
};

Decoded decode(std::string_view s, std::size_t at) {
  const auto b0 = static_cast<unsigned char>(s[at]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t need = 0;
  std::int32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {-1, 1};
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (at + i >= s.size()) return {-1, i};
    const auto b = static_cast<unsigned char>(s[at + i]);
    if (i == 1 ? (b < lo || b > hi) : !continuation(b)) return {-1, i};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1};
}

bool high_surrogate(std::int32_t cp) { return cp >= 0xD800 && cp <= 0xDBFF; }
bool low_surrogate(std::int32_t cp) { return cp >= 0xDC00 && cp <= 0xDFFF; }

}  // namespace

std::string to_tcl_text(std::string_view bytes) {
  if (plain_ascii(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  for (std::size_t at = 0; at < bytes.size();) {
    Decoded d = decode(bytes, at);
    if (d.code_point <= 0 || high_surrogate(d.code_point) || low_surrogate(d.code_point)) {
      out += kReplacementCharacter;
    } else {
      out.append(bytes.substr(at, d.length));
    }
    at += d.length;
  }
  return out;
}

std::string from_tcl_text(std::string_view bytes) {
  if (plain_ascii(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    // Tcl writes U+0000 as the two bytes C0 80.
    if (static_cast<unsigned char>(bytes[at]) == 0xC0 && at + 1 < bytes.size() &&
        static_cast<unsigned char>(bytes[at + 1]) == 0x80) {
      out += '\0';
      at += 2;
      continue;
    }
    Decoded d = decode(bytes, at);
    if (high_surrogate(d.code_point)) {
      Decoded next = at + d.length < bytes.size() ? decode(bytes, at + d.length) : Decoded{-1, 0};
      if (low_surrogate(next.code_point)) {
        text::append_utf8(out, 0x10000 + ((d.code_point - 0xD800) << 10) + (next.code_point - 0xDC00));
        at += d.length + next.length;
        continue;
      }
    }
    if (d.code_point < 0 || high_surrogate(d.code_point) || low_surrogate(d.code_point)) {
      out += kReplacementCharacter;
    } else {
      out.append(bytes.substr(at, d.length));
    }
    at += d.length;
  }
  return out;
}

}  // namespace tk
