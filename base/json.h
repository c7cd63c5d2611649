#pragma once

#include <concepts>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/json_value.h"
#include "base/time.h"

// Maps records to JSON and back. A record lists its members once, in the order they are written:
//
//   struct Node {
//     std::string id;
//     std::optional<int> load;
//
//     void Describe(json::Fields& field) {
//       field("id", id);
//       field("load", load, json::kOmitEmpty);
//     }
//   };
//
// A member is a bool, number, string, WallTime (RFC 3339), Value (taken as it is), record, or an
// optional, vector or string-keyed map of those. Any other type, an enum included, gives itself a
// form with two functions in its own namespace:
//
//   json::Value ToJson(const T& value);
//   Result<> FromJson(const json::Value& in, T& value);  // is handed null too
//
// Reading ignores unknown members and leaves missing ones as they were. Null empties an optional, a
// vector or a map, and leaves anything else alone. A value of the wrong kind is an error; the
// members after it are still read, and the first error is the one reported.
namespace brindlex::json {

enum Option : unsigned {
  kAlways = 0,
  kOmitEmpty = 1,    // not written when it is "", false, 0, empty, absent or an unset time
  kNullIfEmpty = 2,  // written as null in those cases
  kRequired = 4,     // reading fails if it is missing or null
};

template <typename T>
Value Encode(const T& value);

template <typename T>
Result<> DecodeInto(const Value& in, T& out, Mode mode = Mode::kLenient);

// The members of one record, as its Describe lists them.
class Fields {
 public:
  template <typename T>
  void operator()(std::string_view name, T& member, unsigned options = kAlways) {
    fields_.push_back({
        .name = name,
        .member = &member,
        .options = options,
        .is_empty = [](const void* self) { return IsEmpty(*static_cast<const T*>(self)); },
        .encode = [](const void* self) { return json::Encode(*static_cast<const T*>(self)); },
        .decode = [](const Value& in, void* self,
                     Mode mode) { return DecodeInto(in, *static_cast<T*>(self), mode); },
    });
  }

  Value ToObject() const;
  Result<> ReadFrom(const Value& in, Mode mode) const;

 private:
  struct Field {
    std::string_view name;
    void* member;
    unsigned options;
    bool (*is_empty)(const void*);
    Value (*encode)(const void*);
    Result<> (*decode)(const Value&, void*, Mode);
  };

  template <typename T>
  static bool IsEmpty(const T& value) {
    if constexpr (std::is_same_v<T, Value>) {
      return !value.present();
    } else if constexpr (requires { value.has_value(); }) {
      return !value.has_value();
    } else if constexpr (requires { value.empty(); }) {
      return value.empty();
    } else if constexpr (std::is_scalar_v<T> || std::is_same_v<T, WallTime>) {
      return value == T{};
    } else {
      return false;
    }
  }

  const Field* Find(std::string_view name, Mode mode) const;

