#include <windows.h>

#include <string>

#include "base/text.h"
#include "base/thread_name.h"

namespace brindlex {
namespace {

using SetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PCWSTR);

// SetThreadDescription came with Windows 10 (1607), and MinGW-w64 does not declare it, so it is
// looked up once.
SetThreadDescriptionFunction FindSetThreadDescription() {
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (!kernel) return nullptr;
  return reinterpret_cast<SetThreadDescriptionFunction>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")));
}

}  // namespace

void NameThisThread(std::string_view name) {
  static const SetThreadDescriptionFunction set = FindSetThreadDescription();
  if (!set) return;
  const std::u16string wide = ToUtf16(name);
  const std::wstring text(wide.begin(), wide.end());
  set(GetCurrentThread(), text.c_str());
}

}  // namespace brindlex
