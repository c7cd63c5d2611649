#pragma once

namespace brindlex::platform {

struct FirewallStatus {
  bool blocked = false;     // an unconditional block is in force for both families
  bool persistent = false;  // some filters would outlive the service

  bool operator==(const FirewallStatus&) const = default;
};

}  // namespace brindlex::platform
