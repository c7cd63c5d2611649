#pragma once

#include <vector>

#include "base/error.h"
#include "base/ip.h"

namespace brindlex::http {

// The name servers of the system's network configuration, in the order to ask them: those of a
// tunnel first, then those of the other interfaces.
Result<std::vector<AddrPort>> SystemNameServers();

}  // namespace brindlex::http
