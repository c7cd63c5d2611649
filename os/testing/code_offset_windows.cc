#include "base/error.h"
#include "os/testing/code_offset.h"
#include "os/windows/win32.h"

namespace brindlex::os {

uintptr_t CodeOffset(const void* code) {
  HMODULE module = nullptr;
  CHECK(GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      static_cast<LPCWSTR>(code), &module));
  return reinterpret_cast<uintptr_t>(code) - reinterpret_cast<uintptr_t>(module);
}

}  // namespace brindlex::os
