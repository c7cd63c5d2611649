#pragma once

#include <cstddef>

namespace brindlex::os {

// How many threads the system counts in this process. One that has just been joined may still be
// counted for a moment.
size_t ThreadCount();

}  // namespace brindlex::os
