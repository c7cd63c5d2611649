#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <string_view>

#include "base/crypto/secret.h"
#include "base/json.h"

namespace brindlex::secret {

// A credential. Logging, formatting, printing or encoding one gives only a mark, so a record that
// holds it can be shown whole. Empty means that there is no secret. The value is wiped from memory
// when it goes, as is every copy.
class String {
 public:
  String() = default;
  explicit String(std::string value) : value_(std::move(value)) {}
  String(const String&) = default;
  String(String&& other) noexcept { value_.swap(other.value_); }
  String& operator=(const String& other) {
    if (this != &other) {
      Clear();
      value_ = other.value_;
    }
    return *this;
  }
  String& operator=(String&& other) noexcept {
    if (this != &other) {
      Clear();
      value_.swap(other.value_);
    }
    return *this;
  }
  ~String() { Clear(); }

  // The value itself, for the few places that must store or send it.
  const std::string& Reveal() const { return value_; }

  // What every output shows in place of the value.
  std::string_view Redacted() const { return empty() ? "" : "[redacted]"; }

  bool empty() const { return value_.empty(); }
  bool operator==(const String&) const = default;

  friend json::Value ToJson(const String& secret) { return secret.Redacted(); }
  friend Result<> FromJson(const json::Value& in, String& secret) {
    return json::DecodeInto(in, secret.value_);
  }
  friend std::ostream& operator<<(std::ostream& out, const String& secret) {
    return out << secret.Redacted();
  }

 private:
  // Also what a shorter value left behind in the buffer.
  void Clear() {
    crypto::Wipe({reinterpret_cast<uint8_t*>(value_.data()), value_.capacity()});
    value_.clear();
  }

  std::string value_;
};

}  // namespace brindlex::secret

// Accepts any format specification and ignores it.
template <>
struct fmt::formatter<brindlex::secret::String> {
  constexpr auto parse(fmt::format_parse_context& context) {
    return std::find(context.begin(), context.end(), '}');
  }
  auto format(const brindlex::secret::String& secret, fmt::format_context& context) const {
    return fmt::format_to(context.out(), "{}", secret.Redacted());
  }
};
