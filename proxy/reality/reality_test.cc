// The session id as the node opens it, and the three kinds of server a REALITY client may meet.

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "base/codec.h"
#include "base/crypto/aead.h"
#include "base/crypto/hash.h"
#include "base/testing/results.h"
#include "proxy/reality/reality.h"
#include "proxy/reality/testing/test_node.h"
#include "proxy/tls/handshake.h"
#include "proxy/tls/key_schedule.h"
#include "proxy/tls/record.h"
#include "proxy/tls/signature.h"
#include "proxy/tls/testing/openssl_server.h"
#include "proxy/vless/header.h"

namespace brindlex::reality {
namespace {

using testing::OpenAsNode;
using testing::TestNode;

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
  testing::SignAsNode(identity, auth_key, genuine);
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
      Append(sent, handshake.TakeChannel().Seal(request));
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
