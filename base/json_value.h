#pragma once

#include <concepts>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/text.h"

namespace brindlex::json {

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;  // in document order, repeated names included

// Any JSON value. A number keeps its digits, so it is passed on exactly. The default value is
// absent, which is written as null but lets a record tell a missing member from a null one.
//
//   json::Value body = json::Object{{"id", 7}, {"tags", json::Array{"a", "b"}}};
class Value {
 public:
  // NOLINTBEGIN(google-explicit-constructor)
  Value() = default;
  Value(std::nullptr_t);
  Value(std::same_as<bool> auto flag);
  template <std::integral T>
  requires(!std::same_as<T, bool>) Value(T number);
  Value(double number);  // null if it is not finite
  Value(std::string text);
  Value(std::string_view text);
  Value(const char* text);
  Value(Array elements);
  Value(Object members);
  // NOLINTEND(google-explicit-constructor)

  bool present() const { return !std::holds_alternative<std::monostate>(data_); }
  bool is_null() const { return !present() || std::holds_alternative<std::nullptr_t>(data_); }

  // Each is null unless the value is of that kind.
  const bool* boolean() const { return std::get_if<bool>(&data_); }
  const std::string* string() const { return std::get_if<std::string>(&data_); }
  const Array* array() const { return std::get_if<Array>(&data_); }
  Array* array() { return std::get_if<Array>(&data_); }
  const Object* object() const { return std::get_if<Object>(&data_); }
  Object* object() { return std::get_if<Object>(&data_); }
  const std::string* digits() const;

  // The number, if it is written without fraction or exponent and fits T.
  template <std::integral T = int64_t>
  std::optional<T> integer() const {
    return digits() ? ParseInt<T>(*digits()) : std::nullopt;
  }
  std::optional<double> number() const;

  // "null", "bool", "number", "string", "array" or "object".
  std::string_view kind() const;

  // The last member of exactly that name; absent if there is none or this is no object.
  const Value& operator[](std::string_view name) const;

  // Replaces or adds a member, first making this an object if it is not one.
  void Set(std::string_view name, Value value);

  // Equal when written alike.
  bool operator==(const Value& other) const;

 private:
  friend class TreeBuilder;
  struct Number {
    std::string digits;
  };

  std::variant<std::monostate, std::nullptr_t, bool, Number, std::string, Array, Object> data_;
};

struct Member {
  std::string name;
  Value value;
};

// Defined here rather than in the class: each constructor instantiates the destructor of an Object,
// which needs Member complete.
inline Value::Value(std::nullptr_t) : data_(nullptr) {}
inline Value::Value(std::same_as<bool> auto flag) : data_(flag) {}
template <std::integral T>
requires(!std::same_as<T, bool>) inline Value::Value(T number)
    : data_(Number{std::to_string(number)}) {}
inline Value::Value(std::string text) : data_(std::move(text)) {}
inline Value::Value(std::string_view text) : data_(std::string(text)) {}
inline Value::Value(const char* text) : data_(std::string(text)) {}
inline Value::Value(Array elements) : data_(std::move(elements)) {}
inline Value::Value(Object members) : data_(std::move(members)) {}

// The deepest nesting that Parse accepts, which bounds every recursion over a parsed value.
inline constexpr size_t kMaxDepth = 256;

enum class Mode {
  // Invalid UTF-8 and lone surrogates become U+FFFD, a repeated member is applied again, and a
  // record's members match in any case.
  kLenient,
  // All of those are refused, and a member in another case is unknown.
  kStrict,
};

// Reads exactly one value. An error never quotes the text, which may hold a secret.
Result<Value> Parse(std::string_view text, Mode mode = Mode::kLenient);

// On one line without spaces, or indented by two. Invalid UTF-8 becomes U+FFFD, and "<", ">", "&",
// U+2028 and U+2029 are escaped, so the result is also safe inside a script.
std::string Write(const Value& value);
std::string WriteIndented(const Value& value);

std::ostream& operator<<(std::ostream& out, const Value& value);

}  // namespace brindlex::json
