#include "brindlewg/device/obf_chain.h"

#include <algorithm>
#include <array>

#include "base/codec.h"
#include "base/random.h"
#include "base/text.h"
#include "brindlewg/conn/bind.h"

namespace brindlex::device {
namespace {

constexpr std::string_view kLetterAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kDigitAlphabet = "0123456789";

Result<Obf> BuildBytes(Obf::Kind kind, std::string_view argument) {
  const std::string_view digits = TrimPrefix(argument, "0x");
  if (digits.empty()) return Error("empty argument");
  if (digits.size() % 2 != 0) return Error("odd amount of symbols");

  ASSIGN_OR_RETURN(ByteVector bytes, HexDecode(digits));
  const size_t length = bytes.size();
  return Obf{kind, length, std::move(bytes)};
}

Result<Obf> BuildCounted(Obf::Kind kind, std::string_view argument) {
  const std::optional<int> count = ParseInt<int>(TrimPrefix(argument, "+"));
  if (!count || *count < 0) return Errorf("{} is not a count", Quote(argument));
  return Obf{kind, static_cast<size_t>(*count), {}};
}

Result<Obf> BuildPlain(Obf::Kind kind, std::string_view /*argument*/) {
  return Obf{kind, kind == Obf::kTimestamp ? sizeof(uint32_t) : 0, {}};
}

struct Tag {
  std::string_view name;
  Obf::Kind kind;
  Result<Obf> (*build)(Obf::Kind kind, std::string_view argument);
};

constexpr std::array<Tag, 8> kTags = {{
    {"b", Obf::kBytes, BuildBytes},
    {"t", Obf::kTimestamp, BuildPlain},
    {"r", Obf::kRandom, BuildCounted},
    {"rc", Obf::kLetters, BuildCounted},
    {"rd", Obf::kDigits, BuildCounted},
    {"d", Obf::kData, BuildPlain},
    {"ds", Obf::kDataString, BuildPlain},
    {"dz", Obf::kDataSize, BuildCounted},
}};

// `text` is what stands between the brackets.
Result<Obf> ParseTag(std::string_view text) {
  const std::vector<std::string_view> fields = Words(text);
  if (fields.empty()) return Error("empty tag");

  const auto* tag = std::ranges::find(kTags, fields[0], &Tag::name);
  if (tag == kTags.end()) return Errorf("unknown tag <{}>", fields[0]);
  return tag->build(tag->kind, fields.size() > 1 ? fields[1] : "")
      .Wrap(fmt::format("failed to build <{}>", tag->name));
}

void FillFrom(std::string_view alphabet, MutableBytes out) {
  RandomBytes(out);
  for (uint8_t& byte : out) byte = static_cast<uint8_t>(alphabet[byte % alphabet.size()]);
}

void StoreBigOfAnyWidth(MutableBytes out, uint64_t value) {
  for (size_t i = out.size(); i-- > 0; value >>= 8) out[i] = static_cast<uint8_t>(value);
}

bool IsLatin1Letter(uint8_t byte) {
  if (byte >= 0xC0) return byte != 0xD7 && byte != 0xF7;
  return IsLetter(static_cast<char>(byte)) || byte == 0xAA || byte == 0xB5 || byte == 0xBA;
}

}  // namespace

size_t Obf::ObfuscatedLen(size_t data_size) const {
  if (kind == kData) return data_size;
  if (kind == kDataString) return (8 * data_size + 5) / 6;
  return length;
}

size_t Obf::DeobfuscatedLen(size_t variable_size) const {
  if (kind == kData) return variable_size;
  if (kind == kDataString) return 6 * variable_size / 8;
  return 0;
}

void Obf::Obfuscate(MutableBytes out, Bytes data, WallTime now) const {
  switch (kind) {
    case kBytes:
      std::ranges::copy(bytes, out.begin());
      break;
    case kTimestamp:
      StoreBig(out, static_cast<uint32_t>(UnixSeconds(now)));
      break;
    case kRandom:
      RandomBytes(out);
      break;
    case kLetters:
      FillFrom(kLetterAlphabet, out);
      break;
    case kDigits:
      FillFrom(kDigitAlphabet, out);
      break;
    case kData:
      std::ranges::copy(data, out.begin());
      break;
    case kDataString:
      std::ranges::copy(Base64Encode(data, Base64::kRawStandard), out.begin());
      break;
    case kDataSize:
      StoreBigOfAnyWidth(out, data.size());
      break;
  }
}

bool Obf::Deobfuscate(MutableBytes out, Bytes in) const {
  switch (kind) {
    case kBytes:
      return std::ranges::equal(in, bytes);
    case kLetters:
      return std::ranges::all_of(in, IsLatin1Letter);
    case kDigits:
      return std::ranges::all_of(AsText(in), IsDigit);
    case kData:
      std::ranges::copy(in, out.begin());
      return true;
    case kDataString:
      if (const Result<ByteVector> data = Base64Decode(AsText(in), Base64::kRawStandard)) {
        std::copy_n(data->begin(), std::min(data->size(), out.size()), out.begin());
      }
      return true;
    default:
      return true;
  }
}

Result<std::optional<ObfChain>> ObfChain::Parse(std::string_view spec) {
  ObfChain chain;
  chain.spec_ = spec;

  std::vector<Error> errors;
  while (const auto opened = Cut(spec, "<")) {
    const auto closed = Cut(opened->second, ">");
    if (!closed) return Error("missing enclosing >");
    spec = closed->second;

    if (Result<Obf> obf = ParseTag(closed->first)) {
      chain.obfs_.push_back(*std::move(obf));
    } else {
      errors.push_back(obf.error());
    }
  }
  RETURN_IF_ERROR(JoinErrors(std::move(errors)));

  if (chain.obfs_.empty()) return std::optional<ObfChain>();
  if (const size_t size = chain.ObfuscatedLen(0); size > conn::kMaxDatagramSize) {
    return Errorf("{} bytes do not fit a datagram", size);
  }
  return std::optional(std::move(chain));
}

size_t ObfChain::ObfuscatedLen(size_t data_size) const {
  size_t size = 0;
  for (const Obf& obf : obfs_) size += obf.ObfuscatedLen(data_size);
  return size;
}

ByteVector ObfChain::Obfuscate(Bytes data, WallTime now) const {
  ByteVector out(ObfuscatedLen(data.size()));
  MutableBytes rest = out;
  for (const Obf& obf : obfs_) {
    const size_t size = obf.ObfuscatedLen(data.size());
    obf.Obfuscate(rest.first(size), data, now);
    rest = rest.subspan(size);
  }
  return out;
}

std::optional<ByteVector> ObfChain::Deobfuscate(Bytes in) const {
  const size_t fixed_size = ObfuscatedLen(0);
  if (in.size() < fixed_size) return std::nullopt;
  const size_t variable_size = in.size() - fixed_size;

  ByteVector data;
  for (const Obf& obf : obfs_) {
    const size_t recovered = obf.DeobfuscatedLen(variable_size);
    const size_t consumed = obf.ObfuscatedLen(recovered);
    if (consumed > in.size()) return std::nullopt;

    data.resize(data.size() + recovered);
    if (!obf.Deobfuscate(MutableBytes(data).last(recovered), in.first(consumed))) {
      return std::nullopt;
    }
    in = in.subspan(consumed);
  }
  return data;
}

}  // namespace brindlex::device
