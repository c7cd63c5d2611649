/*
 * Starts a named thread and has it read its own name back through GetThreadDescription, looked up
 * at run time.
 */
#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "base/thread.h"

namespace brindlex {
namespace {

std::wstring NameOfThisThread() {
  using Function = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  const auto get = reinterpret_cast<Function>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  // This text differs from the expected name, so the test fails and shows the reason.
  if (!get) return L"(no GetThreadDescription)";
  PWSTR name = nullptr;
  if (FAILED(get(GetCurrentThread(), &name))) return L"(failed)";
  // The system allocated the name, so it is copied before LocalFree.
  std::wstring copy = name;
  LocalFree(name);
  return copy;
}

TEST(ThreadNameTest, AThreadCarriesItsName) {
  std::wstring seen;
  Thread("device.encryption.12", [&] { seen = NameOfThisThread(); }).Join();
  EXPECT_EQ(seen, L"device.encryption.12");
}

}  // namespace
}  // namespace brindlex
