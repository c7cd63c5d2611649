#include "app/bridge/src/endpoint.h"

namespace brindlex::bridge {

// The pipe reports the security identifier of its owner: LocalSystem or the Administrators group
// may hold the service's name. Wine's default owner is an ordinary group, which is refused.
Result<> CheckOwner(const std::string& owner) {
  if (owner == "S-1-5-18" || owner == "S-1-5-32-544") return {};
  return kErrNotOwnedBySystem;
}

}  // namespace brindlex::bridge
