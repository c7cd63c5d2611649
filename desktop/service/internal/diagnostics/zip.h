#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace brindlex::diagnostics {

// One file of an archive, smaller than 4 GiB.
struct ZipEntry {
  std::string name;
  std::string content;
};

// The bytes of a zip archive of the entries, deflated and undated.
Result<std::string> Zip(const std::vector<ZipEntry>& entries);

}  // namespace brindlex::diagnostics
