/*
 * Runs the controller's single loop, which owns the link, the wanted target and the firewall
 * state. Run takes one event at a time, from commands, ticks, network changes and results of
 * background work, and Handle turns a command into a new target, a closed link or new rules.
 * Callers on other threads see only the copy of the state that SetState makes under the mutex. A
 * long operation holds the loop, so Pause keeps serving quiet commands during its waits, while
 * interrupting ones cancel it and are handled afterwards.
 */
#include <utility>

#include "base/random.h"
#include "base/time.h"
#include "desktop/service/internal/tunnel/controller.h"
#include "desktop/service/internal/tunnel/loop.h"

namespace brindlex::tunnel {

Controller::Loop::Loop(Controller& controller)
    : c(controller),
      settings(controller.options_.store->Settings()),
      random(RandomBelow(~uint64_t{0})) {}

std::vector<proto::Protocol> Controller::Loop::Engines() const {
  std::vector<proto::Protocol> engines{proto::kProtocolWireGuard, proto::kProtocolBrindlewg};
  if (o().start_vless) engines.push_back(proto::kProtocolVless);
  return engines;
}

void Controller::Run(const Context& ctx) {
  // Callers that wait for the loop give up once its context has ended.
  const Context::Registration ended = ctx.OnDone([this] { ended_.Set(); });
  Loop& loop = *loop_;
  loop.run_ctx = ctx;
  loop.last_check = clock_.Now();
  loop.last_verify = clock_.Now();
  loop.last_watch = clock_.Now();
  loop.Start();

  Ticker ticker(clock_, timing_.tick);
  Notifier& changes = options_.platform->Changes();
  for (;;) {
    // Commands put aside during an operation came before those still in the channel, so they go
    // first.
    if (!loop.stash.empty()) {
      const std::unique_ptr<Command> command = std::move(loop.stash.front());
      loop.stash.pop_front();
      loop.Handle(*command);
      continue;
    }

    // Taken right before the wait, so that time spent handling an event is not mistaken for sleep.
    loop.idle_since = clock_.Now();
    std::optional<std::function<void()>> result;
    std::optional<std::unique_ptr<Command>> command;
    const Chosen chosen =
        Select(ctx, ticker, changes, loop.results.Receiving(result), commands_.Receiving(command));
    if (chosen.Is(ctx)) break;

    const Duration waited = clock_.Since(loop.idle_since);
    if (waited > timing_.wake_gap) {
      log_.Info("tunnel: the clock jumped, the machine was asleep", "gap",
                std::chrono::round<std::chrono::seconds>(waited));
      loop.Wake();
    }
    if (chosen.Is(ticker)) {
      loop.Tick();
    } else if (chosen.Is(changes)) {
      loop.NetworkChanged();
    } else if (result) {
      (*result)();
    } else if (command && *command) {
      loop.Handle(**command);
    }
  }
  loop.Stop();
  loop.logins.Wait();
  // The node's API was left open to those logins; the firewall that outlasts the service does not
  // keep it open.
  if (!loop.leaving.empty()) {
    loop.leaving.clear();
    loop.Enforce().IgnoreError();
  }
  ended_.Set();
}

void Controller::Loop::Start() {
  const store::Intent intent = o().store->Intent();
  held = intent.held;
  const bool connecting = o().platform->Supported() && (intent.connected || settings.auto_connect);
  if (connecting) {
    // A stored connection without a server, or auto-connect alone, falls back to "auto".
    want = (intent.connected && !intent.server_id.empty())
               ? Target{intent.server_id, intent.protocol, true}
               : Target{"auto", proto::Protocol(), true};
  } else {
    // Must come before the hold is cleared below: the reason of a dropped hold is still shown.
    reason = held ? intent.reason : o().start_error;
    if (settings.kill_switch == proto::kKillSwitchOff) held = false;
    if (held != intent.held) SaveIntent().IgnoreError();
  }

  if (!Enforce()) {
    const Result<platform::FirewallStatus> status = o().platform->FirewallStatus();
    // The rules could not be set, so those found in force count as applied. IdlePhase then reports
    // blocked instead of disconnected.
    if (status && status->blocked) {
      applied = {.mode = firewall::Mode::kBlock, .persistent = status->persistent};
    }
  }
  if (connecting) {
    Connect();
  } else {
    Idle();
  }
}

void Controller::Loop::Handle(Command& command) {
  // Until this count drops, each new Operation is cancelled at birth, so it has to drop before
  // Connect is called below.
  if (command.interrupts) --c.pending_;
  switch (command.kind) {
    case CommandKind::kConnect: {
      Target target = command.target;
      if (link) {
        want = target;
        SetPhase(proto::kPhaseConnecting);
        CloseLink(std::move(link), /*logout=*/true);
      }
      want = target;
      reason.reset();
      SaveIntent().IgnoreError();
      retry_at = {};
      retries = 0;
      hurries = 0;
      SetState([](proto::State& state) { state.error.reset(); });
      Connect();
      break;
    }
    case CommandKind::kDisconnect:
      want.reset();
      retry_at = {};
      retries = 0;
      held = false;
      reason.reset();
      SaveIntent().IgnoreError();
      if (link) {
        SetPhase(proto::kPhaseDisconnecting);
        CloseLink(std::move(link), /*logout=*/true);
      }
      Enforce().IgnoreError();
      Idle();
      break;
    case CommandKind::kEnd:
      // Leaves only the switch, so a waiting caller is still released at the end.
      if (!want) break;
      want.reset();
      retry_at = {};
      retries = 0;
      if (link) {
        SetPhase(proto::kPhaseDisconnecting);
        CloseLink(std::move(link), /*logout=*/true);
      }
      reason = command.reason;
      if (settings.kill_switch == proto::kKillSwitchOff) held = false;
      SaveIntent().IgnoreError();
      Enforce().IgnoreError();
      Idle();
      break;
    case CommandKind::kSettings:
      command.answer->TrySend(ApplySettings(command.patch));
      // An attempt interrupted by this change leaves a target with neither a link nor a retry
      // time, and is started again here. A retry already set keeps its time.
      if (want && !link && retry_at == Instant()) Connect();
      break;
    case CommandKind::kWake:
      Wake();
      break;
    case CommandKind::kSync:
      break;
  }
  if (command.done) command.done->Set();
}

void Controller::Loop::Stop() {
  if (unsaved) SaveIntent().IgnoreError();
  stopping = true;
  if (link) CloseLink(std::move(link), /*logout=*/true);
  want.reset();
  // Comes before IdlePhase, which derives the phase from the rules applied.
  Enforce().IgnoreError();
  proto::State rest;
  rest.phase = IdlePhase();
  state = rest;
  const std::lock_guard lock(c.mutex_);
  c.public_ = rest;
}

Controller::Loop::Operation::Operation(Loop& loop) : loop_(loop), ctx_(loop.run_ctx) {
  const std::lock_guard lock(loop_.c.mutex_);
  loop_.c.cancel_ = [this] { ctx_.Cancel(); };
  // A command that came before cancel_ was set had nothing to cancel; the count catches it.
  if (loop_.c.pending_ > 0) ctx_.Cancel();
}

Controller::Loop::Operation::~Operation() {
  {
    const std::lock_guard lock(loop_.c.mutex_);
    // Cleared under the mutex, so that no caller can reach the context once it is destroyed.
    loop_.c.cancel_ = nullptr;
  }
  ctx_.Cancel();
}

// Returns true only when the full duration has passed. False means that the context ended or an
// interrupting command arrived, and the operation should unwind.
bool Controller::Loop::Pause(const Context& ctx, Duration duration) {
  Alarm alarm(c.clock_, duration);
  for (;;) {
    std::optional<std::unique_ptr<Command>> command;
    const Chosen chosen = Select(ctx, alarm, c.commands_.Receiving(command));
    if (chosen.Is(alarm)) return true;
    if (chosen.Is(ctx)) return false;
    if (!command || !*command) continue;
    Command& taken = **command;
    if (taken.interrupts) {
      // Kept unanswered for Run, since handling it here would change the link and target under the
      // running operation.
      stash.push_back(*std::move(command));
      return false;
    }
    if (taken.kind == CommandKind::kSettings) {
      taken.answer->TrySend(ApplySettings(taken.patch));
    } else if (taken.kind == CommandKind::kWake) {
      // Put aside without ending the wait; its caller is released when Run handles it.
      stash.push_back(*std::move(command));
      continue;
    }
    if (taken.done) taken.done->Set();
  }
}

void Controller::Loop::SetState(const std::function<void(proto::State&)>& change) {
  proto::State shown;
  {
    const std::lock_guard lock(c.mutex_);
    change(state);
    shown = state;
    const bool active = state.phase == proto::kPhaseConnected ||
                        state.phase == proto::kPhaseConnecting ||
                        state.phase == proto::kPhaseReconnecting;
    // Only the copy gets the firewall error. The state keeps its own, which shows again once the
    // firewall recovers.
    if (firewall_error && active) shown.error = KillSwitchFailed(*firewall_error);
    c.public_ = shown;
  }
  published = Now();
  // Called after the mutex is released, so a slow receiver does not hold up callers that read the
  // state.
  if (o().publish) o().publish(shown);
  c.ready_.Set();
}

void Controller::Loop::SetPhase(const proto::Phase& phase) {
  SetState([&phase](proto::State& state) { state.phase = phase; });
}

proto::Phase Controller::Loop::IdlePhase() const {
  return o().platform->Supported() && applied.mode == firewall::Mode::kBlock
             ? proto::kPhaseBlocked
             : proto::kPhaseDisconnected;
}

void Controller::Loop::Idle() {
  std::optional<proto::Error> shown = reason;
  // A firewall failure takes precedence over the reason for being idle, which stays stored for
  // later.
  if (firewall_error) shown = KillSwitchFailed(*firewall_error);
  proto::State rest;
  rest.phase = IdlePhase();
  rest.error = shown;
  SetState([&rest](proto::State& state) { state = rest; });
}

void Controller::Loop::Shown() {
  if (link) {
    // With a target but no link an attempt or retry is pending, and its phase is left alone.
    Progress();
  } else if (!want) {
    Idle();
  }
}

}  // namespace brindlex::tunnel
