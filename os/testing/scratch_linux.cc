/*
 * Puts the pipe inside the scratch folder, whose name is random.
 */
#include "os/testing/scratch.h"

namespace brindlex::os {

std::string Scratch::PipeName() const { return Path("pipe.sock"); }

}  // namespace brindlex::os
