/*
 * Checks that a connection under the kill switch "on" never has a rule set in force that does not
 * block. Each case prepares the fakes, connects, sets off one disturbance and lets fifteen
 * simulated minutes pass, then looks at every policy applied since the start, not only the last
 * one. The cases share one fixture, so the end of each round puts the fakes back as the next one
 * expects them.
 */
#include <gtest/gtest.h>

#include "desktop/service/internal/session/error.h"
#include "desktop/service/internal/tunnel/controller.h"
#include "desktop/service/internal/tunnel/testing/harness.h"

namespace brindlex::tunnel {
namespace {

// With the kill switch "on", every rule set put in force from the connect request on blocks,
// whatever happens to the connection.
class KillSwitchTest : public ControllerTest {
 protected:
  // Lets a case tell requests made after its event from those that the connection itself needed.
  size_t requests_ = 0;  // made by the time of the connection
};

TEST_F(KillSwitchTest, BlocksThroughEveryTurnOfAConnection) {
  const struct {
    const char* name;
    std::function<void()> before;  // before the connect request
    std::function<void()> event;   // once connected
    // Proves that the disturbance took effect; without it a case could pass because nothing
    // happened. The default suits events that need no such proof.
    std::function<bool()> happened = [] { return true; };
  } cases[] = {
      {"a protocol without a handshake and the fallback",
       [&] {
         backend_.SetServers({TestServer("a", {"wireguard", "brindlewg"})});
         engine_->handshakes = {false};
       },
       [] {}, [&] { return engine_->started == 2; }},
      {"a change of network", [] {}, [&] { fake_platform_.ChangeNetwork("cafe"); },
       [&] { return engine_->rebinds == 1; }},
      {"a node that dies", [] {},
       [&] {
         const std::lock_guard lock(engine_->mutex);
         // Dates the last handshake to now and leaves it there, so it ages as time passes while
         // each new login fails.
         engine_->handshake_at = clock_.WallNow();
         node_->FailAllLogins(session::Failure(session::Kind::kNodeNotReached));
       },
       [&] { return engine_->closed >= 1; }},
      {"a renewal with a new endpoint",
       [&] {
         session::Session session = node_->session();
         // Ten minutes fall within the fifteen that the test lets pass, so the renewal is sure to
         // come due.
         session.expires_at = clock_.WallNow() + 10min;
         node_->SetSession(session);
       },
       [&] {
         session::Session session = node_->session();
         session.peer.endpoint = "192.0.2.10:51999";
         node_->SetSession(session);
       },
       [&] { return !engine_->updates.empty(); }},
      {"a node replacement",
       [&] {
         session::Session session = node_->session();
         session.expires_at = clock_.WallNow() + 10min;
         node_->SetSession(session);
       },
       [&] { node_->FailLogins({session::Failure(session::Kind::kLoginRejected)}); },
       [&] { return backend_.requests().size() > requests_ && !engine_->updates.empty(); }},
      {"an adapter stripped of its routes", [] {},
       [&] { platform_.last()->SetHealth(Error("platform: a route is gone")); },
       [&] { return engine_->started >= 2; }},
      {"a lost account session", [] {},
       [&] {
         controller_->End(proto::Error{"not_signed_in", "the session has ended"});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UseKillSwitch(proto::kKillSwitchOn);
    c.before();
    Start();
    // Drops the rules set by the start itself, which need not block before a connection is
    // requested.
    platform_.TakeApplied();
    ConnectAndAwait();
    requests_ = backend_.requests().size();
    c.event();
    clock_.Advance(15min);
    EXPECT_TRUE(c.happened());

    const std::vector<firewall::Policy> applied = platform_.TakeApplied();
    EXPECT_FALSE(applied.empty());
    for (const firewall::Policy& policy : applied) {
      EXPECT_EQ(policy.mode, firewall::Mode::kBlock);
    }
    EXPECT_EQ(Policy().mode, firewall::Mode::kBlock);

    StopLoop();
    run_ = CancelContext();
    backend_.SetServers({TestServer("a"), TestServer("b")});
    node_->SetSession(FakeNode().session());
    node_->FailAllLogins(std::nullopt);
    node_->FailLogins({});
    // Held while the engine's fields are reset, as in the case above that writes them.
    const std::lock_guard lock(engine_->mutex);
    engine_->handshake_at = {};
    engine_->handshakes.clear();
    engine_->started = engine_->closed = engine_->rebinds = 0;
    engine_->updates.clear();
  }
}

}  // namespace
}  // namespace brindlex::tunnel
