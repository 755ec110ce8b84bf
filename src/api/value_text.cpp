/*
 * Decodes reply bodies into ordered JSON values and turns values back into text. decode_json
 * drives the library's SAX parser through Decoder, which wraps the library's DOM builder, counts
 * nesting depth, and keeps integer literals too large for 64 bits as their digits in a binary
 * value tagged with big_integer_subtype. Two recursive families write text. append_value_text and
 * append_element give the display form (True/False/None, strings quoted inside containers).
 * append_json gives JSON with ASCII-only escapes, either compact or indented. Both send doubles
 * through format_real and big integers through big_integer_digits, and both throw ArgumentError
 * for a discarded value.
 */
#include "api/value_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

#include "api/errors.h"

namespace orvo_module {
namespace {

// The tag that marks a binary value as big-integer digits; is_big_integer needs the subtype both
// present and equal to this.
constexpr std::uint64_t big_integer_subtype = 0x42;

// Decoding: the library's own DOM builder, with big integers kept as digits and
// a depth limit so that display code can recurse safely.
class Decoder {
 public:
  using Json = Value;
  // The DOM builder writes straight into `root`, which decode_json then returns as it stands.
  explicit Decoder(Json& root) : dom_(root, true) {}

  bool null() { return dom_.null(); }
  bool boolean(bool b) { return dom_.boolean(b); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  // The lexer hands an integer literal to this path only when it does not fit 64 bits, so text
  // with no '.', 'e' or 'E' is such an integer and keeps its exact characters instead of the
  // rounded double. Example: 18446744073709551616 becomes a tagged binary holding those 20
  // characters, while 1.5 stays a double.
  bool number_float(Json::number_float_t v, const Json::string_t& text) {
    if (text.find_first_of(".eE") == std::string::npos) {
      Json::binary_t digits(std::vector<std::uint8_t>(text.begin(), text.end()), big_integer_subtype);
      return dom_.binary(digits);
    }
    return dom_.number_float(v, text);
  }
  bool string(Json::string_t& s) { return dom_.string(s); }
  bool binary(Json::binary_t& b) { return dom_.binary(b); }
  // enter() runs first, so a container past max_json_depth is refused before the builder opens it;
  // returning false stops sax_parse.
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool key(Json::string_t& k) { return dom_.key(k); }
  // Each end undoes its start's enter(), so depth_ counts the containers open at this point.
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  // Keeps the library's message for decode_json's report and returns false, so sax_parse returns
  // false instead of throwing.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    return false;
  }

  bool too_deep() const { return too_deep_; }
  const std::string& error() const { return error_; }

 private:
  // Pre-increments, so with max_json_depth 512 the 512th nested container is accepted and the
  // 513th sets too_deep_ and stops the parse; depth_ stays raised, but parsing ends at once.
  bool enter() {
    if (++depth_ > max_json_depth) {
      too_deep_ = true;
      return false;
    }
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  int depth_ = 0;
  bool too_deep_ = false;
  std::string error_;
};

// Printable as a display program would judge it: not a control, format,
// separator (other than space), surrogate, private-use or non-character.
bool is_printable(char32_t c) {
  struct Range {
    char32_t lo, hi;
  };
  // Ranges are sorted by start and do not overlap, so the scan below can stop at the first range
  // that begins past c.
  static constexpr Range not_printable[] = {
      {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},
      {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},
      {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},
      {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},
      {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
      {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
  };
  if ((c & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF of every plane
  for (const Range& r : not_printable) {
    // c lies past every earlier range and before this one, so it is in none of them. Example: 'A'
    // (U+0041) is past the first range and below the second, so it is printable.
    if (c < r.lo) return true;
    if (c <= r.hi) return false;
  }
  return true;
}

// Writes the low `digits` nibbles of v as lowercase hex, most significant first and zero-padded;
// higher bits are dropped. Example: 0xE9 with 4 digits gives "00e9".
void append_hex(std::string& out, char32_t v, int digits) {
  static const char hex[] = "0123456789abcdef";
  for (int k = digits - 1; k >= 0; --k) out += hex[(v >> (4 * k)) & 0xF];
}

// Declared ahead because it and append_value_text call each other for nested values.
void append_element(std::string& out, const Value& v);

// A top-level string goes in bare; inside containers, strings and object keys are quoted through
// append_element and quoted_string. Example: {"k": ["a", 1, null]} gives {'k': ['a', 1, None]}.
void append_value_text(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::string:
      out += v.get_ref<const std::string&>();
      return;
    case Value::value_t::boolean:
      out += v.get<bool>() ? "True" : "False";
      return;
    case Value::value_t::null:
      out += "None";
      return;
    case Value::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return;
    case Value::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return;
    case Value::value_t::number_float:
      out += format_real(v.get<double>());
      return;
    case Value::value_t::binary:
      out += big_integer_digits(v);
      return;
    case Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const Value& e : v) {
        if (!first) out += ", ";
        first = false;
        append_element(out, e);
      }
      out += ']';
      return;
    }
    case Value::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        out += quoted_string(it.key());
        out += ": ";
        append_element(out, it.value());
      }
      out += '}';
      return;
    }
    // A discarded value has no form and falls through to the throw below.
    case Value::value_t::discarded:
      break;
  }
  throw ArgumentError("value has no text form");
}

void append_element(std::string& out, const Value& v) {
  if (v.is_string()) {
    out += quoted_string(v.get_ref<const std::string&>());
  } else {
    append_value_text(out, v);
  }
}

// JSON string with ASCII-only escapes.
void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c;
    // Decodes one code point and advances i; ill-formed UTF-8 throws instead of being written.
    if (!next_code_point(s, i, c)) throw ArgumentError("text is not valid UTF-8");
    // Each `continue` skips the general handling below for the characters with short escapes.
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else if (c < 0x10000) {
      out += "\\u";
      append_hex(out, c, 4);
    } else {
      char32_t v = c - 0x10000;
      out += "\\u";
      append_hex(out, 0xD800 + (v >> 10), 4);
      out += "\\u";
      append_hex(out, 0xDC00 + (v & 0x3FF), 4);
    }
  }
  out += '"';
}

