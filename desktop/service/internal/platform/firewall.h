#pragma once

#include <memory>
#include <span>

#include "base/log.h"
#include "desktop/service/internal/platform/wfp.h"

namespace brindlex::platform {

// The platform's two firewall operations over its Wfp, which it opens when first needed and
// renews once when the engine has lost its sessions. Not safe for concurrent use: the platform
// calls it under its lock.
class Firewall {
 public:
  Firewall(os::FilterEngine& engine, Logger log) : engine_(engine), log_(std::move(log)) {}

  // Puts the rules in force. `block` says whether they are those of block mode, which must close
  // the machine when they had to be set again on new sessions.
  Result<> Set(std::span<const firewall::Rule> rules, bool block, bool persistent, uint64_t tunnel);

  Result<platform::FirewallStatus> Status();

  // Ends the sessions, and with them the dynamic filters.
  void Close() { wfp_.reset(); }

 private:
  Result<> Open();
  // Whether the sessions were found lost and new ones opened.
  bool Renewed();
  Result<> Renew();
  Result<platform::FirewallStatus> StatusOfWfp();

  os::FilterEngine& engine_;
  const Logger log_;
  std::unique_ptr<Wfp> wfp_;
};

}  // namespace brindlex::platform
