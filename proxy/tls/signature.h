#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "base/error.h"

namespace brindlex::tls {

// Checks a CertificateVerify signature by the certificate `leaf_der` over `content`, the signed
// block of RFC 8446 (section 4.4.3). Takes the schemes the hello offers, and Ed25519 too, since a
// node signs with its Ed25519 key although the browser never offers one.
Result<> VerifySignature(uint16_t scheme, Bytes leaf_der, Bytes content, Bytes signature);

// The block a server signs, for a transcript hash.
ByteVector ServerSignedContent(Bytes transcript_hash);

}  // namespace brindlex::tls
