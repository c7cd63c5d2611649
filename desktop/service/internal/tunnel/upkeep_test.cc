#include <gtest/gtest.h>

#include "desktop/service/internal/session/error.h"
#include "desktop/service/internal/tunnel/controller.h"
#include "desktop/service/internal/tunnel/testing/harness.h"

namespace brindlex::tunnel {
namespace {

const firewall::Endpoint kOldData{firewall::Proto::kUDP, AddrPort::MustParse("192.0.2.10:51820")};
Error kUnreachableBackend() {
  return proto::Error{"backend_unreachable", "the backend cannot be reached"}.ToError();
}

const firewall::Endpoint kNewData{firewall::Proto::kUDP, AddrPort::MustParse("192.0.2.10:51821")};

class UpkeepTest : public ControllerTest {
 protected:
  void SetTraffic(uint64_t rx, uint64_t tx) {
    const std::lock_guard lock(engine_->mutex);
    engine_->rx_bytes = rx;
    engine_->tx_bytes = tx;
  }

  // A session that is renewed `in` from now.
  void ExpireIn(Duration in) {
    session::Session session = node_->session();
    session.expires_at = clock_.WallNow() + in;
    node_->SetSession(session);
  }

  // Whether the link was given up with this error.
  bool WasLost(const proto::Error& error) {
    return std::ranges::any_of(Published(), [&](const proto::State& state) {
      return state.phase == proto::kPhaseReconnecting && state.error == error;
    });
  }

