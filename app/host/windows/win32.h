#pragma once

#include <windows.h>
// The system's names for its A and W functions would rename the host's own methods.
#undef CreateWindow
#undef FindWindow

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/text.h"

namespace brindlex::host {

// The system speaks UTF-16; the program UTF-8.
inline std::wstring Wide(std::string_view text) {
  const std::u16string wide = ToUtf16(text);
  return {wide.begin(), wide.end()};
}

inline std::string Narrow(std::wstring_view text) {
  return FromUtf16(std::u16string(text.begin(), text.end()));
}

// The system's text for the calling thread's last error, after `what`.
Error LastError(std::string_view what);
Error ErrorOf(std::string_view what, DWORD code);

}  // namespace brindlex::host
