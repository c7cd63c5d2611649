#pragma once

#include <cstdint>

#include "base/error.h"

namespace brindlex::device {

// The detail of every error from the text interface, found with Error::As.
struct IPCError {
  // Negated POSIX error numbers, the same on every system.
  static constexpr int64_t kIO = -5;
  static constexpr int64_t kInvalid = -22;
  static constexpr int64_t kProtocol = -71;
  static constexpr int64_t kPortInUse = -98;

  static Error Make(int64_t code, const Error& cause) {
    return Error::With(fmt::format("IPC error {}: {}", code, cause), IPCError{code}, cause);
  }

  int64_t code;
};

}  // namespace brindlex::device
