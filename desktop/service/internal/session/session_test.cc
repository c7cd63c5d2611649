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
#include "desktop/service/internal/session/params.h"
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
