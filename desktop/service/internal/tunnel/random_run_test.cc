#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "base/thread.h"
#include "desktop/service/internal/session/error.h"
#include "desktop/service/internal/tunnel/controller.h"
#include "desktop/service/internal/tunnel/testing/harness.h"

namespace brindlex::tunnel {
namespace {

// How strict the firewall must at least be, by the settings and the controller's intent: 2
// persistent block, 1 block, 0 anything.
int Floor(const proto::Settings& settings, const store::Intent& intent) {
  if (settings.kill_switch == proto::kKillSwitchAlways) return 2;
  if (settings.kill_switch == proto::kKillSwitchOn && (intent.held || intent.connected)) return 1;
  return 0;
}

int Strictness(const firewall::Policy& policy) {
  if (policy.mode != firewall::Mode::kBlock) return 0;
  return policy.persistent ? 2 : 1;
}

class RandomRunTest : public ControllerTest, public testing::WithParamInterface<uint64_t> {};

// Random commands and faults, each followed by a random stretch of time. After every step the
// firewall was never looser than both the state before and the state after asked for, a tunnel
// exists only while a connection is wanted, and every caller that waited was answered.
TEST_P(RandomRunTest, HoldsTheInvariants) {
  std::mt19937_64 random(GetParam());
  const auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };
  backend_.SetServers({TestServer("a", {"wireguard", "brindlewg"}), TestServer("b")});
  Start();

  std::atomic<int> waiting = 0;
  std::vector<Thread> callers;
  const proto::KillSwitch modes[] = {proto::kKillSwitchOff, proto::kKillSwitchOn,
                                     proto::kKillSwitchAlways};
  for (int step = 0; step < 150; ++step) {
    SCOPED_TRACE(step);
    const int floor_before = Floor(store_.Settings(), store_.attempted());
    platform_.TakeApplied();

    const uint64_t kind = random() % 10;
    SCOPED_TRACE(kind);
    switch (kind) {
      case 0:
      case 1:
        controller_->Connect(chance(50) ? "a" : "", proto::Protocol(chance(30) ? "brindlewg" : ""))
            .reset();
        break;
      case 2:
        controller_->Disconnect();
        break;
      case 3:
        ++waiting;
        callers.emplace_back([&] {
          controller_->EndNow(proto::Error{"not_signed_in", "lost"});
          --waiting;
        });
        break;
      case 4: {
        ++waiting;
        const proto::SettingsPatch patch{.kill_switch = modes[random() % 3],
                                         .allow_lan = chance(50)};
        callers.emplace_back([&, patch] {
          controller_->ApplySettings(patch);
          --waiting;
        });
        break;
      }
      case 5:
        controller_->Wake();
        break;
      case 6:
        fake_platform_.ChangeNetwork("net-" + std::to_string(random() % 3));
        break;
      case 7:
        node_->FailAllLogins(
            chance(50) ? std::optional(session::Failure(session::Kind::kTimedOut, "no answer"))
                       : std::nullopt);
        // Logins that a cancel leaves behind answer in their grace.
        node_->AnswerInGrace(chance(30) ? &clock_ : nullptr);
        break;
      case 8: {
        const std::lock_guard lock(engine_->mutex);
        engine_->handshake = chance(70);
        break;
      }
      case 9:
        store_.FailIntent(chance(30) ? std::optional(Error("disk full")) : std::nullopt);
        break;
    }
    clock_.Advance(std::chrono::milliseconds(random() % 40000));

    const int floor_after = Floor(store_.Settings(), store_.attempted());
    for (const firewall::Policy& policy : platform_.TakeApplied()) {
      EXPECT_GE(Strictness(policy), std::min(floor_before, floor_after));
    }
    const proto::Phase phase = State().phase;
    if (phase == proto::kPhaseDisconnected || phase == proto::kPhaseBlocked) {
      EXPECT_EQ(fake_platform_.current_tunnel(), 0U);
      const std::lock_guard lock(engine_->mutex);
      EXPECT_EQ(engine_->started, engine_->closed);
    }
    if (phase == proto::kPhaseConnected) {
      EXPECT_NE(fake_platform_.current_tunnel(), 0U);
    }
  }

  store_.FailIntent(std::nullopt);
  EXPECT_TRUE(Await([&] { return waiting == 0; }, 10min));
  callers.clear();
  StopLoop();
  EXPECT_EQ(fake_platform_.current_tunnel(), 0U);
  EXPECT_EQ(engine_->started, engine_->closed);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomRunTest, testing::Range(uint64_t{1}, uint64_t{9}));

}  // namespace
}  // namespace brindlex::tunnel
