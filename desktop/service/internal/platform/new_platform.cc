/*
 * Opens the platform over the system's own IP Helper, filtering engine and adapter driver, and
 * returns it as a plain Platform.
 */
#include "desktop/service/internal/platform/network_platform.h"

namespace brindlex::platform {

Result<std::unique_ptr<Platform>> New(Logger log) {
  ASSIGN_OR_RETURN(auto platform,
                   NetworkPlatform::Open(std::move(log), os::IpHelper::System(),
                                         os::FilterEngine::System(), tun::Driver::System()));
  return std::unique_ptr<Platform>(std::move(platform));
}

}  // namespace brindlex::platform
