/*
 * Reads and removes what the filtering engine's persistent store holds of the kill switch. Both
 * entry points open a Wfp, work on its persistent session and let it go on return. Fill asks for
 * the provider, the sublayer and each filter by key, and takes "not found" for an answer, not a
 * failure. ResetFirewall deletes in one transaction and then uses Fill to see whether anything is
 * left.
 */
#include "desktop/service/internal/platform/filters/firewall_state.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "desktop/service/internal/platform/wfp.h"

namespace brindlex::platform {
namespace {

using os::FilterCode;

std::string Printed(const FirewallFilter& filter) {
  return fmt::format("{{Key:{} Name:{} Layer:{} Action:{} Flags:{}}}", filter.key, filter.name,
                     filter.layer, filter.action, filter.flags);
}

std::string Printed(const FirewallState& state) {
  std::vector<std::string> filters;
  for (const FirewallFilter& filter : state.filters) filters.push_back(Printed(filter));
  return fmt::format(
      "{{Provider:{} Sublayer:{} ProviderService:{} ProviderDisabled:{} Persistent:{} BootTime:{} "
      "Disabled:{} Filters:[{}]}}",
      state.provider, state.sublayer, state.provider_service, state.provider_disabled,
      state.persistent, state.boot_time, state.disabled, fmt::join(filters, " "));
}

// Any action but permit shows as "block". The indexed flag is masked out, so that the flags read
// the same whether or not it is set.
FirewallFilter Describe(const os::FilterSummary& filter) {
  const std::string layer = LayerName(filter.layer);
  return {
      .key = filter.key.String(),
      .name = filter.name,
      .layer = layer.empty() ? filter.layer.String() : layer,
      .action = filter.action == os::kActionPermit ? "permit" : "block",
      .flags = filter.flags & ~os::kFilterIndexed,
  };
}

Result<> Fill(os::FilterSession& session, FirewallState& state) {
  state = {};
  ASSIGN_OR_RETURN(const auto provider, Wfp::ProviderService(session));
  // An empty result means that there is no provider; otherwise the pair holds its service name and
  // its flags.
  if (provider) {
    state.provider = true;
    state.provider_service = provider->first;
    state.provider_disabled = (provider->second & os::kProviderDisabled) != 0;
  }

  const Result<os::FilterSublayer> sublayer = session.GetSublayer(kSublayerKey);
  if (!sublayer && !Is(sublayer, {FilterCode::kSublayerNotFound})) {
    return sublayer.error().Wrap("platform: read the firewall sublayer");
  }
  state.sublayer = sublayer.has_value();

  // Keys are numbered from 0, and gaps are normal, so the loop goes on past a missing filter.
  for (int i = 0; i < kPersistentFilters; ++i) {
    const Result<os::FilterSummary> filter = session.GetFilterByKey(PersistentKey(i));
    if (Is(filter, {FilterCode::kFilterNotFound})) continue;
    if (!filter) return filter.error().Wrap("platform: read a firewall filter");
    // Each filter found counts once here, and again below if disabled: three filters, one of them
    // boot-time and one disabled, give 1, 2 and 1.
    ++((filter->flags & os::kFilterBootTime) != 0 ? state.boot_time : state.persistent);
    if ((filter->flags & os::kFilterDisabled) != 0) ++state.disabled;
    state.filters.push_back(Describe(*filter));
  }
  return {};
}

}  // namespace

Result<> ReadFirewall(FirewallState& state, os::FilterEngine& engine) {
  // Cleared before opening, so that a failure to open leaves no earlier contents in the caller's
  // state.
  state = {};
  ASSIGN_OR_RETURN(const auto wfp, Wfp::Open(engine, false));
  return Fill(wfp->persistent(), state);
}

Result<> ResetFirewall(os::FilterEngine& engine) {
  ASSIGN_OR_RETURN(const auto wfp, Wfp::Open(engine, false));
  os::FilterSession& session = wfp->persistent();
  // The order matters: filters refer to the sublayer and the provider, and the engine does not
  // delete what is still referred to. An error returned from the lambda gives up the whole
  // transaction.
  RETURN_IF_ERROR(Wfp::Transaction(session, [](os::FilterSession& session) -> Result<> {
    RETURN_IF_ERROR(Wfp::DeletePersistent(session));
    const Result<> sublayer = session.DeleteSublayer(kSublayerKey);
    // The persistent filters are gone by this point, so whatever still uses the sublayer is a
    // filter of another kind.
    if (Is(sublayer, {FilterCode::kInUse})) {
      return Error(
          "platform: filters of the kill switch are still in force: is the service running? Stop "
          "it and reset again");
    }
    // Something already missing is no failure, so a second reset succeeds too.
    if (!sublayer && !Is(sublayer, {FilterCode::kSublayerNotFound})) {
      return sublayer.error().Wrap("platform: delete the firewall sublayer");
    }
    const Result<> provider = session.DeleteProvider(kProviderKey);
    if (!provider && !Is(provider, {FilterCode::kProviderNotFound})) {
      return provider.error().Wrap("platform: delete the firewall provider");
    }
    return {};
  }));

  FirewallState state;
  RETURN_IF_ERROR(Fill(session, state));
  // Disabled filters need no term of their own, being counted in one of these two sums already.
  if (state.provider || state.sublayer || state.persistent + state.boot_time > 0) {
    return Errorf("platform: the kill switch is not gone after the reset: {}", Printed(state));
  }
  return {};
}

}  // namespace brindlex::platform
