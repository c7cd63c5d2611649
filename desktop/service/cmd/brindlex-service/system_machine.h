#pragma once

#include "desktop/service/cmd/brindlex-service/machine.h"

namespace brindlex::cmd {

// This machine's own facilities, with standard output and standard error.
Machine SystemMachine();

}  // namespace brindlex::cmd
