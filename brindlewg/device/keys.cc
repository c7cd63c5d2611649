#include "brindlewg/device/keys.h"

#include <algorithm>

#include "base/cleanup.h"
#include "base/codec.h"

namespace brindlex::device {

Result<crypto::Secret<32>> KeyFromHex(std::string_view text) {
  ASSIGN_OR_RETURN(ByteVector bytes, HexDecode(text));
  const Cleanup wipe([&bytes] { crypto::Wipe(bytes); });

  crypto::Secret<32> key;
  if (bytes.size() != key.size()) return Error("hex string does not fit the slice");
  std::ranges::copy(bytes, key.begin());
  return key;
}

Result<NoisePrivateKey> PrivateKeyFromMaybeZeroHex(std::string_view text) {
  ASSIGN_OR_RETURN(NoisePrivateKey key, KeyFromHex(text));
  if (!key.IsZero()) crypto::ClampX25519(key);
  return key;
}

}  // namespace brindlex::device
