#pragma once

#include <string_view>

#include "base/error.h"

namespace brindlex::os {

// The kinds of failure that callers tell apart, whichever system reported them.
inline const Error kErrNotExist{"file does not exist"};
inline const Error kErrExist{"file already exists"};
inline const Error kErrPermission{"permission denied"};
inline const Error kErrBusy{"resource is busy"};
inline const Error kErrClosed{"file already closed"};
inline const Error kErrEndOfStream{"EOF"};

// "operation path: cause".
inline Error PathError(std::string_view operation, std::string_view path, const Error& cause) {
  return cause.Wrap(fmt::format("{} {}", operation, path));
}

// The error for an errno or a Windows error code. It keeps the code, and counts as its kind above.
Error SystemError(uint32_t code);

// SystemError of the calling thread's last failed call.
Error LastError();

}  // namespace brindlex::os
