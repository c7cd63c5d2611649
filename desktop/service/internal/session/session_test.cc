#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/codec.h"
#include "base/crypto/pem.h"
#include "base/http/testing/fake_transport.h"
#include "base/testing/results.h"
#include "base/testing/simulated_clock.h"
#include "base/thread.h"
#include "desktop/service/internal/session/client.h"
#include "desktop/service/internal/session/keys.h"
#include "desktop/service/internal/session/manager.h"
#include "desktop/service/internal/session/params.h"
#include "desktop/service/internal/session/testing/memory_key_store.h"
#include "desktop/service/internal/session/trust.h"

namespace brindlex::session {
namespace {

TEST(NodeLogin, HasTwentySecondsAndOneSecondOfGrace) {
  const struct {
    Duration give_up_after;
    Duration answer_after;
    const char* error;
  } cases[] = {
      {1s, 1999ms, ""},
      {1s, 2001ms, "context canceled"},
      {1min, 19s, ""},
      {1min, 21s, "session: timed out"},
  };
  for (const auto& c : cases) {
    SimulatedClock clock(SimulatedClock::kLockstep);
    const auto node = std::make_shared<http::FakeTransport>(
        [&](const Context& ctx, const http::Request&) -> Result<http::Response> {
          RETURN_IF_ERROR(clock.Sleep(ctx, c.answer_after));
          return http::Response{201, R"({"sessionToken":"t","expiresAt":"2030-01-01T00:00:00Z"})"};
        });
    const auto client = Must(NewClient({.session_url = "HTTPS://node.example",
                                        .clock = &clock,
                                        .new_transport = [&](const auto&) { return node; }}));

    const CancelContext caller;
    const Thread login([&] {
      EXPECT_EQ(ErrorText(client->LoginVLESS(caller, secret::String("otp"), NewVLESSID())),
                c.error);
    });
    clock.Advance(c.give_up_after);
    caller.Cancel();
    clock.Advance(1min);
  }
}

TEST(NodeLogout, GivesUpAfterThreeSecondsAndKeepaliveAfterTwenty) {
  const struct {
    bool keepalive;
    Duration answer_after;
    const char* error;
  } cases[] = {
      {false, 2999ms, ""},
      {false, 3001ms, "session: timed out"},
      {true, 19s, ""},
      {true, 21s, "session: timed out"},
  };
  for (const auto& c : cases) {
    SimulatedClock clock(SimulatedClock::kLockstep);
    const auto node = std::make_shared<http::FakeTransport>(
        [&](const Context& ctx, const http::Request&) -> Result<http::Response> {
          RETURN_IF_ERROR(clock.Sleep(ctx, c.answer_after));
          return http::Response{200, "{}"};
        });
    const auto client = Must(NewClient({.session_url = "https://node.example",
                                        .clock = &clock,
                                        .new_transport = [&](const auto&) { return node; }}));
    const Thread ending([&] {
      const secret::String token("token");
      EXPECT_EQ(ErrorText(c.keepalive ? client->Keepalive({}, token) : client->Logout({}, token)),
                c.error);
    });
    clock.Advance(1min);
  }

  const auto client =
      Must(NewClient({.session_url = "https://node.example", .new_transport = [](const auto&) {
                        return std::make_shared<http::FakeTransport>();
                      }}));
  const Result<> unreachable = client->Logout({}, secret::String("token"));
  EXPECT_EQ(KindOf(unreachable.error()), Kind::kNodeNotReached) << ErrorText(unreachable);
}

constexpr const char* kSessionAnswer = R"({"sessionToken":"t","expiresAt":"2030-01-01T00:00:00Z"})";

TEST(NodeRequests, GoToTheDialHostUnderTheServerNameAndTheSessionPath) {
  const struct {
    const char* session_url;
    const char* target;
    const char* login;
    const char* keepalive;
  } cases[] = {
      {"https://node.example", "198.51.100.7:443", "https://sni.example/",
       "https://sni.example/keepalive"},
      {"https://node.example:8443/wg/session/", "198.51.100.7:8443",
       "https://sni.example:8443/wg/session/", "https://sni.example:8443/wg/session/keepalive"},
  };
  for (const auto& c : cases) {
    const auto node = std::make_shared<http::FakeTransport>();
    node->Answer(200, kSessionAnswer);
    const auto client = Must(NewClient({.session_url = c.session_url,
                                        .sni = "sni.example",
                                        .host = "198.51.100.7",
                                        .username = "user",
                                        .new_transport = [&](const auto&) { return node; }}));
    EXPECT_EQ(client->Target(), c.target);

    Must(client->Login({}, secret::String("otp"), NewKeyPair().public_key, std::nullopt));
    Must(client->Keepalive({}, secret::String("token")));
    Must(client->Logout({}, secret::String("token")));
    const std::vector<http::Request> sent = node->requests();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].url, c.login);
    EXPECT_EQ(http::HeaderOf(sent[0], "User-Agent"), "Brindlex-Desktop");
    EXPECT_EQ(http::HeaderOf(sent[0], "Content-Type"), "application/json");
    EXPECT_EQ(http::HeaderOf(sent[0], "Authorization"), std::nullopt);
    const json::Value body = Must(json::Parse(sent[0].body.value_or("")));
    ASSERT_NE(body["username"].string(), nullptr);
    EXPECT_EQ(*body["username"].string(), "user");
    EXPECT_EQ(sent[1].url, c.keepalive);
    EXPECT_EQ(sent[1].method, "POST");
    EXPECT_EQ(http::HeaderOf(sent[1], "Content-Type"), std::nullopt);
    EXPECT_EQ(http::HeaderOf(sent[1], "Authorization"), "Bearer token");
    EXPECT_EQ(sent[2].method, "DELETE");
    EXPECT_EQ(sent[2].url, c.login);
  }
}

