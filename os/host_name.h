#pragma once

#include <string>

#include "base/error.h"

namespace brindlex::os {

// The name by which this computer calls itself.
Result<std::string> HostName();

}  // namespace brindlex::os
