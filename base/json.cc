/*
 * Converts between JSON values and C++ members described by a table of fields. ToObject walks the
 * table and encodes the members, while ReadFrom walks the JSON object, looks up the field for each
 * name and decodes into its member. The DecodeScalar overloads handle the basic types and leave
 * the output alone when the kind is wrong.
 */
#include "base/json.h"

#include <algorithm>

namespace brindlex::json {

Error WrongKind(const Value& in, std::string_view wanted) {
  return Errorf("expected {}, found {}", wanted, in.kind());
}

Value Fields::ToObject() const {
  Object members;
  for (const Field& field : fields_) {
    const bool empty = field.is_empty(field.member);
    // Omitting wins over null when a field has both options.
    if (empty && (field.options & kOmitEmpty)) continue;
    const bool null = empty && (field.options & kNullIfEmpty);
    members.push_back(
        {std::string(field.name), null ? Value(nullptr) : field.encode(field.member)});
  }
  return members;
}

Result<> Fields::ReadFrom(const Value& in, Mode mode) const {
  // Lenient mode reads null as an object without members, so a required field still fails.
  if (in.is_null() && mode == Mode::kLenient) return ReadFrom(Object(), mode);
  const Object* members = in.object();
  if (!members) return WrongKind(in, "object");

  Result<> result;
  std::vector<bool> given(fields_.size());
  for (const auto& [name, value] : *members) {
    const Field* field = Find(name, mode);
    if (!field) continue;
    // The pointer difference is the field's index in the table. A null counts as not given, and if
    // a name is repeated the last value decides.
    given[static_cast<size_t>(field - fields_.data())] = !value.is_null();
    // An error does not end the loop, so the members after it are still decoded.
    internal::KeepFirstError(result, field->decode(value, field->member, mode).Wrap(field->name));
  }
  RETURN_IF_ERROR(result);

  for (size_t i = 0; i < fields_.size(); ++i) {
    if ((fields_[i].options & kRequired) && !given[i]) {
      return Errorf("missing field {}", Quote(fields_[i].name));
    }
  }
  return {};
}

const Fields::Field* Fields::Find(std::string_view name, Mode mode) const {
  // An exact match anywhere in the table wins over one that differs in case, even if that one
  // comes earlier.
  auto found = std::ranges::find(fields_, name, &Field::name);
  if (found == fields_.end() && mode == Mode::kLenient) {
    found = std::ranges::find_if(
        fields_, [name](const Field& field) { return EqualFold(field.name, name); });
  }
  return found == fields_.end() ? nullptr : &*found;
}

namespace internal {

Value EncodeTime(WallTime time) {
  // The default value has a fixed text of its own and does not go through the formatter.
  return time == WallTime() ? "0001-01-01T00:00:00Z" : FormatRfc3339(time, Fraction::kShortest);
}

Result<> DecodeScalar(const Value& in, bool& out) {
  const bool* flag = in.boolean();
  if (!flag) return WrongKind(in, "bool");
  out = *flag;
  return {};
}

Result<> DecodeScalar(const Value& in, double& out) {
  const std::optional<double> number = in.number();
  if (!number) return WrongKind(in, "number");
  out = *number;
  return {};
}

Result<> DecodeScalar(const Value& in, std::string& out) {
  const std::string* text = in.string();
  if (!text) return WrongKind(in, "string");
  out = *text;
  return {};
}

Result<> DecodeScalar(const Value& in, WallTime& out) {
  const std::string* text = in.string();
  if (!text) return WrongKind(in, "time");
  ASSIGN_OR_RETURN(out, ParseRfc3339(*text));
  return {};
}

}  // namespace internal
}  // namespace brindlex::json