TEST(NodeRequests, FailWithTheKindThatDecidesWhatComesNext) {
  const std::string key = NewKeyPair().public_key;
  const struct {
    const char* otp;
    std::string public_key;
    int status;
    const char* body;
    const char* error;
    bool sent = true;
  } cases[] = {
      {"", key, 200, kSessionAnswer, "session: invalid configuration: empty one-time password",
       false},
      {"otp", key + "=", 200, kSessionAnswer,
       "session: invalid configuration: public key must be base64 of 32 bytes", false},
      {"otp", key, 409, R"({"error":"key_taken","message":"held by another account"})",
       "session: key in use by another account (HTTP 409 key_taken): held by another account"},
      {"otp", key, 404, "<html>", "session: node error (HTTP 404 )"},
      {"otp", key, 200, R"({"sessionToken":"t"})",
       "session: unexpected answer: session without token or expiry"},
      {"otp", key, 200, "[]", "session: unexpected answer: the answer is not a session"},
  };
  for (const auto& c : cases) {
    const auto node = std::make_shared<http::FakeTransport>();
    node->Answer(c.status, c.body);
    const auto client = Must(NewClient({.session_url = "https://node.example",
                                        .new_transport = [&](const auto&) { return node; }}));
    EXPECT_EQ(ErrorText(client->Login({}, secret::String(c.otp), c.public_key, std::nullopt)),
              c.error);
    EXPECT_EQ(node->requests().size(), c.sent ? 1u : 0u) << c.error;
  }
}

// A node that answers every login with `answer`, and remembers what it was sent.
class FakeNode final : public Api {
 public:
  explicit FakeNode(Session answer) : answer_(std::move(answer)) {}

  std::string Target() const override { return "198.51.100.7:443"; }
  Result<Session> Login(const Context&, const secret::String&, std::string_view,
                        const std::optional<PQOffer>&) override {
    ++logins;
    return answer_;
  }
  Result<VLESSSession> LoginVLESS(const Context&, const secret::String&,
                                  const secret::String&) override {
    return Failure(Kind::kNodeError);
  }
  Result<> Keepalive(const Context&, const secret::String&) override { return {}; }
  Result<> Logout(const Context&, const secret::String& token) override {
    logouts.push_back(std::string(token.Reveal()));
    return {};
  }

  int logins = 0;
  std::vector<std::string> logouts;

 private:
  Session answer_;
};

