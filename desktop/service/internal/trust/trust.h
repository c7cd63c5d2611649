#pragma once

#include <string>

#include "base/error.h"
#include "os/files.h"

namespace brindlex::trust {

// The detail of a refusal, which tells it from a failure to find out.
struct ErrForeign {
  std::string path;
  std::string reason;
};

// Succeeds if a privileged service may believe what is at `path`: it is no link, and belongs to the
// system, the administrators or the service's own account.
Result<> Check(os::Files& files, const std::string& path);

// Whether `checked` is Check's refusal.
inline bool IsForeign(const Result<>& checked) {
  return !checked && checked.error().As<ErrForeign>() != nullptr;
}

}  // namespace brindlex::trust
