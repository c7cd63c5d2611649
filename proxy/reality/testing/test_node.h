#pragma once

#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/bytes.h"
#include "base/crypto/aead.h"
#include "base/crypto/hash.h"
#include "base/crypto/x25519.h"
#include "base/testing/results.h"
#include "proxy/reality/reality.h"
#include "proxy/tls/handshake.h"
#include "proxy/tls/key_schedule.h"
#include "proxy/tls/record.h"
#include "proxy/tls/signature.h"
#include "proxy/tls/testing/openssl_server.h"

namespace brindlex::reality::testing {

struct Opened {
  ByteVector plain;
  AuthKey auth_key;
};

// What the node does with a hello: agree on the key, then open the session id.
inline std::optional<Opened> OpenAsNode(const ByteVector& message,
                                        const crypto::X25519Private& node_key,
                                        const crypto::X25519Public& client_share) {
  const auto shared = crypto::X25519(node_key, client_share);
  Opened opened;
  const Bytes random = Bytes(message).subspan(tls::kRandomOffset, 32);
  crypto::Hkdf(crypto::Hash::kSha256, random.first(20), *shared, AsBytes("REALITY"),
               opened.auth_key);
  ByteVector zeroed = message;
  std::fill_n(zeroed.begin() + tls::kSessionIdOffset, 32, 0);
  opened.plain.resize(16);
  crypto::Aead aead(crypto::Aead::kAes256Gcm, opened.auth_key);
  if (!aead.Open(random.subspan(20), Bytes(message).subspan(tls::kSessionIdOffset, 32), zeroed,
                 opened.plain)) {
    return std::nullopt;
  }
  return opened;
}

// Replaces the signature field of an Ed25519 identity's certificate with the HMAC that the node
// makes of its key for this connection, or with a wrong one.
inline void SignAsNode(const tls::testing::Identity& identity, const AuthKey& auth_key,
                       bool genuine) {
  std::array<uint8_t, 32> public_key{};
  size_t size = public_key.size();
  CHECK(EVP_PKEY_get_raw_public_key(identity.key.get(), public_key.data(), &size) == 1);
  std::array<uint8_t, 64> signature{};
  crypto::Hmac(crypto::Hash::kSha512, auth_key, {public_key}, signature);
  if (!genuine) signature[0] ^= 1;
  const ASN1_BIT_STRING* field = nullptr;
  X509_get0_signature(&field, nullptr, identity.certificate.get());
  CHECK(ASN1_BIT_STRING_set(const_cast<ASN1_BIT_STRING*>(field), signature.data(), 64) == 1);
}

// A node on the far side of a REALITY connection, far enough to judge the client: it opens the
// session id, answers with a certificate made for this hello, and reads what the client sends.
// Its handshake takes the schedule and records of the client, which OpenSSL's server has judged.
class TestNode {
 public:
  enum class Kind { kGenuine, kWrongHmac, kBadSignature, kRealSite };

  // `alpn`, when set, is the protocol the node's answer chooses.
  TestNode(const crypto::X25519Private& key, Kind kind, std::string alpn = {})
      : key_(key), kind_(kind), alpn_(std::move(alpn)) {}

