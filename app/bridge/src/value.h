#pragma once

#include <cstddef>
#include <string>

#include "base/json_value.h"

namespace brindlex::bridge {

// The form in which the program keeps a value from the pipe: every object's members in ascending
// byte order of their names, the last of repeated names kept. Numbers keep their digits.
json::Value Ordered(const json::Value& value);

// How deeply arrays and objects nest: 0 for a scalar, 1 for [] or {}.
size_t Depth(const json::Value& value);

// Equal in the program's sense: numbers only when of the same kind (non-negative integer, negative
// integer, floating point) and equal in value, the floating-point ones compared numerically;
// objects member by member in order.
bool SameValue(const json::Value& a, const json::Value& b);

// Appends `value` as compact JSON, objects' members as they are held. Only what JSON requires is
// escaped, so that the bytes can be wiped afterwards: nothing is built beside `out`.
void AppendCompact(std::string& out, const json::Value& value);

// Appends `text` as a JSON string.
void AppendString(std::string& out, std::string_view text);

// How many bytes the two appends above would add.
size_t CompactSize(const json::Value& value);
size_t StringSize(std::string_view text);

}  // namespace brindlex::bridge
