/*
 * Takes the TUN driver for present when this process may both read and write /dev/net/tun.
 */
#include <unistd.h>

#include "desktop/service/internal/platform/network_platform.h"

namespace brindlex::platform {

Result<> DriverPresent() {
  if (access("/dev/net/tun", R_OK | W_OK) != 0) {
    return Error("platform: the TUN device /dev/net/tun is missing");
  }
  return {};
}

}  // namespace brindlex::platform
