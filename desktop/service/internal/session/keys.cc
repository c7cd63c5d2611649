#include "desktop/service/internal/session/keys.h"

#include <algorithm>
#include <optional>

#include "base/cleanup.h"
#include "base/codec.h"
#include "base/crypto/x25519.h"
#include "base/random.h"

namespace brindlex::session {
namespace {

constexpr size_t kKeyTextSize = 44;

std::optional<crypto::Secret<32>> DecodeKey(std::string_view text) {
  // The size also rules out line breaks, which the decoder would skip.
  if (text.size() != kKeyTextSize) return std::nullopt;

  Result<ByteVector> bytes = Base64Decode(text);
  if (!bytes) return std::nullopt;
  const Cleanup wipe([&] { crypto::Wipe(*bytes); });

  crypto::Secret<32> key;
  if (bytes->size() != key.size()) return std::nullopt;
  std::ranges::copy(*bytes, key.begin());
  return key;
}

}  // namespace

bool IsKey(std::string_view text) { return DecodeKey(text).has_value(); }

KeyPair NewKeyPair() {
  const crypto::X25519Private key = crypto::NewX25519Key();
  return {secret::String(Base64Encode(key)), Base64Encode(crypto::X25519PublicKey(key))};
}

Result<std::string> PublicKey(const secret::String& private_key) {
  const std::optional<crypto::X25519Private> key = DecodeKey(private_key.Reveal());
  if (!key) return Error("session: stored key is not a WireGuard key");
  return Base64Encode(crypto::X25519PublicKey(*key));
}

secret::String NewVLESSID() {
  auto bytes = RandomArray<16>();
  bytes[6] = (bytes[6] & 0x0f) | 0x40;  // the version
  bytes[8] = (bytes[8] & 0x3f) | 0x80;  // the variant

  const auto group = [&](size_t at, size_t size) {
    return HexEncode(Bytes(bytes).subspan(at, size));
  };
  return secret::String(fmt::format("{}-{}-{}-{}-{}", group(0, 4), group(4, 2), group(6, 2),
                                    group(8, 2), group(10, 6)));
}

}  // namespace brindlex::session
