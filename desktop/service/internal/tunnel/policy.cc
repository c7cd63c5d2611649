// The kill switch's policy, the settings and the intent, all on the loop's thread.

#include "desktop/service/internal/store/state.h"
#include "desktop/service/internal/tunnel/loop.h"

namespace brindlex::tunnel {
namespace {

// Orders the kill switch modes by strictness, so that ApplySettings can compare two of them as
// numbers. A value that is neither always nor on ranks 0, as off does.
int Rank(const proto::KillSwitch& kill_switch) {
  if (kill_switch == proto::kKillSwitchAlways) return 2;
  if (kill_switch == proto::kKillSwitchOn) return 1;
  return 0;
}

}  // namespace

// Derives the firewall policy afresh from the settings, the intent and the links, and changes
// nothing itself. Stopping counts as neither active nor protecting, so a kill switch that is
// merely on stops blocking then, while always keeps its persistent block. With no block called
// for, an adapter still gets the leak guard, and without one the default policy is returned.
Controller::Loop::Wanted Controller::Loop::WantedPolicy() const {
  const Link* current = link ? link.get() : making;
  const platform::Tunnel* adapter = nullptr;
  bool ipv6 = false;
  // A tunnel counts only once it is configured; until then the policy is made as if there were no
  // adapter.
  if (current && current->configured && current->tunnel) {
    adapter = current->tunnel.get();
    ipv6 = current->ipv6;
  }
  const bool active = want.has_value() && !stopping;
  const bool protecting = held && !stopping;

  Wanted wanted;
  firewall::Policy& policy = wanted.policy;
  if (settings.kill_switch == proto::kKillSwitchAlways) {
    policy.mode = firewall::Mode::kBlock;
    policy.persistent = true;
  } else if (settings.kill_switch == proto::kKillSwitchOn && (active || protecting)) {
    policy.mode = firewall::Mode::kBlock;
  } else if (adapter) {
    policy.mode = firewall::Mode::kLeakGuard;
  } else {
    return wanted;
  }
  policy.tunnel = adapter != nullptr;
  policy.allow_lan = settings.allow_lan;
  if (active && current) policy.service = current->Service();
  // Addresses under leaving are added even when no connection is wanted, after those of the
  // current link.
  for (const auto& [id, api] : leaving)
    policy.service.insert(policy.service.end(), api.begin(), api.end());
  policy.no_ipv6 = adapter != nullptr && !ipv6;
  wanted.tunnel = adapter;
  return wanted;
}

// Puts WantedPolicy in force, after Settle has let the firewall be touched. On failure applied
// still names the last policy that was accepted, and firewall_error holds the cause until a later
// call succeeds.
Result<> Controller::Loop::Enforce() {
  enforced_at = Now();
  Result<> result = Settle();
  if (result) {
    const Wanted wanted = WantedPolicy();
    result = o().platform->SetFirewall(wanted.policy, wanted.tunnel);
    if (result) {
      applied = wanted.policy;
      firewall_error.reset();
      return {};
    }
  }
  log().Error("tunnel: the firewall was not set", "error", result.error());
  firewall_error = result.error();
  return result;
}

Result<> Controller::Loop::Settle() {
  if (!o().settle || settled) return {};
  const Result<platform::FirewallStatus> status = o().platform->FirewallStatus();
  if (!status) {
    return Error("the firewall does not answer, and nothing of it is changed until it has")
        .Because(status.error());
  }
  // Set before the callback runs, so settle is called once even when it reports an error.
  settled = true;
  if (std::optional<proto::Error> error = o().settle(*status)) {
    // An error from settle makes the stored settings the ones to follow, and Enforce builds its
    // policy from them right after.
    settings = o().store->Settings();
    if (!want && !held) reason = std::move(error);
    if (o().settings_changed) o().settings_changed(settings);
  }
  return {};
}

// Compares a block believed to be in force with what the system reports. A status that cannot be
// read counts as a lost block. It only clears applied, so callers run Enforce next to set the
// rules again.
void Controller::Loop::Look() {
  if (applied.mode != firewall::Mode::kBlock) return;
  const Result<platform::FirewallStatus> status = o().platform->FirewallStatus();
  if (status && status->blocked) return;
  log().Error(
      "tunnel: the rules that close the machine are gone from the system; setting them again",
      "error", status ? std::optional<Error>() : status.error());
  applied = {};
}

void Controller::Loop::Watch() {
  if (applied.mode == firewall::Mode::kOff) return;
  const proto::Phase before = IdlePhase();
  const bool failing = firewall_error.has_value();
  Look();
  Enforce().IgnoreError();
  if (want || link) return;
  // Idle also runs while a failure persists, unlike in Reconcile, which needs the failure to
  // appear or clear, or the phase to change.
  if (failing || firewall_error || IdlePhase() != before) Idle();
}

void Controller::Loop::Reconcile() {
  const proto::Phase before = IdlePhase();
  const bool failing = firewall_error.has_value();
  Enforce().IgnoreError();
  if (want || link) return;
  if (failing != firewall_error.has_value() || IdlePhase() != before) Idle();
}

// Writes the server and protocol only with a wanted connection, and the reason only when
// protection is held without one. A failed write leaves unsaved true.
Result<> Controller::Loop::SaveIntent() {
  store::Intent intent{.connected = want.has_value(), .held = held};
  if (want) {
    intent.server_id = want->server_id;
    intent.protocol = want->protocol;
  } else if (held) {
    intent.reason = reason;
  }
  const Result<> saved = o().store->SetIntent(intent);
  unsaved = !saved;
  saved_at = Now();
  if (!saved) {
    log().Error(
        "tunnel: what the user asked for and the protection held were not written; trying again",
        "held", held, "error", saved.error());
  }
  return saved;
}

// Tightens the firewall before saving and loosens it after, so a failure on the way never leaves
// it looser than the stored settings ask. A patch can do both: from on with LAN allowed to always
// with LAN barred only tightens, but from on with LAN barred to always with LAN allowed, always
// with LAN barred is enforced first and LAN is opened after the save.
SettingsAnswer Controller::Loop::ApplySettings(const proto::SettingsPatch& patch) {
  const proto::Settings old = settings;
  const Result<proto::Settings> merged = store::Merge(old, patch);
  if (!merged) return {old, proto::Error{"internal", "settings: " + merged.error().text()}};

  // A patch that changes nothing still checks the firewall and sets it again, so sending the same
  // settings retries a failed enforcement.
  if (*merged == old) {
    const proto::Phase before = IdlePhase();
    const bool failing = firewall_error.has_value();
    Look();
    const Result<> enforced = Enforce();
    if (failing || !enforced || IdlePhase() != before) Shown();
    if (!enforced) return {settings, KillSwitchFailed(enforced.error())};
    return {settings, std::nullopt};
  }

  const proto::Settings& fresh = *merged;
  const int old_rank = Rank(old.kill_switch);
  const int new_rank = Rank(fresh.kill_switch);
  const bool tightens = new_rank > old_rank || (old.allow_lan && !fresh.allow_lan);
  const bool loosens = new_rank < old_rank || (fresh.allow_lan && !old.allow_lan);

  proto::Settings strictest = fresh;
  strictest.kill_switch = new_rank >= old_rank ? fresh.kill_switch : old.kill_switch;
  strictest.allow_lan = old.allow_lan && fresh.allow_lan;

  settings = strictest;
  if (tightens) {
    if (const Result<> enforced = Enforce(); !enforced) {
      settings = old;
      Enforce().IgnoreError();
      Shown();
      return {old, KillSwitchFailed(enforced.error())};
    }
  }

  if (const Result<proto::Settings> stored = o().store->UpdateSettings(patch); !stored) {
    settings = old;
    // Without tightening the firewall was not touched yet, so restoring the old settings is
    // enough.
    if (tightens) {
      Enforce().IgnoreError();
      Shown();
    }
    return {old, proto::Error{"internal", "the settings were not saved: " + stored.error().text()}};
  }

  settings = fresh;
  std::optional<proto::Error> error;
  if (loosens) {
    // The new settings are already saved here, so a failure is reported beside them and does not
    // bring the old ones back.
    if (const Result<> enforced = Enforce(); !enforced) error = KillSwitchFailed(enforced.error());
  }
  // Held protection has no purpose once the switch is off and no connection is wanted; clearing it
  // keeps a later switch to on from blocking because of it.
  if (held && !want && fresh.kill_switch == proto::kKillSwitchOff) {
    held = false;
    SaveIntent().IgnoreError();
  }
  if (o().settings_changed) o().settings_changed(fresh);
  Shown();
  return {fresh, error};
}

}  // namespace brindlex::tunnel
