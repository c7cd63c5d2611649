/*
 * Reads the host name into a zeroed buffer whose last byte stays untouched, which keeps the text
 * terminated.
 */
#include "os/host_name.h"

#include <limits.h>
#include <unistd.h>

#include <array>

#include "os/errors.h"

namespace brindlex::os {

Result<std::string> HostName() {
  std::array<char, HOST_NAME_MAX + 1> name{};
  if (gethostname(name.data(), name.size() - 1) != 0) return LastError().Wrap("host name");
  return std::string(name.data());
}

}  // namespace brindlex::os