// indent < 0: compact body form; otherwise JSON text with that indentation.
void append_json(std::string& out, const Value& v, int indent, int level) {
  // Called only when indent >= 0, so the size_t casts never see a negative indent.
  auto newline = [&](int lvl) {
    out += '\n';
    out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(lvl), ' ');
  };
  switch (v.type()) {
    case Value::value_t::string:
      append_json_string(out, v.get_ref<const std::string&>());
      return;
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Value::value_t::null:
      out += "null";
      return;
    // The display text of integers and big integers is already plain JSON digits, so both forms
    // share it.
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::binary:
      append_value_text(out, v);
      return;
    case Value::value_t::number_float: {
      double d = v.get<double>();
      // NaN and the infinities are written as the tokens NaN, Infinity and -Infinity, not as
      // format_real's nan and inf.
      if (std::isnan(d)) {
        out += "NaN";
      } else if (std::isinf(d)) {
        out += d > 0 ? "Infinity" : "-Infinity";
      } else {
        out += format_real(d);
      }
      return;
    }
    case Value::value_t::array:
    case Value::value_t::object: {
      bool is_object = v.is_object();
      // Empty containers stay on one line even when indenting, so [] never gets an inner line
      // break.
      if (v.empty()) {
        out += is_object ? "{}" : "[]";
        return;
      }
      out += is_object ? '{' : '[';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        // In compact form ", " separates elements. In indented form "," ends the line and
        // newline() does the spacing. Example at indent 2: {"a": [1]} gives {, "a": [ indented by
        // 2, 1 indented by 4, ] indented by 2, then }.
        if (!first) out += indent < 0 ? ", " : ",";
        first = false;
        if (indent >= 0) newline(level + 1);
        if (is_object) {
          append_json_string(out, it.key());
          out += ": ";
        }
        append_json(out, it.value(), indent, level + 1);
      }
      // The closing bracket goes on its own line, at the container's own level.
      if (indent >= 0) newline(level);
      out += is_object ? '}' : ']';
      return;
    }
    case Value::value_t::discarded:
      break;
  }
  throw ArgumentError("value has no JSON form");
}

}  // namespace

Value decode_json(std::string_view text, long status) {
  Value root;
  Decoder decoder(root);
  bool ok = false;
  // Any library exception raised during the parse is turned into NotJsonError carrying the status.
  try {
    ok = Value::sax_parse(text.begin(), text.end(), &decoder);
  } catch (const nlohmann::json::exception& ex) {
    throw NotJsonError(std::string("reply is not JSON: ") + ex.what(), status);
  }
  // Checked before `ok`, because the depth refusal also makes the parse return false; this way it
  // gets its own message.
  if (decoder.too_deep()) {
    throw NotJsonError("reply is not usable JSON: nested deeper than " + std::to_string(max_json_depth) +
                           " levels",
                       status);
  }
  if (!ok) {
    // At most 60 bytes of the body, with control and non-ASCII bytes shown as '?', so the message
    // stays one printable line. A multibyte character becomes several '?'.
    std::string excerpt(text.substr(0, 60));
    for (char& c : excerpt) {
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '?';
    }
    throw NotJsonError("reply is not JSON (status " + std::to_string(status) + ", " +
                           std::to_string(text.size()) + " bytes, starting \"" + excerpt +
                           "\"): " + decoder.error(),
                       status);
  }
  return root;
}

// The characters are stored as given; nothing here checks that they are digits.
Value make_big_integer(std::string_view digits) {
  return Value::binary(std::vector<std::uint8_t>(digits.begin(), digits.end()), big_integer_subtype);
}

