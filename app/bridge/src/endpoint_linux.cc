#include "app/bridge/src/endpoint.h"

namespace brindlex::bridge {

// The pipe reports the uid of the process at its other end; the system is root.
Result<> CheckOwner(const std::string& owner) {
  if (owner == "0") return {};
  return kErrNotOwnedBySystem;
}

}  // namespace brindlex::bridge
