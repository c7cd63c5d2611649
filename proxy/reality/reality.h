#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/crypto/secret.h"
#include "base/crypto/x25519.h"
#include "base/error.h"
#include "base/log.h"
#include "proxy/tls/client_hello.h"
#include "proxy/tls/handshake.h"

// REALITY: the client proves itself to the node inside the session id of an ordinary-looking
// hello, and the node proves itself with a certificate that only the holder of the node's key
// could have made for this hello.
namespace brindlex::reality {

using ShortId = std::array<uint8_t, 8>;
using AuthKey = crypto::Secret<32>;

// The client version that the session id carries.
inline constexpr std::array<uint8_t, 3> kClientVersion = {26, 10, 21};

// The node's key: 43 characters of unpadded URL-safe base64.
Result<crypto::X25519Public> ParsePublicKey(std::string_view text);

// 0 to 16 hexadecimal digits, zero-filled on the right.
Result<ShortId> ParseShortId(std::string_view text);

// Seals the session id of `hello` for the node and gives the key that the node's certificate must
// be made with. The message's session id becomes 16 bytes of sealed version, time and short id
// and their tag; the sealing covers the whole message as it stood with a zeroed session id.
Result<AuthKey> SealSessionId(tls::ClientHello& hello, const crypto::X25519Public& node_key,
                              uint32_t unix_time, const ShortId& short_id);

// Whether the leaf certificate is the node's own: an Ed25519 key whose certificate signature is
// HMAC-SHA512 of the key under `auth_key`.
bool IsNodeCertificate(Bytes leaf_der, const AuthKey& auth_key);

// The end of a connection to a site that answered with its own valid certificate: the node is
// not there, or something between passes the connection on. The caller then browses the site
// for a while, as the browser it looks like would.
inline const Error kErrRealCertificate{"REALITY: processed invalid connection"};

// Ordinary verification of a chain, leaf first, for a server name.
using ChainVerifier =
    std::function<Result<>(std::span<const ByteVector> chain, std::string_view server_name)>;
Result<> VerifyWithSystemRoots(std::span<const ByteVector> chain, std::string_view server_name);

// The check of the server's chain on a REALITY connection: the node's own certificate passes;
// any other ends the handshake, with the verification error when the chain does not verify and
// with kErrRealCertificate when it does.
tls::CertificateCheck NodeCheck(const AuthKey& auth_key, std::string server_name,
                                ChainVerifier verify = VerifyWithSystemRoots,
                                Logger log = Logger());

// What a REALITY connection needs of the node's settings.
struct Settings {
  std::string server_name;
  crypto::X25519Public public_key{};
  ShortId short_id{};
};

// The handshake of a REALITY connection: a browser's hello for the server name with its session
// id sealed for the node at `unix_time`, which goes through only with the node's own certificate.
Result<tls::ClientHandshake> Handshake(const Settings& settings, uint32_t unix_time,
                                       ChainVerifier verify = VerifyWithSystemRoots,
                                       Logger log = Logger());

}  // namespace brindlex::reality
