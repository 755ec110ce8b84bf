/*
 * Converts between device setting values and the texts users see and type. parse_whole_number does
 * its own digit loop so that blanks, a sign and each error case are handled exactly; level_tenths
 * builds on it, and level_label goes the other way from a JSON number. The PTP interval tables are
 * ordered key/label vectors searched linearly in either direction. default_link_offset picks an
 * offset from the packet-time text. No function keeps state, so they can be called in any order.
 */
#include "api/settings_text.h"

#include <cctype>
#include <cmath>
#include <stdexcept>

namespace orvo_module {
namespace {

// The size test comes first so that the start position given to compare can never wrap below zero.
bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

const IntervalMap announce_values = {
    {"-2", "250ms"}, {"-1", "500ms"}, {"0", "1s"}, {"1", "2s"}, {"2", "4s"}, {"3", "8s"},
};

const IntervalMap sync_values = {
    {"-7", "7.8125ms"}, {"-6", "15.625ms"}, {"-5", "31.250ms"}, {"-4", "62.500ms"}, {"-3", "125ms"},
    {"-2", "250ms"},    {"-1", "500ms"},    {"0", "1s"},        {"1", "2s"},        {"2", "4s"},
    {"3", "8s"},        {"4", "16s"},       {"5", "32s"},       {"6", "64s"},       {"7", "128s"},
};

// Linear scan in table order; the first pair whose key matches gives the label.
std::optional<std::string> interval_label(const IntervalMap& map, const std::string& key) {
  for (const auto& [k, label] : map) {
    if (k == key) return label;
  }
  return std::nullopt;
}

// The reverse lookup, also first match in table order; a label is compared as exact text, so "1 s"
// does not find "1s".
std::optional<std::string> interval_key(const IntervalMap& map, const std::string& label) {
  for (const auto& [key, l] : map) {
    if (l == label) return key;
  }
  return std::nullopt;
}

// Surrounding blanks are any std::isspace characters; blanks between the sign and the digits, or
// inside the digits, are rejected.
long long parse_whole_number(const std::string& text) {
  // Typed to return long long only so that `return fail();` fits this function; it always throws.
  auto fail = [&]() -> long long { throw std::invalid_argument("not a whole number: '" + text + "'"); };
  size_t begin = 0, end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  size_t i = begin;
  bool negative = false;
  // A '+' is consumed like a '-' but leaves `negative` false.
  if (i < end && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // An empty text, an all-blank text and a bare sign all fail here.
  if (i == end) return fail();
  unsigned long long value = 0;
  constexpr unsigned long long limit = 9223372036854775807ULL;  // LLONG_MAX
  for (; i < end; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!std::isdigit(c)) return fail();
    value = value * 10 + (c - '0');
    // The running value is checked after each digit, allowing one more than LLONG_MAX for a
    // negative number so that "-9223372036854775808" is accepted while "9223372036854775808"
    // throws out_of_range.
    if (value > limit + (negative ? 1 : 0)) throw std::out_of_range("number too large: '" + text + "'");
  }
  // LLONG_MIN's magnitude has no long long form, so it is built as -LLONG_MAX - 1; any other value
  // is simply negated ("-42" gives -42).
  if (negative) return value == limit + 1 ? (-static_cast<long long>(limit) - 1) : -static_cast<long long>(value);
  return static_cast<long long>(value);
}

std::string level_label(const Value& tenths, const std::string& unit) {
  long long whole = 0;
  // Integer division truncates toward zero, so -185 gives -18, not -19.
  if (tenths.is_number_integer() && !is_big_integer(tenths)) {
    whole = tenths.is_number_unsigned() ? static_cast<long long>(tenths.get<unsigned long long>() / 10)
                                        : tenths.get<long long>() / 10;
  } else if (tenths.is_number_float()) {
    // Reals are divided and then cut toward zero: 185.9 gives 18.59, then 18. The 9e15 bound keeps
    // the cast to long long defined.
    double v = std::trunc(tenths.get<double>() / 10);
    if (!std::isfinite(v) || std::fabs(v) > 9e15) throw std::invalid_argument("running level out of range");
    whole = static_cast<long long>(v);
  } else {
    // Strings, booleans, null and big integers all end here.
    throw std::invalid_argument("running level is not a number: " + value_text(tenths));
  }
  return std::to_string(whole) + unit;
}

std::string default_link_offset(const std::string& packet_time) {
  // Exact text matches only, so " 1000" or "1000.0" gets the fallback "2000".
  if (packet_time == "1000") return "20000";
  if (packet_time == "250") return "4000";
  return "2000";
}

std::string level_tenths(const std::string& label) {
  std::string number = label;
  // At most one suffix is removed, and only with its leading blank: "18dBu" keeps its letters and
  // fails as not a whole number.
  for (const char* suffix : {" dBu", " dB"}) {
    if (ends_with(number, suffix)) {
      number.resize(number.size() - std::string(suffix).size());
      break;
    }
  }
  long long level = parse_whole_number(number);
  // The bound is checked before multiplying by ten, keeping the product well inside 64 bits: "-3
  // dB" gives "-30".
  if (level > 100000000 || level < -100000000) throw std::out_of_range("level out of range: '" + label + "'");
  return std::to_string(level * 10);
}

}  // namespace orvo_module
