/*
 * Handles text as UTF-8, decoding with FirstRune and encoding with AppendRune. ForEachRune drives
 * the first over a whole text, and trimming, word splitting, quoting, validation and conversion
 * are visitors on top of it. An invalid byte is passed on as a replacement character of size 1
 * with `valid` unset, so damaged input neither stops a loop nor swallows the bytes after it. Case
 * changes and Cut, on which Split and ReplaceAll rest, work on plain bytes.
 */
#include "base/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>

namespace brindlex {
namespace {

// UTF-16 uses the values from 0xD800 to 0xDFFF in pairs to reach characters from 0x10000 up, so
// none of them is a character by itself.
constexpr char32_t kFirstHighSurrogate = 0xD800;
constexpr char32_t kFirstLowSurrogate = 0xDC00;
constexpr char32_t kLastSurrogate = 0xDFFF;
constexpr char32_t kFirstSupplementary = 0x10000;
constexpr char32_t kLastRune = 0x10FFFF;

// Bytes from 0x80 up pass unchanged, which keeps multi-byte characters whole.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool IsScalar(char32_t rune) {
  return rune <= kLastRune && (rune < kFirstHighSurrogate || rune > kLastSurrogate);
}

// Calls `visit` with each character and its bytes.
void ForEachRune(std::string_view text, auto visit) {
  // FirstRune needs a text that is not empty and always reports a size of at least 1, so the loop
  // ends.
  while (!text.empty()) {
    const Rune rune = FirstRune(text);
    visit(rune, text.substr(0, rune.size));
    text.remove_prefix(rune.size);
  }
}

}  // namespace

std::string ToLower(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), Lower);
  return lower;
}

std::string ToUpper(std::string_view text) {
  std::string upper(text);
  std::ranges::transform(upper, upper.begin(), Upper);
  return upper;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, {}, Lower, Lower);
}

std::string_view TrimSpace(std::string_view text) {
  const char* begin = nullptr;
  const char* end = nullptr;
  // One forward pass: `begin` stays at the first character that is not a space, while `end` moves
  // past each later one. For " a b " the result runs from a to b, with the inner space kept.
  ForEachRune(text, [&](Rune rune, std::string_view bytes) {
    if (IsSpace(rune.value)) return;
    if (!begin) begin = bytes.data();
    end = bytes.data() + bytes.size();
  });
  return begin ? std::string_view(begin, end) : text.substr(0, 0);
}

std::string_view TrimPrefix(std::string_view text, std::string_view prefix) {
  if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return text;
}

std::string_view TrimSuffix(std::string_view text, std::string_view suffix) {
  if (text.ends_with(suffix)) text.remove_suffix(suffix.size());
  return text;
}

std::optional<std::pair<std::string_view, std::string_view>> Cut(std::string_view text,
                                                                 std::string_view separator) {
  const size_t at = text.find(separator);
  // An empty separator would be found at 0 without shortening the text, and Split would never
  // finish.
  if (separator.empty() || at == std::string_view::npos) return std::nullopt;
  return std::pair(text.substr(0, at), text.substr(at + separator.size()));
}

std::vector<std::string_view> Split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> pieces;
  while (const auto halves = Cut(text, separator)) {
    pieces.push_back(halves->first);
    text = halves->second;
  }
  // The rest after the last separator counts even when empty: "a,,b" gives "a", "" and "b", and
  // "a," gives "a" and "".
  pieces.push_back(text);
  return pieces;
}

std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  bool in_word = false;
  ForEachRune(text, [&](Rune rune, std::string_view bytes) {
    // The exchange yields whether the previous character belonged to a word and records whether
    // this one does.
    const bool continues = std::exchange(in_word, !IsSpace(rune.value));
    if (!in_word) return;
    if (continues) {
      // The characters of a word are adjacent in `text`, so its view can simply be lengthened.
      words.back() = {words.back().data(), words.back().size() + bytes.size()};
    } else {
      words.push_back(bytes);
    }
  });
  return words;
}

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  // An empty `from` changes nothing, because Split then returns the text as a single piece.
  return Join(Split(text, from), to);
}

std::string Quote(std::string_view text) {
  constexpr std::string_view kEscaped = "\"\\\a\b\f\n\r\t\v";
  constexpr std::string_view kLetters = "\"\\abfnrtv";

  std::string quoted = "\"";
  ForEachRune(text, [&](Rune rune, std::string_view bytes) {
    const auto value = static_cast<uint32_t>(rune.value);
    // The two lists run in parallel: a newline is at index 5 in the first, and index 5 in the
    // second is n.
    if (const size_t at = kEscaped.find(bytes); at != std::string_view::npos) {
      quoted += {'\\', kLetters[at]};
    } else if (!rune.valid || value < ' ' || value == 0x7F) {
      // An invalid rune spans one byte, so its original value is shown rather than the replacement
      // character: 0x80 becomes \x80.
      quoted += fmt::format("\\x{:02x}", static_cast<uint8_t>(bytes.front()));
    } else if (value >= 0x80 && (value < 0xA0 || IsSpace(rune.value))) {
      quoted += fmt::format("\\u{:04x}", value);
    } else {
      quoted += bytes;
    }
  });
  return quoted + '"';
}

