/*
 * Normalises, measures, compares and writes JSON values. Ordered gives objects a sorted form
 * without repeats, and SameValue depends on such an order, as it walks members side by side.
 * Writing and measuring run the same templates, with either a string or a counter as the output,
 * so a size and the bytes it announces can't drift apart. The functions that take a value recurse
 * once per nesting level, so their stack use grows with its depth.
 */
#include "app/bridge/src/value.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "base/text.h"

namespace brindlex::bridge {
namespace {

enum class NumberKind { kUnsigned, kSigned, kFloat };

// The order of the attempts gives the kinds: whatever fits uint64_t is unsigned, so signed is left
// for negatives. A number with a point or exponent is floating point even when whole, as 1e2 is,
// and so is an integer too large for both types, such as 18446744073709551616.
NumberKind KindOf(const std::string& digits) {
  if (digits.find_first_of(".eE") == std::string::npos) {
    if (ParseInt<uint64_t>(digits)) return NumberKind::kUnsigned;
    if (ParseInt<int64_t>(digits)) return NumberKind::kSigned;
  }
  return NumberKind::kFloat;
}

}  // namespace

json::Value Ordered(const json::Value& value) {
  if (const json::Array* elements = value.array()) {
    json::Array ordered;
    ordered.reserve(elements->size());
    for (const json::Value& element : *elements) ordered.push_back(Ordered(element));
    return ordered;
  }
  if (const json::Object* members = value.object()) {
    json::Object ordered;
    ordered.reserve(members->size());
    for (const json::Member& member : *members) {
      // The list stays sorted and free of repeats after each step, which the binary search needs.
      // For b:1, a:2, b:3, a goes in before b, then the second b replaces the value 1 with 3.
      const auto place = std::lower_bound(
          ordered.begin(), ordered.end(), member.name,
          [](const json::Member& held, const std::string& name) { return held.name < name; });
      if (place != ordered.end() && place->name == member.name) {
        place->value = Ordered(member.value);
      } else {
        ordered.insert(place, {member.name, Ordered(member.value)});
      }
    }
    return ordered;
  }
  return value;
}

size_t Depth(const json::Value& value) {
  size_t deepest = 0;
  if (const json::Array* elements = value.array()) {
    for (const json::Value& element : *elements) deepest = std::max(deepest, Depth(element));
    return deepest + 1;
  }
  if (const json::Object* members = value.object()) {
    for (const json::Member& member : *members) deepest = std::max(deepest, Depth(member.value));
    return deepest + 1;
  }
  return 0;
}

bool SameValue(const json::Value& a, const json::Value& b) {
  if (a.digits() && b.digits()) {
    const NumberKind kind = KindOf(*a.digits());
    // 1 and 1.0 stop here as different, while 1.5 and 1.50 go on to be compared as numbers.
    if (kind != KindOf(*b.digits())) return false;
    if (kind == NumberKind::kFloat) return a.number() == b.number();
    return *a.digits() == *b.digits() || a.integer<int64_t>() == b.integer<int64_t>() ||
           a.integer<uint64_t>() == b.integer<uint64_t>();
  }
  const json::Array* left_elements = a.array();
  const json::Array* right_elements = b.array();
  if (left_elements && right_elements) {
    // With both ends given, std::equal also returns false for arrays of different lengths.
    return std::equal(left_elements->begin(), left_elements->end(), right_elements->begin(),
                      right_elements->end(), SameValue);
  }
  const json::Object* left_members = a.object();
  const json::Object* right_members = b.object();
  if (left_members && right_members) {
    // Members are paired by position, so a:1, b:2 differs from b:2, a:1 unless both sides went
    // through Ordered.
    return std::equal(left_members->begin(), left_members->end(), right_members->begin(),
                      right_members->end(), [](const json::Member& x, const json::Member& y) {
                        return x.name == y.name && SameValue(x.value, y.value);
                      });
  }
  if (a.is_null() || b.is_null()) return a.is_null() && b.is_null();
  return a == b;
}

namespace {

// Counts what an append would add, so that a buffer can be sized before anything is written.
struct Counter {
  size_t size = 0;
  Counter& operator+=(char /*c*/) {
    ++size;
    return *this;
  }
  Counter& operator+=(std::string_view text) {
    size += text.size();
    return *this;
  }
};

template <typename Out>
void AppendStringTo(Out& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += kHex[(c >> 4) & 0xf];
          out += kHex[c & 0xf];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

template <typename Out>
void AppendCompactTo(Out& out, const json::Value& value) {
  if (value.is_null()) {
    out += "null";
  } else if (const bool* flag = value.boolean()) {
    out += *flag ? "true" : "false";
  } else if (const std::string* digits = value.digits()) {
    // The digits go out as they came, with no trip through a double: 1.50 stays 1.50.
    out += *digits;
  } else if (const std::string* text = value.string()) {
    AppendStringTo(out, *text);
  } else if (const json::Array* elements = value.array()) {
    out += '[';
    for (size_t i = 0; i < elements->size(); ++i) {
      if (i > 0) out += ',';
      AppendCompactTo(out, (*elements)[i]);
    }
    out += ']';
  } else if (const json::Object* members = value.object()) {
    out += '{';
    for (size_t i = 0; i < members->size(); ++i) {
      if (i > 0) out += ',';
      AppendStringTo(out, (*members)[i].name);
      out += ':';
      AppendCompactTo(out, (*members)[i].value);
    }
    out += '}';
  }
}

}  // namespace

void AppendString(std::string& out, std::string_view text) { AppendStringTo(out, text); }
void AppendCompact(std::string& out, const json::Value& value) { AppendCompactTo(out, value); }

// Reserving this much beyond the present length lets AppendCompact run without a reallocation,
// which would leave an old copy of the text in freed memory.
size_t CompactSize(const json::Value& value) {
  Counter counter;
  AppendCompactTo(counter, value);
  return counter.size;
}
// The outer quotes and the escapes count: a"b takes 6 bytes.
size_t StringSize(std::string_view text) {
  Counter counter;
  AppendStringTo(counter, text);
  return counter.size;
}

}  // namespace brindlex::bridge
