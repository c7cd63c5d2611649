#include "base/json_value.h"

#include <array>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <ostream>
#include <ranges>
#include <set>

namespace brindlex::json {

// Turns the parser's events into a Value. Neither recurses, so depth costs no stack.
class TreeBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit TreeBuilder(Mode mode) : mode_(mode) {}

  Result<Value> Finish() && {
    if (error_) return *error_;
    return std::move(root_);
  }

  bool null() override { return Add(nullptr); }
  bool boolean(bool flag) override { return Add(flag); }
  bool number_integer(number_integer_t number) override { return Add(number); }
  bool number_unsigned(number_unsigned_t number) override { return Add(number); }
  bool string(string_t& text) override { return Add(std::move(text)); }
  bool binary(binary_t& /*bytes*/) override { return false; }
  bool start_object(size_t /*size*/) override { return Open(Object()); }
  bool start_array(size_t /*size*/) override { return Open(Array()); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }

  bool number_float(number_float_t /*number*/, const string_t& digits) override {
    Value value;
    // The parser hands over the digits with the locale's decimal point.
    value.data_ = Value::Number{ReplaceAll(digits, ",", ".")};
    return Add(std::move(value));
  }

  bool key(string_t& name) override {
    Level& level = open_.back();
    if (mode_ == Mode::kStrict && !level.names.insert(name).second) {
      return Fail(Errorf("duplicate field {}", Quote(name)));
    }
    level.name = std::move(name);
    return true;
  }

  bool parse_error(size_t position, const std::string& /*token*/,
                   const nlohmann::json::exception& /*error*/) override {
    return Fail(Errorf("invalid JSON at byte {}", position));
  }

 private:
  struct Level {
    Value container;
    std::string name;
    std::set<std::string> names;
  };

  bool Add(Value value) {
    if (open_.empty()) {
      root_ = std::move(value);
    } else if (Array* array = open_.back().container.array()) {
      array->push_back(std::move(value));
    } else if (Object* object = open_.back().container.object()) {
      object->push_back({std::move(open_.back().name), std::move(value)});
    }
    return true;
  }

  bool Open(Value container) {
    if (open_.size() == kMaxDepth) return Fail(Error("JSON is nested too deeply"));
    open_.push_back({std::move(container), {}, {}});
    return true;
  }

  bool Close() {
    Value container = std::move(open_.back().container);
    open_.pop_back();
    return Add(std::move(container));
  }

  bool Fail(Error error) {
    error_ = std::move(error);
    return false;
  }

  const Mode mode_;
  std::vector<Level> open_;
  Value root_;
  std::optional<Error> error_;
};

namespace {

constexpr size_t kEscapeSize = 6;  // \uXXXX

// Whether `text` begins with an escape of one of the 1024 code units from `first` on.
bool StartsWithSurrogate(std::string_view text, uint16_t first) {
  if (!text.starts_with("\\u") || text.size() < kEscapeSize) return false;
  return (ParseInt<uint16_t>(text.substr(2, 4), 16).value_or(0) & 0xFC00) == first;
}

// Replaces what the parser would refuse and a lenient reader takes for U+FFFD.
std::string RepairUnicode(std::string_view original) {
  constexpr uint16_t kHigh = 0xD800;
  constexpr uint16_t kLow = 0xDC00;

  std::string text = ToValidUtf8(original);
  for (size_t at = text.find('\\'); at != std::string::npos; at = text.find('\\', at + 2)) {
    const std::string_view rest = std::string_view(text).substr(at);
    const bool high = StartsWithSurrogate(rest, kHigh);
    if (high && StartsWithSurrogate(rest.substr(kEscapeSize), kLow)) {
      at += kEscapeSize;
    } else if (high || StartsWithSurrogate(rest, kLow)) {
      text.replace(at, kEscapeSize, "\\ufffd");
    }
  }
  return text;
}

class Writer {
 public:
  explicit Writer(bool indented) : indented_(indented) {}

  std::string Document(const Value& value) && {
    Any(value);
    return std::move(out_);
  }

 private:
  void Any(const Value& value) {
    if (const bool* flag = value.boolean()) {
      out_ += *flag ? "true" : "false";
    } else if (const std::string* digits = value.digits()) {
      out_ += *digits;
    } else if (const std::string* text = value.string()) {
      String(*text);
    } else if (const Array* array = value.array()) {
      List('[', *array, ']');
    } else if (const Object* object = value.object()) {
      List('{', *object, '}');
    } else {
      out_ += "null";
    }
  }

