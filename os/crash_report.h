#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace brindlex::os {

// While it lives, a fault that ends the process (a bad access, an abort, a failed CHECK, an
// uncaught exception) writes its whole report to this file as well as to standard error: what
// went wrong, with a panic's message or the exception's text, and where, as the module and offset
// of each frame of the stack. One at a time in a process.
class CrashReport {
 public:
  // Opens the file for appending, only for its owner, created if missing and emptied first if
  // `truncate`.
  static Result<std::unique_ptr<CrashReport>> Open(const std::string& path, bool truncate);

  virtual ~CrashReport() = default;
};

}  // namespace brindlex::os
