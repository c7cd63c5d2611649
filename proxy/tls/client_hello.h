#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/crypto/ml_kem.h"
#include "base/crypto/x25519.h"

// The ClientHello of the Chromium that Debian ships, byte for byte in its shape: cipher suites,
// extensions in a fresh random order each time, GREASE values, the trust anchors it names, a
// GREASE encrypted hello, and key shares for X25519MLKEM768 and X25519.
namespace brindlex::tls {

inline constexpr uint16_t kGroupX25519 = 0x001D;
inline constexpr uint16_t kGroupX25519MlKem768 = 0x11EC;

// Where the legacy session id sits in the handshake message: after the message header, the legacy
// version and the random, and the id's length byte.
inline constexpr size_t kSessionIdOffset = 4 + 2 + 32 + 1;
inline constexpr size_t kRandomOffset = 4 + 2;

// The private halves of the key shares offered.
struct HelloKeys {
  crypto::X25519Private x25519;         // the X25519 share
  crypto::X25519Private hybrid_x25519;  // the X25519 half of the hybrid share
  crypto::MlKemKey ml_kem{crypto::MlKem::k768};
};

struct ClientHello {
  ByteVector message;  // the handshake message, header included
  HelloKeys keys;

  Bytes random() const { return Bytes(message).subspan(kRandomOffset, 32); }
};

// Draws a uniform number in [0, bound) for the choices that are no secret: GREASE values, the
// order of extensions, the size of the GREASE encrypted hello.
using Choose = std::function<uint64_t(uint64_t bound)>;
uint64_t DefaultChoose(uint64_t bound);

// A hello for `server_name` (none for an address, which the browser does not name) with a random
// session id, which a caller may overwrite before sending.
ClientHello ChromeHello(std::string_view server_name, const Choose& choose = DefaultChoose);

// The handshake message in one record, as the browser sends it.
ByteVector HelloRecord(Bytes message);

}  // namespace brindlex::tls
