#include "os/service_manager.h"

namespace brindlex::os {

// Services on Linux are started by whatever the machine uses, with the command `run`; nothing
// here registers them.
Result<std::unique_ptr<ServiceManager>> ServiceManager::Connect() { return kErrNoServiceManager; }

Result<bool> StartedByServiceManager() { return false; }

Result<> RunService(const std::string& /*name*/, ServiceBody& /*body*/) {
  return kErrNoServiceManager;
}

}  // namespace brindlex::os