Rune FirstRune(std::string_view text) {
  constexpr Rune kInvalid{kReplacementCharacter, 1, false};
  // Indexed by size in bytes. A smaller value is an overlong form: 0xC0 0xAF decodes to 0x2F,
  // below 0x80, and is rejected.
  constexpr std::array<char32_t, 5> kSmallestOfSize{0, 0, 0x80, 0x800, kFirstSupplementary};

  const auto lead = static_cast<uint8_t>(text.front());
  if (lead < 0x80) return {lead, 1, true};
  // The leading one bits of the first byte give the length: 0xE2 has three. A single one marks a
  // continuation byte, which cannot start a character.
  const auto size = static_cast<size_t>(std::countl_one(lead));
  if (size < 2 || size > 4 || size > text.size()) return kInvalid;

  // The mask keeps the payload of the lead byte. For 0xE2 0x82 0xAC the value goes from 0x2 to
  // 0x82 to 0x20AC, six bits at a time.
  char32_t value = lead & (0x7FU >> size);
  for (const char next : text.substr(1, size - 1)) {
    if ((next & 0xC0) != 0x80) return kInvalid;
    value = value << 6 | static_cast<char32_t>(next & 0x3F);
  }
  if (value < kSmallestOfSize[size] || !IsScalar(value)) return kInvalid;
  return {value, size, true};
}

void AppendRune(std::string& out, char32_t rune) {
  if (!IsScalar(rune)) rune = kReplacementCharacter;
  if (rune < 0x80) {
    out += static_cast<char>(rune);
    return;
  }
  const int size = rune < 0x800 ? 2 : rune < kFirstSupplementary ? 3 : 4;
  // The cast keeps the low eight bits. For U+20AC the size is 3, so 0xFF00 >> 3 leaves 0xE0, and
  // with the top bits, 2, the lead byte is 0xE2.
  out += static_cast<char>(0xFF00U >> size | rune >> (6 * (size - 1)));
  for (int shift = 6 * (size - 2); shift >= 0; shift -= 6) {
    out += static_cast<char>(0x80 | (rune >> shift & 0x3F));
  }
}

bool IsSpace(char32_t rune) {
  constexpr std::u32string_view kSpaces =
      U"\t\n\v\f\r \x85\xA0\u1680\u2028\u2029\u202F\u205F\u3000";
  return kSpaces.find(rune) != std::u32string_view::npos || (rune >= 0x2000 && rune <= 0x200A);
}

bool IsValidUtf8(std::string_view text) {
  bool valid = true;
  ForEachRune(text, [&](Rune rune, std::string_view) { valid = valid && rune.valid; });
  return valid;
}

std::string ToValidUtf8(std::string_view text) {
  std::string valid;
  // Only a first estimate: an invalid byte grows to the three bytes of the replacement character.
  valid.reserve(text.size());
  ForEachRune(text, [&](Rune rune, std::string_view) { AppendRune(valid, rune.value); });
  return valid;
}

std::u16string ToUtf16(std::string_view text) {
  std::u16string units;
  ForEachRune(text, [&](Rune rune, std::string_view) {
    if (rune.value < kFirstSupplementary) {
      units += static_cast<char16_t>(rune.value);
      return;
    }
    // U+1F600 has the offset 0xF600; its upper bits, 0x3D, give 0xD83D, and its lower ten, 0x200,
    // give 0xDE00.
    const char32_t offset = rune.value - kFirstSupplementary;
    units += static_cast<char16_t>(kFirstHighSurrogate + (offset >> 10));
    units += static_cast<char16_t>(kFirstLowSurrogate + (offset & 0x3FF));
  });
  return units;
}

std::string FromUtf16(std::u16string_view text) {
  const auto is_high = [](char32_t u) {
    return u >= kFirstHighSurrogate && u < kFirstLowSurrogate;
  };
  const auto is_low = [](char32_t u) { return u >= kFirstLowSurrogate && u <= kLastSurrogate; };

  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t rune = text[i];
    if (is_high(rune) && i + 1 < text.size() && is_low(text[i + 1])) {
      const char32_t low = text[++i];
      rune =
          kFirstSupplementary + ((rune - kFirstHighSurrogate) << 10) + (low - kFirstLowSurrogate);
    }
    // A surrogate without its partner arrives here unchanged, and AppendRune replaces it.
    AppendRune(out, rune);
  }
  return out;
}

}  // namespace brindlex
