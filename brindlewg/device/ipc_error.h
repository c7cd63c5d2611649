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
  // Any failure without a code of its own, in the stream form only.
  static constexpr int64_t kOther = -55;

  static Error Make(int64_t code, const Error& cause) {
    return Error::With(fmt::format("IPC error {}: {}", code, cause), IPCError{code}, cause);
  }

  // What the stream form answers for a failed request: `error` itself when it carries a code,
  // else an error of kOther around it. Every failure of the text interface carries one today; one
  // that did not must still be answered, not taken for a code.
  static Error ForStream(const Error& error) {
    if (error.As<IPCError>()) return error;
    return Make(kOther, error.Wrap("other UAPI error"));
  }

  int64_t code;
};

}  // namespace brindlex::device