  std::vector<Field> fields_;
};

// The error for finding `in` where a value of another kind belongs.
Error WrongKind(const Value& in, std::string_view wanted);

namespace internal {

template <typename T, template <typename...> typename Template>
inline constexpr bool kIs = false;
template <template <typename...> typename Template, typename... Arguments>
inline constexpr bool kIs<Template<Arguments...>, Template> = true;

template <typename T>
Fields FieldsOf(const T& record) {
  // Describe only hands out its members' addresses, and writing only reads through them.
  Fields fields;
  const_cast<T&>(record).Describe(fields);
  return fields;
}

Value EncodeTime(WallTime time);
Result<> DecodeScalar(const Value& in, bool& out);
Result<> DecodeScalar(const Value& in, double& out);
Result<> DecodeScalar(const Value& in, std::string& out);
Result<> DecodeScalar(const Value& in, WallTime& out);

template <std::integral T>
Result<> DecodeScalar(const Value& in, T& out) {
  const std::optional<T> number = in.integer<T>();
  if (!number) return WrongKind(in, "whole number in range");
  out = *number;
  return {};
}

inline void KeepFirstError(Result<>& first, Result<> next) {
  if (first) first = std::move(next);
}

template <typename T>
Result<> DecodeList(const Value& in, std::vector<T>& out, Mode mode) {
  const Array* elements = in.array();
  if (!elements) return WrongKind(in, "array");
  Result<> result;
  out.clear();
  for (const Value& element : *elements) {
    KeepFirstError(result, DecodeInto(element, out.emplace_back(), mode));
  }
  return result;
}

template <typename Map>
Result<> DecodeMap(const Value& in, Map& out, Mode mode) {
  const Object* members = in.object();
  if (!members) return WrongKind(in, "object");
  Result<> result;
  for (const auto& [name, value] : *members) {
    typename Map::mapped_type element{};
    KeepFirstError(result, DecodeInto(value, element, mode));
    out.insert_or_assign(name, std::move(element));
  }
  return result;
}

}  // namespace internal

template <typename T>
Value Encode(const T& value) {
  if constexpr (internal::kIs<T, std::optional>) {
    return value ? json::Encode(*value) : Value(nullptr);
  } else if constexpr (std::is_same_v<T, WallTime>) {
    return internal::EncodeTime(value);
  } else if constexpr (std::is_constructible_v<Value, const T&> && !std::is_enum_v<T>) {
    return Value(value);
  } else if constexpr (internal::kIs<T, std::vector>) {
    Array elements;
    for (const auto& element : value) elements.push_back(json::Encode(element));
    return elements;
  } else if constexpr (internal::kIs<T, std::map>) {
    Object members;
    for (const auto& [name, element] : value) members.push_back({name, json::Encode(element)});
    return members;
  } else if constexpr (requires(T record, Fields fields) { record.Describe(fields); }) {
    return internal::FieldsOf(value).ToObject();
  } else {
    return ToJson(value);
  }
}

template <typename T>
Result<> DecodeInto(const Value& in, T& out, Mode mode) {
  if constexpr (std::is_same_v<T, Value>) {
    out = in;
    return {};
  } else if constexpr (internal::kIs<T, std::optional> || internal::kIs<T, std::vector> ||
                       internal::kIs<T, std::map>) {
    if (in.is_null()) {
      out = T();
      return {};
    }
    if constexpr (internal::kIs<T, std::optional>) {
      if (!out) out = typename T::value_type();
      return DecodeInto(in, *out, mode);
    } else if constexpr (internal::kIs<T, std::vector>) {
      return internal::DecodeList(in, out, mode);
    } else {
      return internal::DecodeMap(in, out, mode);
    }
  } else if constexpr (requires { internal::DecodeScalar(in, out); }) {
    if (in.is_null() && mode == Mode::kLenient) return {};
    return internal::DecodeScalar(in, out);
  } else if constexpr (requires(Fields fields) { out.Describe(fields); }) {
    return internal::FieldsOf(out).ReadFrom(in, mode);
  } else {
    return FromJson(in, out);
  }
}

template <typename T>
Result<T> Decode(const Value& in, Mode mode = Mode::kLenient) {
  T out{};
  RETURN_IF_ERROR(DecodeInto(in, out, mode));
  return out;
}

// The same, to and from text.

template <typename T>
std::string Marshal(const T& value) {
  return Write(json::Encode(value));
}

template <typename T>
Result<> UnmarshalInto(std::string_view text, T& out, Mode mode = Mode::kLenient) {
  ASSIGN_OR_RETURN(const Value value, Parse(text, mode));
  return DecodeInto(value, out, mode);
}

template <typename T>
Result<T> Unmarshal(std::string_view text, Mode mode = Mode::kLenient) {
  ASSIGN_OR_RETURN(const Value value, Parse(text, mode));
  return Decode<T>(value, mode);
}

}  // namespace brindlex::json