  void Any(const Member& member) {
    String(member.name);
    out_ += indented_ ? ": " : ":";
    Any(member.value);
  }

  template <typename Item>
  void List(char open, const std::vector<Item>& items, char close) {
    out_ += open;
    ++depth_;
    for (const Item& item : items) {
      if (&item != &items.front()) out_ += ',';
      NewLine();
      Any(item);
    }
    --depth_;
    if (!items.empty()) NewLine();
    out_ += close;
  }

  void NewLine() {
    if (indented_) out_.append("\n").append(2 * depth_, ' ');
  }

  void String(std::string_view text) {
    constexpr std::u32string_view kShort = U"\"\\\b\f\n\r\t";
    constexpr std::string_view kLetters = "\"\\bfnrt";
    constexpr std::u32string_view kUnsafeInScripts = U"<>&\u2028\u2029";

    out_ += '"';
    while (!text.empty()) {
      const Rune rune = FirstRune(text);
      if (const size_t at = kShort.find(rune.value); at != std::u32string_view::npos) {
        out_ += {'\\', kLetters[at]};
      } else if (!rune.valid || rune.value < ' ' ||
                 kUnsafeInScripts.find(rune.value) != std::u32string_view::npos) {
        out_ += fmt::format("\\u{:04x}", static_cast<uint32_t>(rune.value));
      } else {
        out_ += text.substr(0, rune.size);
      }
      text.remove_prefix(rune.size);
    }
    out_ += '"';
  }

  const bool indented_;
  size_t depth_ = 0;
  std::string out_;
};

}  // namespace

Value::Value(double number) : data_(nullptr) {
  if (!std::isfinite(number)) return;
  const double size = std::abs(number);
  const bool plain = size == 0 || (size >= 1e-6 && size < 1e21);
  std::array<char, 32> buffer{};
  const auto written =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), number,
                    plain ? std::chars_format::fixed : std::chars_format::scientific);
  data_ = Number{std::string(buffer.data(), written.ptr)};
}

const std::string* Value::digits() const {
  const auto* number = std::get_if<Number>(&data_);
  return number ? &number->digits : nullptr;
}

std::optional<double> Value::number() const {
  const std::string* text = digits();
  double value = 0;
  if (!text ||
      std::from_chars(text->data(), text->data() + text->size(), value).ec != std::errc()) {
    return std::nullopt;
  }
  return value;
}

std::string_view Value::kind() const {
  constexpr std::array<std::string_view, 7> kKinds{"null",   "null",  "bool",  "number",
                                                   "string", "array", "object"};
  return kKinds.at(data_.index());
}

const Value& Value::operator[](std::string_view name) const {
  static const Value kAbsent;
  if (const Object* members = object()) {
    const auto found = std::ranges::find(members->rbegin(), members->rend(), name, &Member::name);
    if (found != members->rend()) return found->value;
  }
  return kAbsent;
}

void Value::Set(std::string_view name, Value value) {
  if (!object()) data_ = Object();
  auto& members = std::get<Object>(data_);
  const auto found = std::ranges::find(members.rbegin(), members.rend(), name, &Member::name);
  if (found == members.rend()) {
    members.push_back({std::string(name), std::move(value)});
  } else {
    found->value = std::move(value);
  }
}

bool Value::operator==(const Value& other) const { return Write(*this) == Write(other); }

Result<Value> Parse(std::string_view text, Mode mode) {
  // The parser would skip a byte order mark, and take a NUL for the end of the text.
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) {
    return Error("invalid character in JSON");
  }
  const std::string input = mode == Mode::kLenient ? RepairUnicode(text) : std::string(text);
  TreeBuilder builder(mode);
  nlohmann::json::sax_parse(input, &builder);
  return std::move(builder).Finish();
}

std::string Write(const Value& value) { return Writer(/*indented=*/false).Document(value); }

std::string WriteIndented(const Value& value) { return Writer(/*indented=*/true).Document(value); }

std::ostream& operator<<(std::ostream& out, const Value& value) { return out << Write(value); }

}  // namespace brindlex::json
