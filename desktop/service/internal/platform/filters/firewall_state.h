#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "os/filtering/engine.h"

// The kill switch as the console commands see it. Each call opens engine sessions of its own and
// needs no running service.
namespace brindlex::platform {

struct FirewallFilter {
  std::string key;
  std::string name;
  std::string layer;   // a short name, or the key of a layer that the kill switch does not use
  std::string action;  // "permit" or "block"
  uint32_t flags = 0;

  void Describe(json::Fields& field) {
    field("key", key);
    field("name", name);
    field("layer", layer);
    field("action", action);
    field("flags", flags);
  }
};

// What the engine's persistent store holds of the kill switch.
struct FirewallState {
  bool provider = false;
  bool sublayer = false;
  std::string provider_service;
  bool provider_disabled = false;
  int persistent = 0;
  int boot_time = 0;
  int disabled = 0;  // also counted in one of the two above
  std::vector<FirewallFilter> filters;

  void Describe(json::Fields& field) {
    field("provider", provider);
    field("sublayer", sublayer);
    field("providerService", provider_service);
    field("providerDisabled", provider_disabled);
    field("persistent", persistent);
    field("bootTime", boot_time);
    field("disabled", disabled);
    field("filters", filters, json::kNullIfEmpty);
  }
};

// Fills `state`, after a failure as far as reading got.
Result<> ReadFirewall(FirewallState& state, os::FilterEngine& engine = os::FilterEngine::System());

// Removes filters, sublayer and provider, all or none. Fails while a service holds dynamic filters.
Result<> ResetFirewall(os::FilterEngine& engine = os::FilterEngine::System());

}  // namespace brindlex::platform
