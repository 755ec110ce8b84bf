#pragma once
// Checked access to decoded replies: each helper throws ReplyShapeError with a
// message naming what was missing or of the wrong shape.
#include <cstddef>
#include <string>
#include <string_view>

#include "api/value_text.h"

namespace orvo_module {

// A short, printable excerpt of a value for error messages.
std::string describe_for_error(const Value& v);

// The member `key` of `object`; `what` names the object in the message.
const Value& member(const Value& object, std::string_view key, std::string_view what);

// `v` itself when it is an object / an array.
const Value& require_object(const Value& v, std::string_view what);
const Value& require_array(const Value& v, std::string_view what);

// Element `index` of the array `v`.
const Value& element(const Value& v, std::size_t index, std::string_view what);

}  // namespace orvo_module
