/*
 * Runs whole connection attempts of the controller against a fake backend, node, engine, firewall
 * and clock, and checks what is left behind: the published state, logouts, requests, firewall
 * rules and the stored intent. A test arranges its fakes, calls Start, and then mostly posts a
 * Connect and waits for a phase on the fake clock. Tables of cases share one set of fakes, so each
 * case ends by stopping the loop and giving run_ a new context, and histories that grow are
 * compared from a count taken beforehand.
 */
#include <gtest/gtest.h>

#include "desktop/service/internal/session/error.h"
#include "desktop/service/internal/tunnel/controller.h"
#include "desktop/service/internal/tunnel/testing/harness.h"

namespace brindlex::tunnel {
namespace {

// Serves both as the failure the backend gives and as the error expected in the state, so it has
// to pass through the controller unchanged.
const proto::Error kUnreachable{"backend_unreachable", "the backend cannot be reached"};

// Waits for the attempt to end in the resting phase or in a wait for a retry.
class ConnectRoadTest : public ControllerTest {
 protected:
  bool AwaitSettled() {
    return Await([&] {
      // Reconnecting counts only together with an error; without one the attempt may still be
      // under way.
      const proto::Phase phase = State().phase;
      return phase == proto::kPhaseDisconnected || phase == proto::kPhaseBlocked ||
             phase == proto::kPhaseConnected ||
             (phase == proto::kPhaseReconnecting && State().error.has_value());
    });
  }