  bool Contains(const std::vector<firewall::Endpoint>& endpoints,
                const firewall::Endpoint& endpoint) {
    return std::ranges::count(endpoints, endpoint) > 0;
  }
};

TEST_F(UpkeepTest, PublishesTrafficAcrossARestartOfTheCounters) {
  Start();
  ConnectAndAwait();
  SetTraffic(3000, 1000);
  clock_.Advance(1s);
  EXPECT_EQ(State().stats, (proto::Stats{3000, 1000, 0, 0}));  // no earlier sample

  SetTraffic(5000, 1500);
  clock_.Advance(1s);
  EXPECT_EQ(State().stats, (proto::Stats{5000, 1500, 2000, 500}));

  SetTraffic(100, 20);
  clock_.Advance(1s);
  EXPECT_EQ(State().stats, (proto::Stats{5100, 1520, 0, 0}));
}

TEST_F(UpkeepTest, AnAdapterStrippedOfItsRoutesIsGivenUp) {
  UseKillSwitch(proto::kKillSwitchOn);
  store_.Put(store::Intent{.connected = true, .server_id = "a", .held = true});
  Start();
  ASSERT_TRUE(AwaitPhase(proto::kPhaseConnected));
  platform_.last()->SetHealth(Error("platform: the routes are gone"));
  ASSERT_TRUE(Await([&] { return engine_->started == 2; }, 10s));
  ASSERT_TRUE(AwaitPhase(proto::kPhaseConnected, 1min));
  bool reported = false;
  for (const proto::State& state : Published()) {
    reported = reported ||
               (state.phase == proto::kPhaseReconnecting &&
                state.error == proto::Error{"internal", "the tunnel's routes or DNS were removed"});
  }
  EXPECT_TRUE(reported);
  // The block never lifted on the way.
  for (const auto& call : fake_platform_.firewall_calls()) {
    EXPECT_EQ(call.policy.mode, firewall::Mode::kBlock);
  }
}

TEST_F(UpkeepTest, ARenewalOnANewPortKeepsTheOldOneOpenUntilProven) {
  UseKillSwitch(proto::kKillSwitchOn);
  ExpireIn(10min);
  Start();
  ConnectAndAwait();
  session::Session renewed = node_->session();
  renewed.peer.endpoint = "192.0.2.10:51821";
  node_->SetSession(renewed);
  {
    const std::lock_guard lock(engine_->mutex);
    engine_->handshake = false;
  }

  ASSERT_TRUE(Await([&] { return !engine_->updates.empty(); }, 10min));
  EXPECT_EQ(engine_->updates.back().endpoint, kNewData.addr);
  EXPECT_TRUE(Contains(Policy().service, kOldData));
  EXPECT_TRUE(Contains(Policy().service, kNewData));

  // No handshake within the proof's time: the link is lost.
  ASSERT_TRUE(Await([&] { return State().phase != proto::kPhaseConnected; }, 16s));
  EXPECT_EQ(State().error,
            (proto::Error{"handshake_timeout", "the node answers logins and no handshake"}));

  // With a handshake the old endpoint is closed again.
  {
    const std::lock_guard lock(engine_->mutex);
    engine_->handshake = true;
  }
  ASSERT_TRUE(AwaitPhase(proto::kPhaseConnected, 2min));
  renewed.peer.endpoint = "192.0.2.10:51822";
  renewed.expires_at = clock_.WallNow() + 10min;
  node_->SetSession(renewed);
  const size_t updates = engine_->updates.size();
  ASSERT_TRUE(Await([&] { return engine_->updates.size() > updates; }, 10min));
  clock_.Advance(1s);
  EXPECT_FALSE(Contains(Policy().service, kNewData));
  EXPECT_EQ(State().phase, proto::kPhaseConnected);
}

TEST_F(UpkeepTest, ARenewalThatChangesNothingLeavesTheEngineAlone) {
  ExpireIn(10min);
  Start();
  ConnectAndAwait();
  const int logins = node_->logins();
  session::Session same = node_->session();
  same.expires_at = clock_.WallNow() + 1h;
  node_->SetSession(same);
  ASSERT_TRUE(Await([&] { return node_->logins() > logins; }, 10min));
  clock_.Advance(20s);
  EXPECT_TRUE(engine_->updates.empty());
  EXPECT_EQ(platform_.last()->configured().size(), 1U);

  session::Session dns = same;
  dns.iface.dns = {"10.64.0.53"};
  dns.expires_at = clock_.WallNow() + 10min;
  node_->SetSession(dns);
  clock_.Advance(1h);
  EXPECT_EQ(engine_->updates.size(), 1U);
  EXPECT_EQ(platform_.last()->configured().back().dns,
            std::vector<IpAddr>{IpAddr::MustParse("10.64.0.53")});
}

TEST_F(UpkeepTest, ALinkThatHearsNothingRecoversThenIsLost) {
  Start();
  ConnectAndAwait();
  {
    const std::lock_guard lock(engine_->mutex);
    engine_->handshake_at = clock_.WallNow();  // and never again
  }
  node_->FailAllLogins(session::Failure(session::Kind::kTimedOut, "no answer"));
  const int logins = node_->logins();
  ASSERT_TRUE(Await([&] { return State().phase != proto::kPhaseConnected; }, 10min));
  EXPECT_TRUE(WasLost({"server_unavailable", "the node stopped answering"}));
  EXPECT_EQ(node_->logins() - logins, 4);  // three recoveries, then the new attempt
}

TEST_F(UpkeepTest, ALinkInDoubtForTooLongIsLost) {
  Start();
  ConnectAndAwait();
  const Instant connected = clock_.Now();
  {
    const std::lock_guard lock(engine_->mutex);
    engine_->handshake_at = clock_.WallNow();
  }
  node_->StallLogins(true);  // the recovery never comes back
  ASSERT_TRUE(Await([&] { return State().phase != proto::kPhaseConnected; }, 10min));
  EXPECT_TRUE(WasLost({"server_unavailable", "nothing comes back through the tunnel"}));
  // In doubt from the first upkeep after 240 s of silence, and lost at the first one 135 s later.
  EXPECT_EQ(clock_.Now() - connected, 270s + 150s);
}

TEST_F(UpkeepTest, ARejectedRenewalAsksForANewNodeAtMostOncePerPeriod) {
  ExpireIn(10min);
  Start();
  ConnectAndAwait();
  node_->FailAllLogins(session::Failure(session::Kind::kLoginRejected));
  const size_t requests = backend_.requests().size();
  backend_.FailRequests({kUnreachableBackend(), kUnreachableBackend(), kUnreachableBackend()});
  ASSERT_TRUE(Await([&] { return backend_.requests().size() > requests; }, 10min));
  EXPECT_EQ(State().phase, proto::kPhaseConnected);  // the tunnel stays

  // Renewals go on every upkeep, and the requests are spaced out.
  const Instant first = clock_.Now();
  ASSERT_TRUE(Await([&] { return backend_.requests().size() > requests + 1; }, 5min));
  EXPECT_GE(clock_.Now() - first, 24s);

  // Once the session has run out, the link goes without a word to the node.
  const int logouts = node_->logouts();
  ASSERT_TRUE(Await([&] { return State().phase != proto::kPhaseConnected; }, 10min));
  EXPECT_TRUE(WasLost({"login_rejected", session::Failure(session::Kind::kLoginRejected).text()}));
  EXPECT_EQ(node_->logouts(), logouts);
}

TEST_F(UpkeepTest, RequestsForANewNodeBackOff) {
  // The period doubles from the recovery period up to eight of them, 240 s by default. A shorter
  // period and upkeep let the session's last ten minutes hold the gaps up to the cap and past it.
  const Duration recovery = 10s;
  options_.timing = Timing::Defaults();
  options_.timing.recovery = recovery;
  options_.timing.check = 2s;
  ExpireIn(1h);  // renewed ten minutes before the end
  Start();
  ConnectAndAwait();
  node_->FailAllLogins(session::Failure(session::Kind::kLoginRejected));
  const int periods[] = {1, 2, 4, 8, 8};
  std::vector<Error> unreachable(std::size(periods) + 1, kUnreachableBackend());
  backend_.FailRequests(unreachable);
  const size_t before = backend_.call_times().size();
  ASSERT_TRUE(
      Await([&] { return backend_.call_times().size() >= before + unreachable.size(); }, 1h));
  EXPECT_EQ(State().phase, proto::kPhaseConnected);

  const std::vector<Instant> times = backend_.call_times();
  for (size_t i = 0; i < std::size(periods); ++i) {
    SCOPED_TRACE(i);
    // Jittered, and asked again at the first upkeep after the period.
    const Duration period = recovery * periods[i];
    const Duration gap = times[before + i + 1] - times[before + i];
    EXPECT_GE(gap, period * 8 / 10);
    EXPECT_LE(gap, period * 12 / 10 + options_.timing.check);
  }
}

TEST_F(UpkeepTest, AReplacementRefusedForGoodLosesTheLink) {
  ExpireIn(10min);
  Start();
  ConnectAndAwait();
  node_->FailAllLogins(session::Failure(session::Kind::kLoginRejected));
  backend_.FailRequests({proto::Error{"premium_required", "pay"}.ToError()});
  ASSERT_TRUE(Await([&] { return State().phase != proto::kPhaseConnected; }, 10min));
  EXPECT_TRUE(WasLost({"premium_required", "pay"}));
}

TEST_F(UpkeepTest, EveryNodeClientLetGoOfClosesItsKeptConnections) {
  ExpireIn(10min);
  Start();
  ConnectAndAwait();

  // The renewal is rejected and a new node takes over: the old client goes.
  int closes = node_->closes();
  node_->FailLogins({session::Failure(session::Kind::kLoginRejected)});
  ASSERT_TRUE(Await([&] { return node_->closes() > closes; }, 10min));
  EXPECT_EQ(State().phase, proto::kPhaseConnected);

  // A new node that refuses the login too: its client goes, the tunnel stays.
  closes = node_->closes();
  node_->FailAllLogins(session::Failure(session::Kind::kLoginRejected));
  ASSERT_TRUE(Await([&] { return node_->closes() > closes; }, 10min));
  EXPECT_EQ(State().phase, proto::kPhaseConnected);

  // Taking the link down lets go of its client as well.
  node_->FailAllLogins(std::nullopt);
  closes = node_->closes();
  controller_->DisconnectNow();
  EXPECT_EQ(State().phase, proto::kPhaseDisconnected);
  EXPECT_GT(node_->closes(), closes);
}

TEST_F(UpkeepTest, ANewNetworkHurriesAWaitingRetryThreeTimes) {
  store_.Put(store::Intent{.connected = true, .server_id = "a"});
  backend_.FailServers(proto::Error{"backend_unreachable", "x"}.ToError());
  Start();
  ASSERT_TRUE(Await([&] { return backend_.call_times().size() == 5; }));  // the next waits 10 s
  for (int change = 1; change <= 4; ++change) {
    SCOPED_TRACE(change);
    const size_t calls = backend_.call_times().size();
    clock_.Advance(500ms);
    fake_platform_.ChangeNetwork("net-" + std::to_string(change));
    clock_.Advance(1s);
    EXPECT_EQ(backend_.call_times().size(), change <= 3 ? calls + 1 : calls);
    if (change <= 3) {
      // One settling time after the failure, at the tick that follows.
      const Duration gap = backend_.call_times().back() - backend_.call_times()[calls - 1];
      EXPECT_GE(gap, 1s);
      EXPECT_LT(gap, 2s);
    }
  }
}

TEST_F(UpkeepTest, AWakeStartsAWaitingRetryAndTheBackoffAgain) {
  store_.Put(store::Intent{.connected = true, .server_id = "a"});
  backend_.FailServers(proto::Error{"backend_unreachable", "x"}.ToError());
  Start();
  ASSERT_TRUE(Await([&] { return backend_.call_times().size() == 7; }));  // waits 60 s now
  clock_.Advance(2s);
  controller_->Wake();
  clock_.Advance(100ms);
  ASSERT_EQ(backend_.call_times().size(), 8U);
  clock_.Advance(2500ms);
  EXPECT_EQ(backend_.call_times().size(), 9U);  // the first delay again, 1 s
}

TEST_F(UpkeepTest, WorkOfALinkThatWasClosedIsDropped) {
  ExpireIn(10min);
  Start();
  ConnectAndAwait();
  const int logins = node_->logins();
  node_->StallLogins(true);
  ASSERT_TRUE(Await([&] { return node_->logins() > logins; }, 10min));  // the renewal waits

  // Closing the link ends the renewal, whose result must not reach the next link.
  controller_->Disconnect();
  ASSERT_TRUE(AwaitPhase(proto::kPhaseDisconnected, 1s));
  node_->StallLogins(false);
  node_->FailAllLogins(session::Failure(session::Kind::kLoginRejected));
  const size_t requests = backend_.requests().size();
  clock_.Advance(1min);
  EXPECT_EQ(backend_.requests().size(), requests);
  EXPECT_TRUE(engine_->updates.empty());
}

// A renewal at the same node (false), or the login of a replacement after the node rejected the
// renewal (true), that the node answers only in the client's grace after the link closed.
class LoginInGraceTest : public UpkeepTest, public testing::WithParamInterface<bool> {};

// The disconnect does not wait for the login; the firewall that blocks keeps the node's API open
// to it alone, and the session it wins is ended.
TEST_P(LoginInGraceTest, ADisconnectLeavesItToEndAlone) {
  const bool replacement = GetParam();
  UseKillSwitch(proto::kKillSwitchAlways);
  ExpireIn(10min);
  Start();
  ConnectAndAwait();
  const int logins = node_->logins() + (replacement ? 2 : 1);
  if (replacement) node_->FailLogins({session::Failure(session::Kind::kLoginRejected)});
  node_->AnswerInGrace(&clock_);
  ASSERT_TRUE(Await([&] { return node_->logins() == logins; }, 10min));

  const int logouts = node_->logouts();
  const int closes = node_->closes();
  controller_->Disconnect();
  EXPECT_TRUE(AwaitPhase(proto::kPhaseBlocked, 100ms));
  const firewall::Endpoint api{.proto = firewall::Proto::kTCP,
                               .addr = *AddrPort::Parse(node_->Target())};
  EXPECT_EQ(Policy().service, std::vector{api});
  EXPECT_EQ(node_->logouts(), logouts + 1);  // the link's own session

  ASSERT_TRUE(Await([&] { return node_->logouts() == logouts + 2; }, 2s));
  EXPECT_TRUE(Await([&] { return Policy().service.empty(); }, 100ms));
  EXPECT_EQ(node_->closes(), closes + 2);
  EXPECT_TRUE(engine_->updates.empty());
  EXPECT_EQ(State().phase, proto::kPhaseBlocked);
}

INSTANTIATE_TEST_SUITE_P(Logins, LoginInGraceTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Replacement" : "Renewal";
                         });

TEST_F(UpkeepTest, ANetworkChangeRebindsAndChecksTheLink) {
  Start();
  ConnectAndAwait();
  const int logins = node_->logins();
  fake_platform_.ChangeNetwork("cafe");
  clock_.Advance(100ms);
  EXPECT_EQ(engine_->rebinds, 1);
  EXPECT_EQ(State().phase, proto::kPhaseConnected);
  EXPECT_EQ(node_->logins(), logins);  // healthy: nothing to renew or recover
}

}  // namespace
}  // namespace brindlex::tunnel