TEST(Manager, RefusesAPostQuantumAnswerItCannotUseYetCanEndTheSession) {
  const std::pair<PQAnswer, const char*> cases[] = {
      {{"ML-KEM-768", "AAAA"}, "session: unexpected answer: post-quantum answer for another KEM"},
      {{"ML-KEM-1024", "not base64!"},
       "session: unexpected answer: post-quantum ciphertext is not base64"},
      {{"ML-KEM-1024", "AAAA"}, "session: unexpected answer: post-quantum ciphertext is invalid"},
  };
  for (const auto& [answer, error] : cases) {
    const auto node =
        std::make_shared<FakeNode>(Session{.session_token = secret::String("held"),
                                           .expires_at = FromUnixSeconds(1'900'000'000),
                                           .pq = answer});
    MemoryKeyStore keys;
    Manager manager(node, keys, "user", secret::String("otp"), /*pq=*/true);
    EXPECT_FALSE(manager.Logout({}));
    EXPECT_TRUE(node->logouts.empty());

    EXPECT_EQ(ErrorText(manager.Establish({})), error);
    EXPECT_FALSE(manager.PostQuantum());
    // The node has a session all the same, which must not be left to run out.
    EXPECT_TRUE(manager.Logout({}));
    EXPECT_EQ(node->logouts, std::vector<std::string>{"held"});
    EXPECT_FALSE(manager.Logout({}));
  }
}

TEST(TunnelParams, RefusesWhatTheDataPlaneMustNotBeGiven) {
  const KeyPair keys = NewKeyPair();
  const Session good{
      .iface = {.address = "10.64.0.2/32, fd00::2/128", .mtu = 1600},
      .peer = {keys.public_key, "[2001:db8::1]:51820", 0, {"10.1.2.3/8"}},
      .brindlewg = Shaping{.h1 = "1", .h2 = "2", .h3 = "3", .h4 = "5-5"},
  };
  const TunnelParams params = Must(Params(keys.private_key, {}, "", true, good));
  EXPECT_EQ(params.endpoint.String(), "[2001:db8::1]:51820");
  EXPECT_EQ(params.allowed_ips.at(0).String(), "10.0.0.0/8");
  EXPECT_EQ(params.addresses.size(), 2u);
  EXPECT_EQ(params.mtu, 0);

  TunnelParams next = params;
  next.shaping->jc = 3;
  EXPECT_FALSE(next.NeedsUpdate(params));
  next.shaping->s1 = 3;
  EXPECT_TRUE(next.NeedsUpdate(params));

  const std::pair<const char*, void (*)(Session&)> cases[] = {
      {"not an IP address", [](Session& s) { s.peer.endpoint = "[fe80::1%1\nremove=true]:1"; }},
      {"interface.dns", [](Session& s) { s.iface.dns = {"fe80::1%a\nb"}; }},
      {"peer.publicKey", [](Session& s) { s.peer.public_key += "\n"; }},
      {"address is empty", [](Session& s) { s.iface.address = " , "; }},
      {"peer.endpointPort", [](Session& s) { s.peer.endpoint_port = 65536; }},
      {"block is missing", [](Session& s) { s.brindlewg.reset(); }},
      {"out of range", [](Session& s) { s.brindlewg->h1 = "1\njc=9"; }},
      {"out of range", [](Session& s) { s.brindlewg->h1 = "6-5"; }},
      {"out of range", [](Session& s) { s.brindlewg->header_key.assign(64, 'a'); }},
  };
  for (const auto& [error, spoil] : cases) {
    Session bad = good;
    spoil(bad);
    EXPECT_TRUE(Contains(ErrorText(Params(keys.private_key, {}, "", true, bad)), error)) << error;
  }
}

std::string Testdata(const std::string& name) {
  std::ifstream file("testdata/" + name);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::vector<crypto::Certificate> Certificates(const std::string& pem) {
  std::vector<crypto::Certificate> certificates;
  for (const crypto::PemBlock& block : crypto::DecodePem(pem)) {
    certificates.push_back(*crypto::Certificate::FromDer(block.bytes));
  }
  return certificates;
}

TEST(Trust, PinsWhatTheChainTextHoldsInEachForm) {
  const std::string ca = Testdata("ca.pem");
  const std::string leaf = Testdata("leaf.pem");
  const std::string self = Testdata("self.pem");
  const std::string old = Testdata("old.pem");
  const std::string self_der = Base64Encode(Certificates(self).at(0).der());
  const WallTime now = FromUnixSeconds(1'900'000'000);

  // Leaf, then name, then the chain text; leaves with their intermediates, as a node presents them.
  const struct {
    std::string chain;
    std::string presented;
    const char* name;
    bool trusted;
  } cases[] = {
      {leaf + ca, leaf, "node.example", true},
      {ca, leaf + ca, "node.example", true},
      {ca, leaf, "other.example", false},
      {self, leaf, "node.example", false},
      {"  \n" + self_der.substr(0, 30) + "\n" + self_der.substr(30) + "\n", self, "self.example",
       true},
      {self_der, self, "node.example", false},
      {Base64Encode(AsBytes(ca)), leaf, "node.example", true},
      {old, old, "old.example", false},
      {"junk before\n" + leaf + "junk after", leaf, "node.example", true},
  };
  for (const auto& c : cases) {
    const Trust trust = Must(Trust::Parse(c.chain));
    EXPECT_TRUE(trust.Pinned());
    const Result<> verdict = trust.Verify(Certificates(c.presented), c.name, now);
    EXPECT_EQ(verdict.has_value(), c.trusted) << c.name << " " << ErrorText(verdict);
    if (!verdict) {
      EXPECT_TRUE(verdict.Is(kErrNotTrusted));
    }
  }

  EXPECT_FALSE(Must(Trust::Parse(" \n ")).Pinned());
  for (const std::string& unreadable :
       {std::string("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"),
        std::string("bm90IGEgY2VydGlmaWNhdGU=")}) {
    EXPECT_EQ(ErrorText(Trust::Parse(unreadable)),
              "session: fullChain has no readable certificate");
  }
  EXPECT_EQ(ErrorText(NewClient({.session_url = "https://node.example", .full_chain = "AAAA"})),
            "session: invalid configuration: session: fullChain has no readable certificate");
  EXPECT_EQ(ErrorText(NewClient({.session_url = "http://node.example"})),
            "session: invalid configuration: sessionUrl must be an https URL");
  for (const char* host : {"198.51.100.21\r\nX-Injected: yes", "fe80::1%eth0"}) {
    EXPECT_EQ(ErrorText(NewClient({.session_url = "https://node.example", .host = host})),
              "session: invalid configuration: session URL");
  }
}

TEST(Renewal, ComesLateButNeverAtOnce) {
  const WallTime now = FromUnixSeconds(1'800'000'000);
  const std::pair<Duration, Duration> cases[] = {{1h, 50min}, {20min, 15min}, {4s, 5s}, {-1h, 5s}};
  for (const auto& [left, delay] : cases) EXPECT_EQ(RenewalAt(now + left, now), now + delay);
}

}  // namespace
}  // namespace brindlex::session
