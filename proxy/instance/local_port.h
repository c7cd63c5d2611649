#pragma once

#include <cstdint>

#include "base/error.h"

namespace brindlex::proxy {

// The local port of a bound socket of this machine's (a SOCKET on Windows, a descriptor on Linux).
Result<uint16_t> LocalPort(intptr_t socket);

}  // namespace brindlex::proxy
