/*
 * Derives the pipe's name from the scratch folder's random last part.
 */
#include "os/files.h"
#include "os/pipe.h"
#include "os/testing/scratch.h"

namespace brindlex::os {

std::string Scratch::PipeName() const { return ProtectedPipeName(BaseName(folder_)); }

}  // namespace brindlex::os
