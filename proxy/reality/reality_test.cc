// The session id as the node opens it, and the three kinds of server a REALITY client may meet.

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "base/codec.h"
#include "base/crypto/aead.h"
#include "base/crypto/hash.h"
#include "base/testing/results.h"
#include "proxy/reality/reality.h"
#include "proxy/tls/handshake.h"
#include "proxy/tls/key_schedule.h"
#include "proxy/tls/record.h"
#include "proxy/tls/signature.h"
#include "proxy/tls/testing/openssl_server.h"
#include "proxy/vless/header.h"

namespace brindlex::reality {
namespace {

struct Opened {
  ByteVector plain;
  AuthKey auth_key;
};

// What the node does with a hello: agree on the key, then open the session id.
std::optional<Opened> OpenAsNode(const ByteVector& message, const crypto::X25519Private& node_key,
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

TEST(SessionIdTest, TheNodeOpensVersionTimeAndShortId) {
  const struct {
    std::string_view short_id, want;
  } cases[] = {
      {"",
       "1a0a1500"
       "65e0c1f0"
       "0000000000000000"},
      {"a1b2",
       "1a0a1500"
       "65e0c1f0"
       "a1b2000000000000"},
      {"0123456789abcdef",
       "1a0a1500"
       "65e0c1f0"
       "0123456789abcdef"},
  };
  const crypto::X25519Private node_key = crypto::NewX25519Key();
  const crypto::X25519Public node_public = crypto::X25519PublicKey(node_key);
  for (const auto& c : cases) {
    tls::ClientHello hello = tls::ChromeHello("node.example");
    const AuthKey auth_key =
        Must(SealSessionId(hello, node_public, 0x65E0C1F0, Must(ParseShortId(c.short_id))));
    const auto opened =
        OpenAsNode(hello.message, node_key, crypto::X25519PublicKey(hello.keys.x25519));
    ASSERT_TRUE(opened) << c.short_id;
    EXPECT_EQ(HexEncode(opened->plain), c.want);
    EXPECT_TRUE(opened->auth_key == auth_key);

    // Any other byte of the hello changed, and the node cannot open it.
    ByteVector changed = hello.message;
    changed.back() ^= 1;
    EXPECT_FALSE(OpenAsNode(changed, node_key, crypto::X25519PublicKey(hello.keys.x25519)));
  }
}

TEST(SessionIdTest, RefusesKeysAndShortIdsItCannotUse) {
  EXPECT_OK(ParsePublicKey(Base64Encode(ByteVector(32, 9), Base64::kRawUrl)));
  for (std::string_view bad : {"", "AAAA", "not base64 at all, not at all, not at all, no"}) {
    EXPECT_EQ(ErrorText(ParsePublicKey(bad)), "REALITY: nil publicKey") << bad;
  }
  for (std::string_view bad : {"abc", "0123456789abcdef01", "zz"}) EXPECT_FALSE(ParseShortId(bad));
  tls::ClientHello hello = tls::ChromeHello("node.example");
  EXPECT_EQ(ErrorText(SealSessionId(hello, crypto::X25519Public{}, 0, {})),
            "REALITY: nil sharedKey");
}

// An Ed25519 certificate whose signature field is replaced, as the node makes it.
ByteVector NodeCertificate(const AuthKey& auth_key, bool genuine) {
  const auto identity = tls::testing::MakeIdentity(tls::testing::KeyKind::kEd25519, "site.example");
  std::array<uint8_t, 32> public_key{};
  size_t size = public_key.size();
  CHECK(EVP_PKEY_get_raw_public_key(identity.key.get(), public_key.data(), &size) == 1);
  std::array<uint8_t, 64> signature{};
  crypto::Hmac(crypto::Hash::kSha512, auth_key, {public_key}, signature);
  if (!genuine) signature[0] ^= 1;
  const ASN1_BIT_STRING* field = nullptr;
  X509_get0_signature(&field, nullptr, identity.certificate.get());
  CHECK(ASN1_BIT_STRING_set(const_cast<ASN1_BIT_STRING*>(field), signature.data(), 64) == 1);
  return identity.der();
}

TEST(NodeCheckTest, PassesOnlyTheNodesOwnCertificate) {
  AuthKey auth_key;
  auth_key[0] = 1;
  const ByteVector ecdsa =
      tls::testing::MakeIdentity(tls::testing::KeyKind::kEcdsaP256, "site.example").der();
  const struct {
    std::string_view name;
    ByteVector leaf;
    bool site_valid;
    std::string_view error;
  } cases[] = {
      {"the node", NodeCertificate(auth_key, true), false, ""},
      {"a wrong HMAC", NodeCertificate(auth_key, false), false, "not trusted"},
      {"a wrong HMAC that a site's roots trust", NodeCertificate(auth_key, false), true,
       "REALITY: processed invalid connection"},
      {"a real site", ecdsa, true, "REALITY: processed invalid connection"},
      {"an untrusted site", ecdsa, false, "not trusted"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> names;
    auto check = NodeCheck(auth_key, "site.example",
                           [&](std::span<const ByteVector>, std::string_view name) -> Result<> {
                             names.emplace_back(name);
                             if (c.site_valid) return {};
                             return Error("not trusted");
                           });
    const std::vector<ByteVector> chain = {c.leaf};
    const Result<> result = check(chain);
    EXPECT_EQ(ErrorText(result), c.error) << c.name;
    EXPECT_EQ(result.Is(kErrRealCertificate), c.site_valid) << c.name;
    EXPECT_EQ(names.size(), c.error.empty() ? 0u : 1u) << c.name;
  }
}

TEST(NodeCheckTest, AChainThatNoRootTrustsFailsWithTheVerificationError) {
  const std::vector<ByteVector> chain = {
      tls::testing::MakeIdentity(tls::testing::KeyKind::kEcdsaP256, "site.example").der()};
  EXPECT_FALSE(VerifyWithSystemRoots(chain, "site.example"));
}

// A node on the far side of a REALITY connection, far enough to judge the client: it opens the
// session id, answers with a certificate made for this hello, and reads what the client sends.
// Its handshake takes the schedule and records of the client, which OpenSSL's server has judged.
class TestNode {
 public:
  enum class Kind { kGenuine, kWrongHmac, kBadSignature, kRealSite };

  TestNode(const crypto::X25519Private& key, Kind kind) : key_(key), kind_(kind) {}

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
    send(tls::HandshakeType::kEncryptedExtensions, ByteVector{0, 0});

    const bool ed25519 = kind_ != Kind::kRealSite;
    const auto identity = tls::testing::MakeIdentity(
        ed25519 ? tls::testing::KeyKind::kEd25519 : tls::testing::KeyKind::kEcdsaP256,
        "site.example");
    if (ed25519) Resign(identity, opened->auth_key, kind_ != Kind::kWrongHmac);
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

  const ByteVector& opened() const { return opened_; }
  const ByteVector& received() const { return received_; }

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

  static void Resign(const tls::testing::Identity& identity, const AuthKey& auth_key,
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

  ByteVector Hash() const {
    ByteVector hash(32);
    transcript_.Digest(hash);
    return hash;
  }

  crypto::X25519Private key_;
  Kind kind_;
  crypto::Hasher transcript_{crypto::Hash::kSha256};
  tls::KeySchedule schedule_{tls::Suite::kAes128Gcm};
  tls::RecordReader records_;
  bool finished_ = false;
  std::unique_ptr<tls::RecordProtection> application_;
  ByteVector opened_;
  ByteVector received_;
};

// The client's side of one connection: the handshake, then the VLESS request with its first
// payload, as the engine sends them once the node is proven.
TEST(HandshakeTest, OnlyTheGenuineNodeReceivesTheUserIdAndPayload) {
  const crypto::X25519Private node_key = crypto::NewX25519Key();
  const Settings settings{"site.example", crypto::X25519PublicKey(node_key),
                          Must(ParseShortId("0123"))};
  const vless::UserId id = Must(vless::ParseUserId("27848739-7e62-4138-9fd3-098a63964b6b"));
  const struct {
    std::string_view name;
    TestNode::Kind kind;
    bool site_valid;
    std::string_view error;
  } cases[] = {
      {"genuine", TestNode::Kind::kGenuine, false, ""},
      {"wrong HMAC", TestNode::Kind::kWrongHmac, false, "not trusted"},
      {"bad signature", TestNode::Kind::kBadSignature, false,
       "tls: the server's signature does not verify"},
      {"real site", TestNode::Kind::kRealSite, true, "REALITY: processed invalid connection"},
  };
  for (const auto& c : cases) {
    TestNode node(node_key, c.kind);
    auto handshake = Must(Handshake(settings, 0x65E0C1F0,
                                    [&](std::span<const ByteVector>, std::string_view) -> Result<> {
                                      if (c.site_valid) return {};
                                      return Error("not trusted");
                                    }));
    const ByteVector flight = node.Answer(handshake.Start());
    EXPECT_EQ(HexEncode(node.opened()), "1a0a150065e0c1f00123000000000000") << c.name;
    const auto progress = handshake.Feed(flight);
    ByteVector sent;
    if (progress && progress->done) {
      sent = progress->send;
      ByteVector request = vless::RequestHeader(id, vless::kVisionFlow, vless::Command::kTcp,
                                                {IpAddr::MustParse("192.0.2.1"), "", 443});
      Append(request, AsBytes("payload"));
      Append(sent, handshake.TakeSender()->Seal(tls::ContentType::kApplicationData, request));
    }
    EXPECT_EQ(ErrorText(progress), c.error) << c.name;
    node.Receive(sent);
    const bool reached = !node.received().empty();
    EXPECT_EQ(reached, c.error.empty()) << c.name;
    if (reached) {
      EXPECT_TRUE(std::equal(id.begin(), id.end(), node.received().begin() + 1)) << c.name;
    }
  }
}

}  // namespace
}  // namespace brindlex::reality
