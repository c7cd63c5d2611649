#pragma once

#include <memory>

#include "base/context.h"

namespace brindlex::os {

// While it lives, an interrupt (Ctrl-C, Ctrl-Break) or a request of the console to end (its
// window closed, a log-off, a shutdown) ends `ctx` instead of the process. Afterwards those have
// their default effect again. One at a time in a process; made before the threads that it must
// not disturb.
class ConsoleSignals {
 public:
  // `ctx` must outlive the watch.
  static std::unique_ptr<ConsoleSignals> Watch(const CancelContext& ctx);

  virtual ~ConsoleSignals() = default;
};

}  // namespace brindlex::os
