/*
 * Puts the exception in flight into one line, with its demangled type and, for a std::exception,
 * its message.
 */
#include "os/uncaught_exception.h"

#include <cxxabi.h>
#include <fmt/core.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

namespace brindlex::os {

std::string UncaughtException() {
  const std::exception_ptr current = std::current_exception();
  if (!current) return "terminate called without an active exception";

  std::string type = "of an unknown type";
  if (const std::type_info* info = abi::__cxa_current_exception_type()) {
    int status = 0;
    // The demangled name comes from malloc, hence free; if demangling fails, the raw name is used.
    const std::unique_ptr<char, decltype(&std::free)> name(
        abi::__cxa_demangle(info->name(), nullptr, nullptr, &status), &std::free);
    type = status == 0 && name ? name.get() : info->name();
  }
  try {
    // Rethrown to get at its text; what is not a std::exception is reported by type alone.
    std::rethrow_exception(current);
  } catch (const std::exception& exception) {
    return fmt::format("uncaught exception {}: {}", type, exception.what());
  } catch (...) {
  }
  return fmt::format("uncaught exception {}", type);
}

}  // namespace brindlex::os
