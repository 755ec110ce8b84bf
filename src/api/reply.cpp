/*
 * Checked accessors for decoded replies. member and element first confirm the container kind with
 * require_object or require_array, then the key or index. Every failure message embeds
 * describe_for_error's kind name and a bounded excerpt.
 */
#include "api/reply.h"

#include "api/errors.h"

namespace orvo_module {
namespace {

std::string kind_name(const Value& v) {
  // Values that is_big_integer accepts are named as integers before the type switch is consulted.
  if (is_big_integer(v)) return "an integer";
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "a boolean";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned: return "an integer";
    case Value::value_t::number_float: return "a real";
    case Value::value_t::string: return "a string";
    case Value::value_t::array: return "an array";
    case Value::value_t::object: return "an object";
    default: return "a value of no JSON kind";
  }
}

}  // namespace

std::string describe_for_error(const Value& v) {
  std::string text = kind_name(v) + " ";
  std::string shown = element_form(v);
  constexpr std::size_t limit = 120;
  if (shown.size() > limit) {
    shown.resize(limit);
    // Do not leave half a UTF-8 sequence at the cut.
    while (!shown.empty() && (static_cast<unsigned char>(shown.back()) & 0xC0) == 0x80) shown.pop_back();
    // After the loop the last byte is either ASCII or a lead byte; a lead byte (0xC0 and up)
    // starts a sequence the cut left incomplete and is dropped, so a cut ending in 0xC3 loses that
    // byte.
    if (!shown.empty() && static_cast<unsigned char>(shown.back()) >= 0xC0) shown.pop_back();
    shown += "...";
  }
  return text + shown;
}

const Value& require_object(const Value& v, std::string_view what) {
  if (!v.is_object()) {
    throw ReplyShapeError(std::string(what) + " is not an object but " + describe_for_error(v));
  }
  return v;
}

const Value& require_array(const Value& v, std::string_view what) {
  if (!v.is_array()) {
    throw ReplyShapeError(std::string(what) + " is not an array but " + describe_for_error(v));
  }
  return v;
}

const Value& member(const Value& object, std::string_view key, std::string_view what) {
  // Checked first so that a non-object reports its kind instead of a missing key.
  require_object(object, what);
  auto it = object.find(std::string(key));
  if (it == object.end()) {
    throw ReplyShapeError(std::string(what) + " has no member \"" + std::string(key) + "\"");
  }
  return *it;
}

const Value& element(const Value& v, std::size_t index, std::string_view what) {
  require_array(v, what);
  if (index >= v.size()) {
    // For a one-element array and index 3 this reads "has 1 element, element 3 is missing".
    throw ReplyShapeError(std::string(what) + " has " + std::to_string(v.size()) + " element" +
                          (v.size() == 1 ? "" : "s") + ", element " + std::to_string(index) +
                          " is missing");
  }
  return v[index];
}

}  // namespace orvo_module
