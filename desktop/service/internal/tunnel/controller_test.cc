/*
 * Drives a Controller through the ControllerTest fixture, against fakes of the platform, backend,
 * node, engine and store and on a simulated clock. A test sets up the fakes and options_, calls
 * Start to set the loop running, and then sends requests or changes a fake while the loop runs.
 * Results are read from the state, the states published, the firewall rules and the stored intent,
 * since one request can touch all of them. The loop reads the stored intent and the start error
 * only when it starts, so these have to be in place before Start.
 */
#include "desktop/service/internal/tunnel/controller.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "desktop/service/internal/tunnel/testing/harness.h"

namespace brindlex::tunnel {
namespace {

using Phases = std::vector<proto::Phase>;

// The controller is built here without the fixture's Start, so no loop runs. Ready is set by the
// loop when it first sets a state, and must stay unset until then.
TEST_F(ControllerTest, StateBeforeRunIsDisconnectedAndNothingElse) {
  controller_ = Controller::New(options_);
  proto::State rest;
  rest.phase = proto::kPhaseDisconnected;
  EXPECT_EQ(controller_->State(), rest);
  EXPECT_FALSE(controller_->Ready().IsSet());
}

// Connect answers before any attempt is made: nullopt means that the request was accepted, not
// that a connection exists. Both kinds of refusal carry the code "unsupported" and differ only in
// the message.
TEST_F(ControllerTest, ConnectRefusesOnlyWhatCannotRun) {
  Start();
  const struct {
    bool supported;
    std::string protocol;
    std::optional<proto::Error> answer;
  } cases[] = {
      {false, "wireguard",
       proto::Error{"unsupported", "platform: tunnels are not supported on this system yet"}},
      {true, "ipsec", proto::Error{"unsupported", "this build has no ipsec engine yet"}},
      {true, "vless", proto::Error{"unsupported", "this build has no vless engine yet"}},
      {true, "brindlewg", std::nullopt},
      {true, "auto", std::nullopt},
      {true, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    fake_platform_.SetSupported(c.supported);
    EXPECT_EQ(controller_->Connect("", proto::Protocol(c.protocol)), c.answer);
    // Withdraws an accepted request, so that its target does not carry over into the next case.
    controller_->Disconnect();
  }
}

TEST_F(ControllerTest, ConnectsAndPublishesEachStep) {
  UseKillSwitch(proto::kKillSwitchOn);
  Start();
  EXPECT_EQ(State().phase, proto::kPhaseDisconnected);
  ConnectAndAwait();

  const proto::State state = State();
  EXPECT_EQ(state.server->id, "a");
  EXPECT_EQ(state.server->name, "Server a");
  EXPECT_EQ(state.protocol, "wireguard");
  EXPECT_EQ(state.public_ip, "192.0.2.10");
  EXPECT_EQ(state.connected_at, FormatRfc3339(clock_.WallNow()));
  EXPECT_EQ(state.error, std::nullopt);
  EXPECT_EQ(PublishedPhases(),
            (Phases{proto::kPhaseDisconnected, proto::kPhaseConnecting, proto::kPhaseConnected}));

  // The intent keeps the choice that was made, "auto", while the last server keeps what it led to,
  // "a". After a restart the choice is therefore made again, and the last server guides it.
  EXPECT_EQ(store_.Intent(), (store::Intent{.connected = true, .server_id = "auto", .held = true}));
  EXPECT_EQ(store_.LastServer(), "a");
  const firewall::Policy policy = Policy();
  EXPECT_EQ(policy.mode, firewall::Mode::kBlock);
  // Under "on" the block is not persistent; only "always" asks for rules that outlast the service.
  EXPECT_FALSE(policy.persistent);
  EXPECT_TRUE(policy.tunnel);
  // Both openings in the block lead to the node's own address, one for each transport. The whole
  // list is compared, so one opening too many fails as well as one too few.
  EXPECT_EQ(policy.service, (std::vector<firewall::Endpoint>{
                                {firewall::Proto::kTCP, AddrPort::MustParse("192.0.2.10:443")},
                                {firewall::Proto::kUDP, AddrPort::MustParse("192.0.2.10:51820")}}));
  EXPECT_TRUE(policy.no_ipv6);
  EXPECT_EQ(engine_->pinned, 1);
  EXPECT_EQ(platform_.last()->configured().size(), 1U);
}

// Both requests take the connection down, but Disconnect also gives up the hold on the firewall,
// while End under "on" keeps it and records why.
TEST_F(ControllerTest, DisconnectReleasesTheProtectionAndEndKeepsIt) {
  UseKillSwitch(proto::kKillSwitchOn);
  Start();
  ConnectAndAwait();
  controller_->DisconnectNow();
  // The state is read without waiting, so DisconnectNow must not return before the loop has
  // handled the command.
  EXPECT_EQ(State().phase, proto::kPhaseDisconnected);
  EXPECT_EQ(State().error, std::nullopt);
  // Compared with a default policy as a whole, so that a leftover opening or tunnel flag fails
  // too, not just a wrong mode.
  EXPECT_EQ(Policy(), firewall::Policy());
  EXPECT_EQ(store_.Intent(), store::Intent());
  EXPECT_EQ(node_->logouts(), 1);
  EXPECT_EQ(engine_->closed, 1);
  EXPECT_EQ(fake_platform_.current_tunnel(), 0U);

  ConnectAndAwait();
  const proto::Error reason{"not_signed_in", "signed out"};
  controller_->EndNow(reason);
  EXPECT_EQ(State().phase, proto::kPhaseBlocked);
  EXPECT_EQ(State().error, reason);
  EXPECT_EQ(Policy().mode, firewall::Mode::kBlock);
  // The block stays, but with no connection wanted the openings to the node have to go.
  EXPECT_TRUE(Policy().service.empty());
  EXPECT_EQ(store_.Intent(), (store::Intent{.held = true, .reason = reason}));
  EXPECT_TRUE(Await([&] { return PublishedPhases().back() == proto::kPhaseBlocked; }));

  // Nothing is wanted now, so another end changes nothing and still answers.
  const int written = store_.intents_written();
  // The loop leaves this command at its first check because no target is set. The first reason
  // therefore survives and the intent is not written, yet the caller is still released.
  controller_->EndNow(proto::Error{"internal", "again"});
  EXPECT_EQ(State().error, reason);
  EXPECT_EQ(store_.intents_written(), written);
}

// With the kill switch off the hold is cleared before the intent is saved, so neither the hold nor
// the reason is stored. A stored hold would put the block back at the next start.
TEST_F(ControllerTest, EndWithTheKillSwitchOffReleasesTheProtection) {
  Start();
  ConnectAndAwait();
  controller_->EndNow(proto::Error{"not_signed_in", "signed out"});
  EXPECT_EQ(State().phase, proto::kPhaseDisconnected);
  EXPECT_FALSE(store_.Intent().held);
  EXPECT_EQ(store_.Intent().reason, std::nullopt);
}

TEST_F(ControllerTest, OnlyChangesOfTheFirewallInterruptAnAttempt) {
  // Requests that never finish keep the attempt under way, so that the settings below arrive in
  // the middle of it.
  backend_.StallRequests(true);
  Start();
  ASSERT_EQ(controller_->Connect("a", proto::Protocol()), std::nullopt);
  // Without this wait the settings could be handled before the attempt began, and nothing would be
  // there to interrupt.
  ASSERT_TRUE(Await([&] { return !backend_.requests().empty(); }));

  // The attempt goes on, and the change waits for its turn.
  std::optional<SettingsAnswer> quiet;
  // ApplySettings blocks until the loop answers, so it needs a thread of its own while this one
  // moves the clock.
  Thread caller([&] { quiet = controller_->ApplySettings({.auto_connect = true}); });
  clock_.Advance(10s);
  EXPECT_FALSE(quiet.has_value());
  EXPECT_EQ(backend_.requests().size(), 1U);

  // A change of the kill switch cancels the attempt. That frees the loop to answer both callers,
  // which is why the first one can be joined afterwards.
  const SettingsAnswer strict = controller_->ApplySettings({.kill_switch = proto::kKillSwitchOn});
  caller.Join();
  ASSERT_TRUE(quiet.has_value());
  EXPECT_EQ(quiet->error, std::nullopt);
  EXPECT_TRUE(quiet->settings.auto_connect);
  EXPECT_EQ(strict.error, std::nullopt);
  EXPECT_EQ(strict.settings.kill_switch, proto::kKillSwitchOn);

  // The interrupted attempt left no failure behind, and starts again under the new rules.
  EXPECT_TRUE(Await([&] { return backend_.requests().size() >= 2; }, 1s));
  for (const proto::State& state : Published()) EXPECT_NE(state.phase, proto::kPhaseReconnecting);
  EXPECT_EQ(State().phase, proto::kPhaseConnecting);
  EXPECT_EQ(Policy().mode, firewall::Mode::kBlock);
  // One entry for each of the two patches; starting the attempt again adds none.
  EXPECT_EQ(Changed().size(), 2U);
}

// The cases fit one order of steps. To tighten, the firewall goes first, so its refusal leaves the
// old setting stored; to loosen, the store goes first, so its refusal leaves the strict rules in
// force. At no moment are the rules looser than both the old and the new setting ask for.
TEST_F(ControllerTest, SettingsNeverLeaveTheFirewallLooserThanBoth) {
  Start();
  const struct {
    const char* name;
    proto::KillSwitch from;
    proto::SettingsPatch patch;
    // Either failure is given to its fake just before the patch; nullopt lets that fake succeed.
    std::optional<Error> firewall_failure;
    std::optional<Error> store_failure;
    // Expected both in the answer and in the store, so the caller is never told a value other than
    // the stored one.
    proto::KillSwitch kept;
    std::optional<proto::Error> error;
  } cases[] = {
      {"tightening refused by the firewall",
       proto::kKillSwitchOff,
       {.kill_switch = proto::kKillSwitchAlways},
       Error("engine gone"),
       std::nullopt,
       proto::kKillSwitchOff,
       proto::Error{"kill_switch_failed", "the firewall could not be set: engine gone"}},
      {"loosening refused by the store",
       proto::kKillSwitchAlways,
       {.kill_switch = proto::kKillSwitchOff},
       std::nullopt,
       Error("disk full"),
       proto::kKillSwitchAlways,
       proto::Error{"internal", "the settings were not saved: disk full"}},
      {"loosening refused by the firewall is kept",
       proto::kKillSwitchAlways,
       {.kill_switch = proto::kKillSwitchOff},
       Error("engine gone"),
       std::nullopt,
       proto::kKillSwitchOff,
       proto::Error{"kill_switch_failed", "the firewall could not be set: engine gone"}},
      {"a value that does not merge",
       proto::kKillSwitchOn,
       {.kill_switch = proto::KillSwitch("sometimes")},
       std::nullopt,
       std::nullopt,
       proto::kKillSwitchOn,
       proto::Error{"internal", "settings: killSwitch \"sometimes\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Failures left by the case before would make the step to the starting value fail.
    fake_platform_.FailFirewall(std::nullopt);
    store_.FailSettings(std::nullopt);
    ASSERT_EQ(controller_->ApplySettings({.kill_switch = c.from}).error, std::nullopt);
    const firewall::Policy before = Policy();
    // Counted once the starting value is in force, so that only the calls made by the patch are
    // looked at.
    const size_t calls = fake_platform_.firewall_calls().size();

    fake_platform_.FailFirewall(c.firewall_failure);
    store_.FailSettings(c.store_failure);
    const SettingsAnswer answer = controller_->ApplySettings(c.patch);
    EXPECT_EQ(answer.error, c.error);
    EXPECT_EQ(answer.settings.kill_switch, c.kept);
    EXPECT_EQ(store_.Settings().kill_switch, c.kept);
    // A refused store leaves the strict rules as they were: nothing looser was ever put in force.
    for (size_t i = calls; i < fake_platform_.firewall_calls().size(); ++i) {
      // Relies on kOff ordering below kBlock. When loosening is refused by the store, "always" is
      // kept and the bound is min(kBlock, kBlock), so a single call with kOff fails. When "off" is
      // kept the bound falls to kOff and either mode passes.
      EXPECT_GE(fake_platform_.firewall_calls()[i].policy.mode,
                std::min(before.mode,
                         c.kept == proto::kKillSwitchOff ? firewall::Mode::kOff : before.mode));
    }
  }
}

// A patch that changes nothing must still reach the firewall. If equal settings were skipped, a
// user could not restore rules that something else had removed.
TEST_F(ControllerTest, SendingTheSameSettingsSetsTheRulesAgain) {
  UseKillSwitch(proto::kKillSwitchAlways);
  Start();
  EXPECT_EQ(State().phase, proto::kPhaseBlocked);
  fake_platform_.SetFirewallStatus(platform::FirewallStatus{});  // someone removed the rules
  const size_t calls = fake_platform_.firewall_calls().size();
  const SettingsAnswer answer =
      controller_->ApplySettings({.kill_switch = proto::kKillSwitchAlways});
  EXPECT_EQ(answer.error, std::nullopt);
  // Exactly one call more: the rules are set again, and only once.
  EXPECT_EQ(fake_platform_.firewall_calls().size(), calls + 1);
  EXPECT_EQ(Policy().mode, firewall::Mode::kBlock);
}

// The hold comes from an earlier run and no connection is wanted, so the change of setting alone
// has to lift the block, clear the stored hold and leave the blocked phase.
TEST_F(ControllerTest, TurningTheKillSwitchOffReleasesAHeldBlock) {
  UseKillSwitch(proto::kKillSwitchOn);
  store_.Put(store::Intent{.held = true, .reason = proto::Error{"not_signed_in", "x"}});
  Start();
  EXPECT_EQ(State().phase, proto::kPhaseBlocked);
  EXPECT_EQ(State().error, (proto::Error{"not_signed_in", "x"}));

  EXPECT_EQ(controller_->ApplySettings({.kill_switch = proto::kKillSwitchOff}).error, std::nullopt);
  EXPECT_EQ(State().phase, proto::kPhaseDisconnected);
  EXPECT_FALSE(store_.Intent().held);
  EXPECT_EQ(Policy(), firewall::Policy());
}

// Each case is one start from stored settings and intent. The error shown is the reason of a hold
// if there is one, otherwise the start error; the third case has both, and "lost" wins over
// "settings_damaged". The fourth drops the hold but still shows its reason, because the reason is
// picked before the hold is cleared.
TEST_F(ControllerTest, StartRestoresWhatWasWanted) {
  const struct {
    const char* name;
    proto::KillSwitch kill_switch;
    bool auto_connect;
    store::Intent intent;
    std::optional<proto::Error> start_error;
    proto::Phase phase;
    std::optional<proto::Error> error;
    // The hold expected in the stored intent after the start. Connecting sets it even with the
    // kill switch off, as the first two cases show.
    bool held;
  } cases[] = {
      {"connected before",
       proto::kKillSwitchOff,
       false,
       {.connected = true, .server_id = "b"},
       std::nullopt,
       proto::kPhaseConnected,
       std::nullopt,
       true},
      {"auto-connect",
       proto::kKillSwitchOff,
       true,
       {},
       std::nullopt,
       proto::kPhaseConnected,
       std::nullopt,
       true},
      {"a held block with its reason",
       proto::kKillSwitchOn,
       false,
       {.held = true, .reason = proto::Error{"not_signed_in", "lost"}},
       proto::Error{"settings_damaged", "x"},
       proto::kPhaseBlocked,
       proto::Error{"not_signed_in", "lost"},
       true},
      {"a hold dropped with the kill switch off",
       proto::kKillSwitchOff,
       false,
       {.held = true, .reason = proto::Error{"not_signed_in", "lost"}},
       std::nullopt,
       proto::kPhaseDisconnected,
       proto::Error{"not_signed_in", "lost"},
       false},
      {"the start error",
       proto::kKillSwitchOn,
       false,
       {},
       proto::Error{"settings_damaged", "x"},
       proto::kPhaseDisconnected,
       proto::Error{"settings_damaged", "x"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_.Put(proto::Settings{proto::kProtocolAuto, c.kill_switch, false, c.auto_connect});
    store_.Put(c.intent);
    options_.start_error = c.start_error;
    // Read before the start, because connecting records a new last server. The order of the cases
    // matters: the first connects to "b", and that is what auto-connect in the second is expected
    // to choose.
    const std::string last = store_.LastServer();
    Start();
    ASSERT_TRUE(AwaitPhase(c.phase, 1min));
    EXPECT_EQ(State().error, c.error);
    EXPECT_EQ(store_.Intent().held, c.held);
    if (c.phase == proto::kPhaseConnected) {
      // The automatic choice takes the last server used.
      EXPECT_EQ(State().server->id, c.intent.server_id.empty() ? last : c.intent.server_id);
    }
    StopLoop();
    // The loop ends only when its context is done, so the next start needs a fresh one.
    run_ = CancelContext();
  }
}

TEST_F(ControllerTest, StopTakesTheLinkDownAndKeepsOnlyAlwaysBlocking) {
  UseKillSwitch(proto::kKillSwitchAlways);
  Start();
  ConnectAndAwait();
  StopLoop();
  EXPECT_EQ(State().phase, proto::kPhaseBlocked);
  EXPECT_EQ(Policy().mode, firewall::Mode::kBlock);
  EXPECT_TRUE(Policy().persistent);
  EXPECT_TRUE(Policy().service.empty());
  EXPECT_EQ(engine_->closed, 1);
  // Stopping drops the target in memory without saving that, so the stored wish outlives the run.
  EXPECT_TRUE(store_.Intent().connected);  // connects again at the next start

  // Every caller is answered once the loop is gone.
  controller_->DisconnectNow();
  // Nobody takes commands any more. These calls return because the end of the loop is signalled as
  // well; a call that waited only for its answer would hang the test here.
  controller_->EndNow(std::nullopt);
  controller_->Sync();
  controller_->Wake();
  const SettingsAnswer answer = controller_->ApplySettings({.allow_lan = true});
  EXPECT_EQ(answer.error, (proto::Error{"internal", "the service is stopping"}));
  // The refused patch is not merged into the settings that come back with the error.
  EXPECT_FALSE(answer.settings.allow_lan);
}

TEST_F(ControllerTest, ALongWaitOfTheLoopCountsAsAWake) {
  Start();
  ConnectAndAwait();
  // The clock leaps while the loop sits waiting for an event. The loop compares the time before
  // and after that wait, and a gap above its limit is handled as a wake: one rebind of the engine,
  // with the connection kept.
  clock_.Suspend(20s);
  ASSERT_TRUE(Await([&] { return engine_->rebinds == 1; }, 1s));
  EXPECT_EQ(State().phase, proto::kPhaseConnected);
}

}  // namespace
}  // namespace brindlex::tunnel

namespace brindlex::tunnel {
namespace {

TEST_F(ControllerTest, AServerWithoutAKnownProtocolIsPublishedWithAnEmptyList) {
  // The only protocol listed has no engine here, so none is left to publish for this server. The
  // request names WireGuard itself and still connects.
  backend_.SetServers({TestServer("odd", {"ipsec"})});
  Start();
  ASSERT_EQ(controller_->Connect("odd", proto::kProtocolWireGuard), std::nullopt);
  ASSERT_TRUE(AwaitPhase(proto::kPhaseConnected));
  const json::Value encoded = json::Encode(State());
  // A missing list would encode as something other than an array; clients are to get an empty
  // array instead.
  ASSERT_NE(encoded["server"]["protocols"].array(), nullptr);
  EXPECT_TRUE(encoded["server"]["protocols"].array()->empty());
}

TEST_F(ControllerTest, AFirewallFailureShowsInEveryActivePhase) {
  UseKillSwitch(proto::kKillSwitchOn);
  Start();
  ConnectAndAwait();
  fake_platform_.FailFirewall(Error("engine gone"));
  // The value is already "on", so the patch serves only to make the loop set the rules while the
  // firewall refuses them.
  controller_->ApplySettings({.kill_switch = proto::kKillSwitchOn});  // sets the rules again
  const proto::Error failed{"kill_switch_failed", "the firewall could not be set: engine gone"};
  EXPECT_EQ(State().phase, proto::kPhaseConnected);
  // The error is laid over the connected state; the phase stays, because the link itself still
  // works.
  EXPECT_EQ(State().error, failed);

  // It is retried, and the error goes with the first success.
  fake_platform_.FailFirewall(std::nullopt);
  ASSERT_TRUE(Await([&] { return !State().error.has_value(); }, 6s));
  EXPECT_EQ(State().phase, proto::kPhaseConnected);
}

// The loop cannot set its own rules, so it asks the platform which are in force and takes over the
// block it finds. Without that the state would say disconnected while traffic was blocked.
TEST_F(ControllerTest, RulesLeftByAnEarlierRunShowAsBlocked) {
  fake_platform_.FailFirewall(Error("engine gone"));
  fake_platform_.SetFirewallStatus(platform::FirewallStatus{.blocked = true, .persistent = true});
  Start();
  EXPECT_EQ(State().phase, proto::kPhaseBlocked);
  EXPECT_EQ(State().error,
            (proto::Error{"kill_switch_failed", "the firewall could not be set: engine gone"}));
}

TEST_F(ControllerTest, UnconfirmedSettingsAreSettledOnceBeforeTheFirstRules) {
  int settles = 0;
  // Stands in for the decision about settings that could not be confirmed: it sees the status of
  // the firewall, stores the settings that follow from it and returns the error to show.
  options_.settle = [&](const platform::FirewallStatus& status) -> std::optional<proto::Error> {
    ++settles;
    EXPECT_TRUE(status.persistent);
    store_.Put(proto::Settings{proto::kProtocolAuto, proto::kKillSwitchAlways, false, false});
    return proto::Error{"settings_damaged", "the kill switch is \"always\""};
  };
  // With an unreadable status there is nothing to settle by, so both the decision and the rules
  // have to wait.
  fake_platform_.SetFirewallStatus(Error("no engine"));
  Start();
  // Until the status can be read, nothing of the firewall is changed.
  EXPECT_TRUE(fake_platform_.firewall_calls().empty());
  EXPECT_EQ(settles, 0);
  EXPECT_EQ(State().error->code, "kill_switch_failed");

  fake_platform_.SetFirewallStatus(platform::FirewallStatus{.blocked = true, .persistent = true});
  ASSERT_TRUE(Await([&] { return settles == 1; }, 6s));
  // The counter rises inside the callback, before the loop has acted on the result. The extra
  // second lets it apply the rules and set the state.
  clock_.Advance(1s);
  EXPECT_EQ(State().phase, proto::kPhaseBlocked);
  EXPECT_EQ(State().error, (proto::Error{"settings_damaged", "the kill switch is \"always\""}));
  // The settled settings are announced like any other change, though no client sent a patch.
  EXPECT_EQ(Changed().back().kill_switch, proto::kKillSwitchAlways);
  EXPECT_TRUE(Policy().persistent);
  // Leaves ample time for further rounds of the loop, none of which may settle again.
  clock_.Advance(1min);
  EXPECT_EQ(settles, 1);
}

TEST_F(ControllerTest, AnUnknownPremiumStatusLetsOnlyTheLastServerThrough) {
  backend_.SetServers({TestServer("gold", {"wireguard"}, true), TestServer("free")});
  // Not known is different from known to be inactive: the status just could not be learned.
  options_.premium = [] { return PremiumStatus{.active = false, .known = false}; };
  Start();
  ConnectAndAwait();
  // "gold" comes first in the list but needs premium and was not used before, so the choice passes
  // over it.
  EXPECT_EQ(State().server->id, "free");

  controller_->DisconnectNow();
  // The connection above recorded "free", so the record is replaced only after it. As the last
  // server, "gold" is now let through under the same unknown status.
  store_.SetLastServer("gold").IgnoreError();
  ConnectAndAwait();
  EXPECT_EQ(State().server->id, "gold");
}

}  // namespace
}  // namespace brindlex::tunnel