bool is_big_integer(const Value& v) {
  return v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == big_integer_subtype;
}

// Any other value throws, including a binary without the big-integer subtype.
std::string big_integer_digits(const Value& v) {
  if (!is_big_integer(v)) throw ArgumentError("value is not an integer");
  const auto& bytes = v.get_binary();
  return std::string(bytes.begin(), bytes.end());
}

bool is_truthy(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return false;
    case Value::value_t::boolean: return v.get<bool>();
    case Value::value_t::number_integer: return v.get<std::int64_t>() != 0;
    case Value::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
    case Value::value_t::number_float: return v.get<double>() != 0.0;
    case Value::value_t::string: return !v.get_ref<const std::string&>().empty();
    case Value::value_t::array:
    case Value::value_t::object: return !v.empty();
    case Value::value_t::binary: return true;  // a big integer is never zero
    case Value::value_t::discarded: return false;
  }
  // Reached only for a type value outside the listed enumerators.
  return false;
}

// Starts from the shortest scientific text and rebuilds it as plain or exponent form. The switch
// happens at the exponent: from -4 up to 15 the form is plain.
std::string format_real(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  if (d == 0.0) return std::signbit(d) ? "-0.0" : "0.0";
  char buf[64];
  // to_chars with a format but no precision gives the shortest text that reads back as the same
  // double, for example 1234.5 becomes "1.2345e+03".
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  std::size_t epos = sci.find('e');
  std::string digits;
  // The mantissa digits without the point: "1.2345" gives "12345", with exp 3.
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits += c;
  }
  int exp = std::stoi(std::string(sci.substr(epos + 1)));
  if (exp >= -4 && exp < 16) {
    if (exp >= 0) {
      std::size_t int_len = static_cast<std::size_t>(exp) + 1;
      // There are fewer digits than integer places, so zeros pad them: 1e3 gives digits "1" and
      // int_len 4, which makes "1000.0".
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        // Splits the digits after int_len places: "12345" with int_len 4 gives "1234.5".
        out += digits.substr(0, int_len);
        out += '.';
        out += digits.substr(int_len);
      }
    } else {
      // Zeros go between the point and the digits: 1.5e-04 gives digits "15" and exp -4, so three
      // zeros make "0.00015".
      out += "0.";
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out += digits;
    }
  } else {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int mag = exp < 0 ? -exp : exp;
    // The exponent has at least two digits: 1.5e-07 gives "1.5e-07", 1e16 gives "1e+16", and 1e300
    // gives "1e+300".
    if (mag < 10) out += '0';
    out += std::to_string(mag);
  }
  return out;
}

std::string value_text(const Value& v) {
  std::string out;
  append_value_text(out, v);
  return out;
}

std::string element_form(const Value& v) {
  std::string out;
  append_element(out, v);
  return out;
}

// Uses single quotes unless the text holds a single quote and no double quote. Example: it's gives
// "it's", and a'b"c gives 'a\'b"c'.
std::string quoted_string(std::string_view s) {
  bool has_single = s.find('\'') != std::string_view::npos;
  bool has_double = s.find('"') != std::string_view::npos;
  char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out;
  out.reserve(s.size() + 2);
  out += quote;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    char32_t c;
    if (!next_code_point(s, i, c)) {
      // Not valid UTF-8: show the offending byte as a hex escape.
      out += "\\x";
      append_hex(out, static_cast<unsigned char>(s[start]), 2);
      // Resumes at the byte after the bad one, whatever next_code_point left in i, so each bad
      // byte gets its own \x escape.
      i = start + 1;
      continue;
    }
    if (c == '\\') {
      out += "\\\\";
    } else if (c == static_cast<char32_t>(quote)) {
      out += '\\';
      out += quote;
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (!is_printable(c)) {
      if (c <= 0xFF) {
        out += "\\x";
        append_hex(out, c, 2);
      } else if (c <= 0xFFFF) {
        out += "\\u";
        append_hex(out, c, 4);
      } else {
        out += "\\U";
        append_hex(out, c, 8);
      }
    } else {
      // Printable code points are copied back as UTF-8, so letters outside ASCII stay readable.
      append_utf8(out, c);
    }
  }
  out += quote;
  return out;
}

std::string json_text(const Value& v, int indent) {
  // A negative indent is raised to 0, so json_text always gives the line-broken layout and never
  // the compact body form.
  if (indent < 0) indent = 0;
  std::string out;
  append_json(out, v, indent, 0);
  return out;
}

std::string json_body(const Value& v) {
  std::string out;
  // An indent of -1 selects the compact one-line layout in append_json.
  append_json(out, v, -1, 0);
  return out;
}

// Only a string goes out unquoted; everything else is the compact JSON body, for example 125 gives
// "125" and true gives "true".
std::string bare_text_body(const Value& v) {
  if (v.is_string()) return v.get<std::string>();
  return json_body(v);
}

}  // namespace orvo_module
