#pragma once

#include <string>

namespace brindlex::os {

// What std::terminate was called for: the type and text of the exception in flight, if any. For
// a crash report, on the thread that is ending the process.
std::string UncaughtException();

}  // namespace brindlex::os
