#include <dlfcn.h>

#include "base/error.h"
#include "os/testing/code_offset.h"

namespace brindlex::os {

uintptr_t CodeOffset(const void* code) {
  Dl_info info{};
  CHECK(dladdr(code, &info) != 0);
  return reinterpret_cast<uintptr_t>(code) - reinterpret_cast<uintptr_t>(info.dli_fbase);
}

}  // namespace brindlex::os