  // The node's flight for the client's hello record.
  ByteVector Answer(Bytes record) {
    const Bytes hello = record.subspan(tls::kRecordHeaderSize);
    const Bytes random = hello.subspan(tls::kRandomOffset, 32);
    const Bytes session_id = hello.subspan(tls::kSessionIdOffset, 32);
    const crypto::X25519Public share = X25519Share(hello);
    const auto opened = OpenAsNode(ToVector(hello), key_, share);
    CHECK(opened.has_value());
    opened_ = opened->plain;

    const crypto::X25519Private ephemeral = crypto::NewX25519Key();
    ByteVector body = {0x03, 0x03};
    Append(body, ByteVector(32, 0x42));
    body.push_back(32);
    Append(body, session_id);
    body.insert(body.end(), {0x13, 0x01, 0x00, 0x00, 0x2E, 0x00, 0x2B, 0x00, 0x02, 0x03, 0x04, 0x00,
                             0x33, 0x00, 0x24, 0x00, 0x1D, 0x00, 0x20});
    Append(body, crypto::X25519PublicKey(ephemeral));
    const ByteVector server_hello = Message(tls::HandshakeType::kServerHello, body);
    transcript_.Update(hello).Update(server_hello);
    schedule_.Handshake(*crypto::X25519(ephemeral, share), Hash());
    tls::RecordProtection sealer(tls::Suite::kAes128Gcm,
                                 schedule_.Keys(schedule_.server_handshake()));

    ByteVector flight = {22, 0x03, 0x03};
    AppendBig<uint16_t>(flight, static_cast<uint16_t>(server_hello.size()));
    Append(flight, server_hello);
    auto send = [&](tls::HandshakeType type, Bytes message_body) {
      const ByteVector message = Message(type, message_body);
      transcript_.Update(message);
      Append(flight, sealer.Seal(tls::ContentType::kHandshake, message));
    };
    ByteVector extensions = {0, 0};
    if (!alpn_.empty()) {
      const auto size = static_cast<uint8_t>(alpn_.size());
      extensions = {0,   static_cast<uint8_t>(size + 7), 0x00, 0x10,
                    0,   static_cast<uint8_t>(size + 3), 0,    static_cast<uint8_t>(size + 1),
                    size};
      Append(extensions, AsBytes(alpn_));
    }
    send(tls::HandshakeType::kEncryptedExtensions, extensions);

    const bool ed25519 = kind_ != Kind::kRealSite;
    const auto identity = tls::testing::MakeIdentity(
        ed25519 ? tls::testing::KeyKind::kEd25519 : tls::testing::KeyKind::kEcdsaP256,
        "site.example");
    if (ed25519) SignAsNode(identity, opened->auth_key, kind_ != Kind::kWrongHmac);
    const ByteVector der = identity.der();
    ByteVector certificate = {0, 0};
    AppendBig<uint16_t>(certificate, static_cast<uint16_t>(der.size() + 5));
    certificate.push_back(0);
    AppendBig<uint16_t>(certificate, static_cast<uint16_t>(der.size()));
    Append(certificate, der);
    certificate.insert(certificate.end(), {0, 0});
    send(tls::HandshakeType::kCertificate, certificate);

    const uint16_t scheme = ed25519 ? 0x0807 : 0x0403;
    ByteVector signature = tls::testing::Sign(identity, scheme, tls::ServerSignedContent(Hash()));
    if (kind_ == Kind::kBadSignature) signature[10] ^= 1;
    ByteVector verify;
    AppendBig<uint16_t>(verify, scheme);
    AppendBig<uint16_t>(verify, static_cast<uint16_t>(signature.size()));
    Append(verify, signature);
    send(tls::HandshakeType::kCertificateVerify, verify);
    send(tls::HandshakeType::kFinished,
         schedule_.Finished(schedule_.server_handshake(), Hash()).view());
    schedule_.Application(Hash());
    return flight;
  }

  // Everything the client sent after its hello: its Finished, then application data, which the
  // node keeps.
  void Receive(Bytes stream) {
    records_.Feed(stream);
    while (auto record = Must(records_.Next())) {
      if (record->type == tls::ContentType::kChangeCipherSpec) continue;
      if (!finished_) {
        tls::RecordProtection opener(tls::Suite::kAes128Gcm,
                                     schedule_.Keys(schedule_.client_handshake()));
        auto [type, content] = Must(opener.Open(*record));
        CHECK(type == tls::ContentType::kHandshake && content[0] == 20);
        finished_ = true;
        application_ = std::make_unique<tls::RecordProtection>(
            tls::Suite::kAes128Gcm, schedule_.Keys(schedule_.client_application()));
        continue;
      }
      Append(received_, Must(application_->Open(*record)).second);
    }
  }

  // Application data for the client.
  ByteVector Send(Bytes data) {
    if (!sender_) {
      sender_ = std::make_unique<tls::RecordProtection>(
          tls::Suite::kAes128Gcm, schedule_.Keys(schedule_.server_application()));
    }
    return sender_->Seal(tls::ContentType::kApplicationData, data);
  }

  const ByteVector& opened() const { return opened_; }
  const ByteVector& received() const { return received_; }
  // What was received so far, which the node no longer keeps.
  ByteVector TakeReceived() { return std::exchange(received_, {}); }

 private:
  static crypto::X25519Public X25519Share(Bytes hello) {
    // The browser's X25519 share is the last of its key shares.
    const ByteVector message = ToVector(hello);
    static constexpr uint8_t kShare[] = {0x00, 0x1D, 0x00, 0x20};
    const auto found = std::ranges::search(message, kShare);
    CHECK(!found.empty());
    crypto::X25519Public share{};
    std::copy_n(found.end(), 32, share.begin());
    return share;
  }

  static ByteVector Message(tls::HandshakeType type, Bytes body) {
    ByteVector message = {static_cast<uint8_t>(type), 0};
    AppendBig<uint16_t>(message, static_cast<uint16_t>(body.size()));
    Append(message, body);
    return message;
  }

  ByteVector Hash() const {
    ByteVector hash(32);
    transcript_.Digest(hash);
    return hash;
  }

  crypto::X25519Private key_;
  Kind kind_;
  std::string alpn_;
  crypto::Hasher transcript_{crypto::Hash::kSha256};
  tls::KeySchedule schedule_{tls::Suite::kAes128Gcm};
  tls::RecordReader records_;
  bool finished_ = false;
  std::unique_ptr<tls::RecordProtection> application_;
  std::unique_ptr<tls::RecordProtection> sender_;
  ByteVector opened_;
  ByteVector received_;
};

}  // namespace brindlex::reality::testing