namespace brindlex::tunnel {
namespace {

class PolicyTest : public UpkeepTest {
 protected:
  // A node that gives the adapter an IPv6 address too, on an adapter where IPv6 works.
  void WithIPv6() {
    session::Session session = node_->session();
    session.iface.address = "10.64.0.2/32,fd00::2/128";
    node_->SetSession(session);
    platform_.SetHealthOfNew(platform::Health{.ipv6 = true});
  }
};

TEST_F(PolicyTest, WithoutTheKillSwitchTheTunnelStillGuardsAgainstLeaks) {
  Start();
  ConnectAndAwait();
  const firewall::Policy policy = Policy();
  EXPECT_EQ(policy.mode, firewall::Mode::kLeakGuard);
  EXPECT_TRUE(policy.tunnel);
  EXPECT_TRUE(policy.no_ipv6);
  EXPECT_EQ(policy.service.size(), 2U);
}

TEST_F(PolicyTest, IPv6ThatStopsWorkingWhileTheFirewallFailsLosesTheLink) {
  WithIPv6();
  Start();
  ConnectAndAwait();
  EXPECT_FALSE(Policy().no_ipv6);

  fake_platform_.FailFirewall(Error("engine gone"));
  platform_.last()->SetHealth(platform::Health{.ipv6 = false});
  ASSERT_TRUE(Await([&] { return State().phase != proto::kPhaseConnected; }, 10s));
  EXPECT_TRUE(WasLost({"kill_switch_failed", "the firewall could not be set: engine gone"}));
}

}  // namespace
}  // namespace brindlex::tunnel
