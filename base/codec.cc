/*
 * Converts bytes to and from hex, Base64 and percent-encoded text. Both Base64 directions move
 * bits through a small accumulator, while hex and percent decoding share one strict two-digit
 * parser. The query functions build on the path and escape helpers and differ in how they treat a
 * space. Malformed input comes back as an error, never as partial output.
 */
#include "base/codec.h"

#include "base/text.h"

namespace brindlex {
namespace {

std::string_view Alphabet(Base64 variant) {
  if (variant == Base64::kUrl || variant == Base64::kRawUrl) {
    return "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  }
  return "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

bool IsPadded(Base64 variant) { return variant == Base64::kStandard || variant == Base64::kUrl; }

// The size check matters at the end of the input, where substr returns fewer than two characters
// and a lone digit could still parse as a number.
std::optional<uint8_t> HexByte(std::string_view pair) {
  return pair.size() == 2 ? ParseInt<uint8_t>(pair, 16) : std::nullopt;
}

std::string Escape(std::string_view text, std::string_view also_kept) {
  std::string escaped;
  for (const char c : text) {
    if (IsLetter(c) || IsDigit(c) || Contains("-_.~", {&c, 1}) || Contains(also_kept, {&c, 1})) {
      escaped += c;
    } else {
      // Without the cast a char above 0x7F could be negative and would not format as two digits.
      // The byte 0xC3 becomes "%C3".
      escaped += fmt::format("%{:02X}", static_cast<uint8_t>(c));
    }
  }
  return escaped;
}

}  // namespace

std::string HexEncode(Bytes bytes) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string text;
  text.reserve(2 * bytes.size());
  for (const uint8_t byte : bytes) text += {kDigits[byte >> 4], kDigits[byte & 0xF]};
  return text;
}

Result<ByteVector> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return Error("odd length hex string");
  ByteVector bytes;
  bytes.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const std::optional<uint8_t> byte = HexByte(text.substr(i, 2));
    if (!byte) return Errorf("invalid hex data at input byte {}", i);
    bytes.push_back(*byte);
  }
  return bytes;
}

std::string Base64Encode(Bytes bytes, Base64 variant) {
  const std::string_view alphabet = Alphabet(variant);
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  uint32_t bits = 0;
  int count = 0;
  for (const uint8_t byte : bytes) {
    bits = bits << 8 | byte;
    // Bits already written stay above the low `count` ones, and the mask drops them. For "f"
    // (0x66) this emits 25, "Z", and leaves two bits.
    for (count += 8; count >= 6; count -= 6) text += alphabet[bits >> (count - 6) & 0x3F];
  }
  // Pads the leftover bits with zeros on the right: the final 10 of "f" becomes 100000, or 32,
  // which is "g". Padding then makes it "Zg==".
  if (count > 0) text += alphabet[bits << (6 - count) & 0x3F];
  if (IsPadded(variant)) text.append((4 - text.size() % 4) % 4, '=');
  return text;
}

Result<ByteVector> Base64Decode(std::string_view text, Base64 variant) {
  const auto illegal = [](size_t at) { return Errorf("illegal base64 data at input byte {}", at); };
  const std::string_view alphabet = Alphabet(variant);

  ByteVector bytes;
  bytes.reserve(text.size() * 3 / 4);
  uint32_t bits = 0;
  int count = 0;
  size_t digits = 0;
  size_t padding = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') continue;
    if (text[i] == '=') {
      ++padding;
      continue;
    }
    const size_t digit = alphabet.find(text[i]);
    // Once an "=" has been seen no digit may follow, so two padded texts joined together are
    // refused.
    if (digit == std::string_view::npos || padding > 0) return illegal(i);
    ++digits;
    bits = bits << 6 | static_cast<uint32_t>(digit);
    count += 6;
    // At most 6 bits are left over from earlier digits, so a digit completes at most one byte.
    if (count >= 8) {
      count -= 8;
      bytes.push_back(static_cast<uint8_t>(bits >> count));
    }
  }
  const size_t wanted_padding = IsPadded(variant) ? (4 - digits % 4) % 4 : 0;
  // A single digit left over holds only 6 bits, too few for a byte. Two left over need two "=" and
  // three need one; a raw variant wants none.
  if (digits % 4 == 1 || padding != wanted_padding) return illegal(text.size());
  return bytes;
}

// Escape leaves spaces alone but turns a real "+" into "%2B", so each "+" in the result stands for
// a space.
std::string QueryEscape(std::string_view text) { return ReplaceAll(Escape(text, " "), " ", "+"); }

std::string PathEscape(std::string_view text) { return Escape(text, "$&+=:@"); }

Result<std::string> QueryUnescape(std::string_view text) {
  // Plus signs must be replaced before decoding; afterwards, a "+" that came from "%2B" would turn
  // into a space too.
  return PathUnescape(ReplaceAll(text, "+", " "));
}

Result<std::string> PathUnescape(std::string_view text) {
  std::string plain;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      plain += text[i];
      continue;
    }
    // After a trailing "%" this substr starts at the very end and is empty, which HexByte refuses.
    const std::optional<uint8_t> byte = HexByte(text.substr(i + 1, 2));
    if (!byte) return Errorf("invalid URL escape {}", Quote(text.substr(i, 3)));
    plain += static_cast<char>(*byte);
    i += 2;
  }
  return plain;
}

}  // namespace brindlex
