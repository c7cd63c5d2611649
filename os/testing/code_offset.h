#pragma once

#include <cstdint>

namespace brindlex::os {

// How far `code` lies from the start of the module that holds it: the offset that a crash report
// gives with the module's name for each frame.
uintptr_t CodeOffset(const void* code);

}  // namespace brindlex::os
