#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/text.h"

// What every Windows binding needs: owners for the system's resources, and its text encoding.
namespace brindlex::os {

struct HandleCloser {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// Takes the result of a call that reports failure as INVALID_HANDLE_VALUE.
inline Handle AdoptHandle(HANDLE handle) {
  return Handle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

// Memory that the system allocated for the caller.
struct LocalFreer {
  void operator()(void* memory) const { LocalFree(memory); }
};
using LocalMemory = std::unique_ptr<void, LocalFreer>;

inline std::wstring Wide(std::string_view text) {
  const std::u16string wide = ToUtf16(text);
  return {wide.begin(), wide.end()};
}

inline std::string Narrow(std::wstring_view text) {
  return FromUtf16(std::u16string(text.begin(), text.end()));
}

}  // namespace brindlex::os
