#include "desktop/service/internal/platform/firewall.h"

namespace brindlex::platform {

Result<> Firewall::Open() {
  if (wfp_) return {};
  ASSIGN_OR_RETURN(wfp_, Wfp::Open(engine_, true));
  return {};
}

bool Firewall::Renewed() { return !wfp_->Alive() && Renew(); }

Result<> Firewall::Renew() {
  log_.Warn("platform: the filtering engine lost the firewall session; opening a new one");
  wfp_.reset();
  return Open();
}

Result<platform::FirewallStatus> Firewall::StatusOfWfp() {
  bool drift = false;
  Result<platform::FirewallStatus> status = wfp_->Status(drift);
  if (drift) {
    log_.Warn(
        "platform: the filtering engine does not hold the rules as they were set; the next change "
        "sets them all again",
        "error", status ? Result<>() : Result<>(status.error()));
  }
  return status;
}

Result<> Firewall::Set(std::span<const firewall::Rule> rules, bool block, bool persistent,
                       uint64_t tunnel) {
  RETURN_IF_ERROR(Open());
  // Dynamic filters end with their session, and the same request again would not touch the
  // engine: without asking, a lost session would leave the machine open until the policy changed.
  const bool unchanged = wfp_->Holds(rules, persistent, tunnel);
  if (unchanged && (persistent || rules.empty() || wfp_->Alive())) return {};
  if (unchanged) {
    RETURN_IF_ERROR(Renew());
  } else {
    const Result<> applied = wfp_->Apply(rules, persistent, tunnel);
    if (applied) return {};
    if (!Renewed()) return applied;
  }

  // Nothing is remembered on the new sessions, so everything is added.
  RETURN_IF_ERROR(wfp_->Apply(rules, persistent, tunnel));
  ASSIGN_OR_RETURN(const platform::FirewallStatus status, StatusOfWfp());
  if (block && !status.blocked) {
    return Error(
        "platform: the rules were set again after the filtering engine lost the session, and they "
        "do not close the machine");
  }
  return {};
}

Result<platform::FirewallStatus> Firewall::Status() {
  RETURN_IF_ERROR(Open());
  Result<platform::FirewallStatus> status = StatusOfWfp();
  if (status || !Renewed()) return status;
  return StatusOfWfp();
}

}  // namespace brindlex::platform
