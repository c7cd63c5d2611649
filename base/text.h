#pragma once

#include <charconv>
#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindlex {

// Text is UTF-8 throughout, though nothing here relies on it being valid. Views that are returned
// point into the argument.

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// These change and compare the case of ASCII letters only.
std::string ToLower(std::string_view text);
std::string ToUpper(std::string_view text);
bool EqualFold(std::string_view a, std::string_view b);

inline bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Without white space, in Unicode's sense, at either end.
std::string_view TrimSpace(std::string_view text);

// Without `prefix` or `suffix`, if it is there.
std::string_view TrimPrefix(std::string_view text, std::string_view prefix);
std::string_view TrimSuffix(std::string_view text, std::string_view suffix);

// What lies before and after the first `separator`, if there is one.
std::optional<std::pair<std::string_view, std::string_view>> Cut(std::string_view text,
                                                                 std::string_view separator);

// The pieces between separators, empty ones included: always at least one.
std::vector<std::string_view> Split(std::string_view text, std::string_view separator);

// The pieces between runs of white space.
std::vector<std::string_view> Words(std::string_view text);

template <typename Range>
std::string Join(const Range& pieces, std::string_view separator) {
  std::string joined;
  std::string_view before;
  for (const auto& piece : pieces) joined.append(std::exchange(before, separator)).append(piece);
  return joined;
}

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);

// The whole of `text` as a number that fits T. No space, prefix or plus sign is allowed.
template <std::integral T>
std::optional<T> ParseInt(std::string_view text, int base = 10) {
  T value{};
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value, base);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// In double quotes, with quotes, backslashes, control characters and invalid bytes escaped.
std::string Quote(std::string_view text);

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// The first character of a text that is not empty. An invalid byte counts as one replacement
// character.
struct Rune {
  char32_t value;
  size_t size;
  bool valid;
};
Rune FirstRune(std::string_view text);

void AppendRune(std::string& out, char32_t rune);
bool IsSpace(char32_t rune);
bool IsValidUtf8(std::string_view text);

// With a replacement character for each invalid byte.
std::string ToValidUtf8(std::string_view text);

// To and from Windows' own encoding. What is invalid becomes a replacement character.
std::u16string ToUtf16(std::string_view text);
std::string FromUtf16(std::u16string_view text);

}  // namespace brindlex
