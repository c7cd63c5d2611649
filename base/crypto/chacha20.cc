#include "base/crypto/chacha20.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string_view>

#include "base/crypto/aead.h"
#include "base/crypto/openssl.h"
#include "base/crypto/secret.h"

namespace brindlex::crypto {
namespace {

// The block counter and the nonce: the last row of the cipher's state, and OpenSSL's "IV".
constexpr size_t kRowSize = 16;

void XorFromRow(EVP_CIPHER_CTX* context, Bytes row, MutableBytes data) {
  int written = 0;
  const int size = static_cast<int>(data.size());
  Require(EVP_EncryptInit_ex2(context, nullptr, nullptr, row.data(), nullptr) == 1);
  Require(EVP_EncryptUpdate(context, data.data(), &written, data.data(), size) == 1);
}

const EVP_CIPHER* Cipher() {
  static const EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
  return cipher;
}

void SubtractWords(Bytes a, Bytes b, MutableBytes out) {
  static_assert(std::endian::native == std::endian::little);
  for (size_t at = 0; at < out.size(); at += sizeof(uint32_t)) {
    uint32_t minuend = 0;
    uint32_t subtrahend = 0;
    std::memcpy(&minuend, &a[at], sizeof minuend);
    std::memcpy(&subtrahend, &b[at], sizeof subtrahend);
    minuend -= subtrahend;
    std::memcpy(&out[at], &minuend, sizeof minuend);
  }
}

// HChaCha20 is the first and last row of a ChaCha20 block before the initial state is added to it.
// Both rows of that state are known, so the library's block function does the rounds.
Secret<kChaCha20KeySize> HChaCha20(Bytes key, Bytes row) {
  Initialise();
  constexpr std::string_view kFirstRow = "expand 32-byte k";
  Require(key.size() == kChaCha20KeySize);

  const Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> context(EVP_CIPHER_CTX_new());
  Require(context && EVP_EncryptInit_ex2(context.get(), Cipher(), key.data(), nullptr, nullptr));
  Secret<4 * kRowSize> block;
  XorFromRow(context.get(), row, block);

  Secret<kChaCha20KeySize> subkey;
  SubtractWords(block, AsBytes(kFirstRow), MutableBytes(subkey).first(kRowSize));
  SubtractWords(Bytes(block).last(kRowSize), row, MutableBytes(subkey).last(kRowSize));
  return subkey;
}

// What XChaCha20-Poly1305 comes down to: ChaCha20-Poly1305 under a subkey and a short nonce.
struct Reduced {
  Reduced(Bytes key, Bytes long_nonce)
      : aead(Aead::kChaCha20Poly1305, HChaCha20(key, long_nonce.first(kRowSize))) {
    std::ranges::copy_backward(long_nonce.subspan(kRowSize), nonce.end());
  }

  Aead aead;
  std::array<uint8_t, kAeadNonceSize> nonce{};
};

}  // namespace

ChaCha20::ChaCha20(Bytes key) : context_(Initialised(EVP_CIPHER_CTX_new), EVP_CIPHER_CTX_free) {
  Require(context_ && EVP_EncryptInit_ex2(context_.get(), Cipher(), nullptr, nullptr, nullptr));
  SetKey(key);
}

void ChaCha20::SetKey(Bytes key) {
  Require(key.size() == kChaCha20KeySize);
  Require(EVP_EncryptInit_ex2(context_.get(), nullptr, key.data(), nullptr, nullptr) == 1);
}

void ChaCha20::Xor(Bytes nonce, MutableBytes data) {
  Require(nonce.size() == kChaCha20NonceSize);

  std::array<uint8_t, kRowSize> row{};
  std::ranges::copy_backward(nonce, row.end());
  XorFromRow(context_.get(), row, data);
}

void XChaChaSeal(Bytes key, Bytes nonce, Bytes plaintext, Bytes associated, MutableBytes out) {
  Initialise();
  Require(nonce.size() == kXChaCha20NonceSize);
  Reduced reduced(key, nonce);
  reduced.aead.Seal(reduced.nonce, plaintext, associated, out);
}

bool XChaChaOpen(Bytes key, Bytes nonce, Bytes sealed, Bytes associated, MutableBytes out) {
  Initialise();
  Require(nonce.size() == kXChaCha20NonceSize);
  Reduced reduced(key, nonce);
  return reduced.aead.Open(reduced.nonce, sealed, associated, out);
}

}  // namespace brindlex::crypto
