/*
 * Encrypts the time to an RSA key and encodes the result as text. A key passed by the caller wins
 * over the one built into the program, and both kinds are RSA public keys as
 * `ParseVerificationKey` yields them.
 */
#include "desktop/service/internal/backend/verification.h"

#include "base/codec.h"
#include "base/crypto/pem.h"
#include "build_settings.h"

namespace brindlex::backend {
namespace {

const Result<crypto::RsaPublicKey>& BuiltInKey() {
  // Parsed on first use, and once even if threads race for it. A failure is kept too, so later
  // calls return the same error.
  static const Result<crypto::RsaPublicKey> key =
      ParseVerificationKey(build_settings::kVerificationKey);
  return key;
}

}  // namespace

Result<crypto::RsaPublicKey> ParseVerificationKey(std::string_view pem) {
  const std::vector<crypto::PemBlock> blocks = crypto::DecodePem(pem);
  if (blocks.empty()) return Error("backend: the verification key is not PEM");

  Result<crypto::RsaPublicKey> key = crypto::RsaPublicKey::FromDer(blocks.front().bytes);
  if (key.Is(crypto::kErrNotRsa)) return Error("backend: the verification key is not RSA");
  return key;
}

Result<std::string> ClientVerification(const std::optional<crypto::RsaPublicKey>& key,
                                       WallTime now) {
  ASSIGN_OR_RETURN(const crypto::RsaPublicKey chosen, key ? *key : BuiltInKey());

  // Whole microseconds, then seconds with six decimals, such as "1800000000.250000". Present-day
  // times in microseconds are below 2^53, so the double holds them exactly.
  const double seconds = static_cast<double>(now.time_since_epoch() / 1us) / 1e6;
  const std::string plaintext = fmt::format("{:.6f}", seconds);
  ASSIGN_OR_RETURN(const ByteVector ciphertext, chosen.EncryptOaepSha1(AsBytes(plaintext)));
  return Base64Encode(ciphertext);
}

}  // namespace brindlex::backend
