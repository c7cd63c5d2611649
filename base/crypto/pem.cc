/*
 * Extracts PEM blocks by cutting the text at each begin marker and letting OpenSSL parse every
 * slice alone. A slice that does not parse is dropped and the rest still count.
 */
#include "base/crypto/pem.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>
#include <optional>

#include "base/crypto/openssl.h"

namespace brindlex::crypto {
namespace {

std::optional<PemBlock> DecodeBlock(std::string_view text) {
  Initialise();
  // BIO_new_mem_buf takes an int, and reads a negative length as "up to the terminating zero".
  if (text.size() > INT_MAX) return std::nullopt;
  const Owned<BIO, BIO_free> input(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  Require(input != nullptr);

  char* type = nullptr;
  char* headers = nullptr;
  uint8_t* bytes = nullptr;
  long size = 0;  // NOLINT(google-runtime-int)
  if (PEM_read_bio(input.get(), &type, &headers, &bytes, &size) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }

  PemBlock block{.type = type, .bytes = ByteVector(bytes, bytes + size)};
  OPENSSL_free(type);
  OPENSSL_free(headers);
  OPENSSL_free(bytes);
  return block;
}

}  // namespace

std::vector<PemBlock> DecodePem(std::string_view text) {
  Initialise();
  std::vector<PemBlock> blocks;

  // Each block is read apart, so that one without an end cannot swallow the next.
  for (size_t begin = text.find(kPemBeginMarker); begin != std::string_view::npos;) {
    // Searching from `begin` itself would find the same marker again. For the last block `next` is
    // npos, and substr stops at the end of the text.
    const size_t next = text.find(kPemBeginMarker, begin + 1);
    if (auto block = DecodeBlock(text.substr(begin, next - begin))) {
      blocks.push_back(*std::move(block));
    }
    begin = next;
  }
  return blocks;
}

}  // namespace brindlex::crypto