  // Cuts the first six characters off each recorded request, in the order asked. The tests that
  // use it connect to the server "a", and a prefix of another length would leave a wrong protocol
  // name.
  std::vector<std::string> Protocols() {
    std::vector<std::string> tried;
    for (const std::string& request : backend_.requests()) tried.push_back(request.substr(6));
    return tried;
  }
};

TEST_F(ConnectRoadTest, FailuresEndTheAttemptWithTheirOwnError) {
  session::Session narrow = node_->session();
  narrow.peer.allowed_ips = {"10.0.0.0/8"};

  const struct {
    const char* name;
    std::string server;
    std::function<void()> arrange;
    proto::Error error;
    // Sessions to be ended: one where the login had succeeded before the failure, none where the
    // attempt failed earlier or at the login itself.
    int logouts;
  } cases[] = {
      {"server not in either list",
       "zz",
       [] {},
       {"server_unavailable", "the server is not in the list"},
       0},
      {"premium server for a free account",
       "gold",
       [&] { options_.premium = [] { return PremiumStatus{.active = false, .known = true}; }; },
       {"premium_required", "this server needs a premium plan"},
       0},
      {"server without a protocol of this build",
       "old",
       [] {},
       {"server_unavailable", "the server has no protocol this build runs"},
       0},
      {"grant without a session endpoint",
       "a",
       [&] { backend_.OmitEndpoint("wireguard"); },
       {"server_unavailable", "the backend sent no session endpoint for wireguard"},
       0},
      {"node not routing everything",
       "a",
       [&] { node_->SetSession(narrow); },
       {"server_unavailable", "the node does not route all traffic"},
       1},
      {"no handshake",
       "a",
       [&] { engine_->handshake = false; },
       {"handshake_timeout", "the node did not answer the handshake"},
       1},
      {"login rejected",
       "a",
       [&] { node_->FailAllLogins(session::Failure(session::Kind::kLoginRejected)); },
       {"login_rejected", session::Failure(session::Kind::kLoginRejected).text()},
       0},
      {"engine refused",
       "a",
       [&] { engine_->start_failure = Error("engine: start: no"); },
       {"internal", "engine: start: no"},
       1},
      {"firewall refused",
       "a",
       [&] { fake_platform_.FailFirewall(Error("engine gone")); },
       {"kill_switch_failed", "the firewall could not be set: engine gone"},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_.SetServers(
        {TestServer("a"), TestServer("gold", {"wireguard"}, true), TestServer("old", {"ipsec"})});
    c.arrange();
    // The fake's count runs on through all cases, so only the difference belongs to this one.
    const int logouts = node_->logouts();
    Start();
    ASSERT_EQ(controller_->Connect(c.server, proto::Protocol()), std::nullopt);
    ASSERT_TRUE(AwaitSettled());
    EXPECT_EQ(State().phase, proto::kPhaseDisconnected);
    EXPECT_EQ(State().error, c.error);
    EXPECT_EQ(node_->logouts() - logouts, c.logouts);
    EXPECT_EQ(fake_platform_.current_tunnel(), 0U);
    // The failure also drops the wish to be connected, so a later start has nothing to resume.
    EXPECT_FALSE(store_.Intent().connected);

    StopLoop();
    // The fakes outlive the case. Whatever an arrange step changes has to be put back here, or the
    // next case may fail for the reason of this one.
    run_ = CancelContext();
    options_.premium = nullptr;
    backend_.OmitEndpoint("");
    node_->SetSession(FakeNode().session());
    node_->FailAllLogins(std::nullopt);
    engine_->handshake = true;
    engine_->start_failure.reset();
    fake_platform_.FailFirewall(std::nullopt);
  }
}

TEST_F(ConnectRoadTest, TriesTheNextProtocolUntilOneWorks) {
  backend_.SetServers({TestServer("a", {"vless", "brindlewg", "wireguard"})});
  engine_->handshakes = {false};  // the first engine never shakes hands
  Start();
  ASSERT_EQ(controller_->Connect("a", proto::Protocol()), std::nullopt);
  const Instant start = clock_.Now();
  ASSERT_TRUE(AwaitPhase(proto::kPhaseConnected));
  // The server lists brindlewg before wireguard, yet wireguard is asked for first: the order of
  // attempts is not the order of the server's list.
  EXPECT_EQ(Protocols(), (std::vector<std::string>{"wireguard", "brindlewg"}));
  EXPECT_EQ(State().protocol, "brindlewg");
  // With the handshake wait at its default of 10 s, the fallback is min(10 s, 5 s) = 5 s. Equality
  // also means that the second protocol added no waiting.
  EXPECT_EQ(clock_.Now() - start, 5s);  // the wait of a candidate that is not the last
  // What worked is remembered for this network, and tried first next time.
  EXPECT_EQ(store_.protocols(), (std::map<std::string, proto::Protocol>{
                                    {fake_platform_.NetworkID(), proto::kProtocolBrindlewg}}));

  // Waits for the loop, so that the connected phase awaited below cannot be that of the first
  // connection.
  controller_->DisconnectNow();
  ASSERT_EQ(controller_->Connect("a", proto::Protocol()), std::nullopt);
  ASSERT_TRUE(AwaitPhase(proto::kPhaseConnected));
  EXPECT_EQ(Protocols().back(), "brindlewg");
}

TEST_F(ConnectRoadTest, StopsTryingOnlyForFailuresNoOtherProtocolMends) {
  backend_.SetServers({TestServer("a", {"wireguard", "brindlewg"})});
  const struct {
    const char* name;
    Error failure;
    std::vector<std::string> tried;
  } cases[] = {
      {"a node that refuses the login",
       session::Failure(session::Kind::kLoginRejected),
       {"wireguard", "brindlewg"}},
      {"no network", proto::Error{"no_network", "offline"}.ToError(), {"wireguard"}},
      {"no account", proto::Error{"not_signed_in", "signed out"}.ToError(), {"wireguard"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    node_->FailAllLogins(c.failure);
    backend_.FailRequests({});
    Start();
    // Requests pile up over the cases. The first leaves two, so the second compares from index 2
    // on.
    const size_t before = backend_.requests().size();
    ASSERT_EQ(controller_->Connect("a", proto::Protocol()), std::nullopt);
    ASSERT_TRUE(AwaitSettled());
    const std::vector<std::string> all = Protocols();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<ptrdiff_t>(before), all.end()),
              c.tried);
    StopLoop();
    run_ = CancelContext();
  }
}

TEST_F(ConnectRoadTest, AskesForAFreshListOnlyWhenTheCachedOneHasNoMatch) {
  backend_.SetCached({TestServer("a")});
  backend_.SetServers({TestServer("a"), TestServer("new")});
  Start();
  ConnectAndAwait("new");
  // The flags are the refresh argument: the cached list is read first, and a fresh one is demanded
  // because "new" is not in it.
  EXPECT_EQ(backend_.server_calls(), (std::vector<bool>{false, true}));

  controller_->DisconnectNow();
  backend_.FailServers(Error("down"));
  ASSERT_EQ(controller_->Connect("new", proto::Protocol()), std::nullopt);
  ASSERT_TRUE(AwaitSettled());
  // One call more than before: once reading the list has failed, the attempt settles without
  // asking for a refresh.
  EXPECT_EQ(backend_.server_calls().size(), 3U);
}

TEST_F(ConnectRoadTest, AKeptTargetIsRetriedWithBackoff) {
  // Nobody calls Connect here; the stored intent alone makes the loop start connecting.
  store_.Put(store::Intent{.connected = true, .server_id = "a"});
  backend_.FailServers(kUnreachable.ToError());
  Start();
  // Eight calls give the seven gaps compared below.
  ASSERT_TRUE(Await([&] { return backend_.call_times().size() >= 8; }));
  EXPECT_EQ(State().phase, proto::kPhaseReconnecting);
  EXPECT_EQ(State().error, kUnreachable);

  const std::vector<Instant> times = backend_.call_times();
  // The second 60 s shows that the delay stays at the last entry once the list is used up.
  const Duration backoff[] = {1s, 2s, 5s, 10s, 30s, 60s, 60s};
  for (size_t i = 0; i < std::size(backoff); ++i) {
    SCOPED_TRACE(i);
    const Duration gap = times[i + 1] - times[i];
    // A retry is due at the tick after the jittered delay.
    EXPECT_GE(gap, backoff[i] * 8 / 10);
    // A fifth either way for the jitter, plus one tick: the 5 s delay may show as a gap from 4 s
    // to 7 s.
    EXPECT_LE(gap, backoff[i] * 12 / 10 + 1s);
  }

  // A success starts the sequence again.
  backend_.FailServers(std::nullopt);
  ASSERT_TRUE(AwaitPhase(proto::kPhaseConnected));
}

TEST_F(ConnectRoadTest, AnInterruptionDuringTheHandshakeLeavesNoFailure) {
  UseKillSwitch(proto::kKillSwitchOn);
  engine_->handshake = false;
  Start();
  ASSERT_EQ(controller_->Connect("a", proto::Protocol()), std::nullopt);
  ASSERT_TRUE(Await([&] { return engine_->started == 1; }));
  // Long enough to be inside the handshake wait, and short of the 5 s at which a default fallback
  // would time out by itself.
  clock_.Advance(2s);

  controller_->Disconnect();
  ASSERT_TRUE(AwaitPhase(proto::kPhaseDisconnected, 1s));
  EXPECT_EQ(State().error, std::nullopt);
  // Looks through the whole published history, since a brief wrong phase would not show in the
  // final state.
  for (const proto::State& state : Published()) {
    EXPECT_NE(state.phase, proto::kPhaseReconnecting);
  }
  clock_.Advance(1min);
  EXPECT_EQ(engine_->started, 1);  // no retry
  EXPECT_EQ(engine_->closed, 1);
  EXPECT_EQ(node_->logouts(), 1);
  // The default policy: a disconnect the user asks for releases the firewall even with the kill
  // switch on.
  EXPECT_EQ(Policy(), firewall::Policy());
}

TEST_F(ConnectRoadTest, ADisconnectLeavesALoginInItsGraceToEndAlone) {
  // With this setting the controller rests in the blocked phase after a disconnect, not in the
  // disconnected one.
  UseKillSwitch(proto::kKillSwitchAlways);
  node_->AnswerInGrace(&clock_);
  Start();
  ASSERT_EQ(controller_->Connect("a", proto::Protocol()), std::nullopt);
  ASSERT_TRUE(Await([&] { return node_->logins() == 1; }));

  controller_->Disconnect();
  // At rest well before the grace of a second is over.
  EXPECT_TRUE(AwaitPhase(proto::kPhaseBlocked, 100ms));
  EXPECT_EQ(State().error, std::nullopt);
  // Until then the login can still reach the node, and nothing else of the attempt can.
  const firewall::Endpoint api{.proto = firewall::Proto::kTCP,
                               .addr = *AddrPort::Parse(node_->Target())};
  EXPECT_EQ(Policy().service, std::vector{api});
  EXPECT_EQ(node_->logouts(), 0);

  // The node's answer comes at the end of the grace: the session it grants is ended at once, and
  // the firewall closes behind it.
  ASSERT_TRUE(Await([&] { return node_->logouts() == 1 && Policy().service.empty(); }, 2s));
  EXPECT_EQ(node_->closes(), 1);
  // The late session is only ended; it never gets as far as an engine.
  EXPECT_EQ(engine_->started, 0);
  EXPECT_EQ(State().phase, proto::kPhaseBlocked);
  EXPECT_EQ(Policy().mode, firewall::Mode::kBlock);
}

TEST_F(ConnectRoadTest, AStopWaitsOutALoginInItsGraceAndClosesTheFirewallBehindIt) {
  UseKillSwitch(proto::kKillSwitchAlways);
  node_->AnswerInGrace(&clock_);
  Start();
  ASSERT_EQ(controller_->Connect("a", proto::Protocol()), std::nullopt);
  ASSERT_TRUE(Await([&] { return node_->logins() == 1; }));

  // The checks below do not wait for anything, so the logout and the last rule set must be done by
  // the time the loop has stopped.
  StopLoop();
  // The block that outlasts the service lets nothing of the ended attempt through.
  EXPECT_EQ(node_->logouts(), 1);
  EXPECT_EQ(node_->closes(), 1);
  EXPECT_EQ(Policy().mode, firewall::Mode::kBlock);
  EXPECT_TRUE(Policy().persistent);
  EXPECT_EQ(Policy().service, std::vector<firewall::Endpoint>());
}

TEST_F(ConnectRoadTest, TheBlockHoldsEveryStepOfTheRoad) {
  UseKillSwitch(proto::kKillSwitchOn);
  Start();
  ConnectAndAwait();
  const std::vector<platform::FakePlatform::FirewallCall> calls = fake_platform_.firewall_calls();
  // From the first rule set of the attempt on, every one blocks; the node's endpoints come in
  // before they are used, and the tunnel only once it is configured.
  bool connecting = false;
  for (const auto& call : calls) {
    // The first rule set with service endpoints marks the start of the attempt. The flag then
    // stays set, so a later set without endpoints has to block too.
    if (!call.policy.service.empty()) connecting = true;
    if (connecting) {
      EXPECT_EQ(call.policy.mode, firewall::Mode::kBlock);
    }
  }
  // Without this, a run that never opened an endpoint would pass the loop above with nothing
  // checked.
  EXPECT_TRUE(connecting);
  EXPECT_TRUE(calls.back().policy.tunnel);
  EXPECT_NE(calls.back().tunnel, 0U);
}

TEST_F(ConnectRoadTest, AnUnsavedIntentHoldsTheConnectionBack) {
  store_.FailIntent(Error("disk full"));
  Start();
  ASSERT_EQ(controller_->Connect("a", proto::Protocol()), std::nullopt);
  // At the default enforce interval of 5 s this leaves time for two more tries at saving, and the
  // phase must still not move on.
  clock_.Advance(12s);
  EXPECT_EQ(State().phase, proto::kPhaseConnecting);
  store_.FailIntent(std::nullopt);
  // One more retry interval of 5 s and a tick of 1 s are enough once the store accepts the write.
  ASSERT_TRUE(AwaitPhase(proto::kPhaseConnected, 6s));
  EXPECT_TRUE(store_.Intent().held);
}

}  // namespace
}  // namespace brindlex::tunnel
