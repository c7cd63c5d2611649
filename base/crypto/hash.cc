/*
 * Computes digests, MACs and derived keys with OpenSSL. Hasher keeps one running context, while
 * Blake2sMac128 and Hmac share Mac, which makes a context for each call. Hkdf chains HkdfExtract,
 * which is Hmac keyed with the salt, into HkdfExpand. A context that cannot be made or used stops
 * the process through Require.
 */
#include "base/crypto/hash.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <algorithm>

#include "base/crypto/openssl.h"
#include "base/crypto/secret.h"

namespace brindlex::crypto {
namespace {

// In the order of `Hash`.
constexpr std::array kNames = {"SHA2-256", "SHA2-384", "SHA2-512", "BLAKE2S-256", "BLAKE2B-512"};

// Looking an algorithm up takes a process-wide lock, so each is fetched once and kept for good.
const EVP_MD* Algorithm(Hash hash) {
  static const auto algorithms = [] {
    std::array<const EVP_MD*, kNames.size()> fetched{};
    std::ranges::transform(kNames, fetched.begin(),
                           [](const char* name) { return EVP_MD_fetch(nullptr, name, nullptr); });
    return fetched;
  }();
  return algorithms[static_cast<size_t>(hash)];
}

// The parameter only points at the name, which is a literal and so outlives every use. Length 0
// makes OpenSSL measure the string itself.
OSSL_PARAM DigestParam(Hash hash) {
  const char* name = kNames[static_cast<size_t>(hash)];
  return OSSL_PARAM_construct_utf8_string(OSSL_ALG_PARAM_DIGEST, const_cast<char*>(name), 0);
}

// OpenSSL reads a null pointer as "not given" rather than as "empty".
uint8_t* NonNull(Bytes bytes) {
  static uint8_t nothing = 0;
  return bytes.empty() ? &nothing : const_cast<uint8_t*>(bytes.data());
}

void Mac(EVP_MAC* algorithm, OSSL_PARAM param, Bytes key, std::initializer_list<Bytes> pieces,
         MutableBytes out) {
  const Owned<EVP_MAC_CTX, EVP_MAC_CTX_free> context(EVP_MAC_CTX_new(algorithm));
  const OSSL_PARAM params[] = {param, OSSL_PARAM_construct_end()};
  // An empty key must not arrive as null, since EVP_MAC_init takes that to mean that the key was
  // set earlier.
  Require(context && EVP_MAC_init(context.get(), NonNull(key), key.size(), params) == 1);

  for (Bytes piece : pieces) {
    Require(EVP_MAC_update(context.get(), piece.data(), piece.size()) == 1);
  }

  size_t written = 0;
  Require(EVP_MAC_final(context.get(), out.data(), &written, out.size()) == 1);
  // Catches an `out` larger than the MAC: with 48 bytes for HMAC-SHA-256, only 32 are written and
  // the process stops.
  Require(written == out.size());
}

}  // namespace

Hasher::Hasher(Hash hash) : context_(Initialised(EVP_MD_CTX_new), EVP_MD_CTX_free) {
  Require(context_ && EVP_DigestInit_ex2(context_.get(), Algorithm(hash), nullptr) == 1);
}

Hasher& Hasher::Update(Bytes input) {
  Require(EVP_DigestUpdate(context_.get(), input.data(), input.size()) == 1);
  return *this;
}

void Hasher::Digest(MutableBytes out) const {
  // EVP_DigestFinal_ex is not told how much room there is, so a short buffer would be overrun
  // without this check.
  Require(static_cast<int>(out.size()) == EVP_MD_CTX_get_size(context_.get()));

  // Finalising ends a context, so it is done to a copy, and Update can go on with the original.
  const Owned<EVP_MD_CTX, EVP_MD_CTX_free> copy(EVP_MD_CTX_dup(context_.get()));
  Require(copy && EVP_DigestFinal_ex(copy.get(), out.data(), nullptr) == 1);
}

std::array<uint8_t, 32> Sha256(Bytes input) {
  Initialise();
  std::array<uint8_t, 32> digest;
  Hasher(Hash::kSha256).Update(input).Digest(digest);
  return digest;
}

std::array<uint8_t, 32> Blake2s(std::initializer_list<Bytes> pieces) {
  Initialise();
  Hasher hasher(Hash::kBlake2s);
  for (Bytes piece : pieces) hasher.Update(piece);

  std::array<uint8_t, 32> digest;
  hasher.Digest(digest);
  return digest;
}

std::array<uint8_t, 16> Blake2sMac128(Bytes key, Bytes input) {
  Initialise();
  static EVP_MAC* const algorithm = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_BLAKE2SMAC, nullptr);

  std::array<uint8_t, 16> mac;
  // The parameter holds the address of `size`, which therefore has to live until Mac returns. It
  // asks for 16 bytes in place of the default 32.
  size_t size = mac.size();
  Mac(algorithm, OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), key, {input}, mac);
  return mac;
}

void Hmac(Hash hash, Bytes key, std::initializer_list<Bytes> pieces, MutableBytes out) {
  Initialise();
  static EVP_MAC* const algorithm = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
  Mac(algorithm, DigestParam(hash), key, pieces, out);
}

std::array<uint8_t, 32> HmacSha256(Bytes key, Bytes input) {
  Initialise();
  std::array<uint8_t, 32> mac;
  Hmac(Hash::kSha256, key, {input}, mac);
  return mac;
}

void HkdfExtract(Hash hash, Bytes salt, Bytes secret, MutableBytes out) {
  Initialise();
  Hmac(hash, salt, {secret}, out);
}

void HkdfExpand(Hash hash, Bytes key, Bytes info, MutableBytes out) {
  Initialise();
  static EVP_KDF* const algorithm = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);

  // HKDF's default mode would extract as well, but `key` is already the result of that step.
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  const OSSL_PARAM params[] = {
      DigestParam(hash),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, NonNull(key), key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, NonNull(info), info.size()),
      OSSL_PARAM_construct_end(),
  };
  const Owned<EVP_KDF_CTX, EVP_KDF_CTX_free> context(EVP_KDF_CTX_new(algorithm));
  Require(context && EVP_KDF_derive(context.get(), out.data(), out.size(), params) == 1);
}

void Hkdf(Hash hash, Bytes salt, Bytes secret, Bytes info, MutableBytes out) {
  Initialise();
  // Sized for the largest digest, 64 bytes, and cut to the one in use, such as 48 for SHA-384. It
  // is wiped on return. Extracting into it rather than into `out` keeps `info` intact if the two
  // overlap.
  Secret<DigestSize(Hash::kSha512)> storage;
  const MutableBytes key = MutableBytes(storage).first(DigestSize(hash));

  HkdfExtract(hash, salt, secret, key);
  HkdfExpand(hash, key, info, out);
}

}  // namespace brindlex::crypto
