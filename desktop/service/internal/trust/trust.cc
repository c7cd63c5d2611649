/*
 * Believes a path by its link flag and its owner, and gives a refusal a detail that IsForeign can
 * tell from a failed look-up.
 */
#include "desktop/service/internal/trust/trust.h"

namespace brindlex::trust {
namespace {

Error Refusal(const std::string& path, const std::string& reason) {
  return Error::With(fmt::format("{} is not trusted: {}", path, reason), ErrForeign{path, reason});
}

}  // namespace

Result<> Check(os::Files& files, const std::string& path) {
  ASSIGN_OR_RETURN(const os::FileInfo info, files.Stat(path));
  // Ruled out first, as a link's target can change after the check.
  if (info.link) return Refusal(path, "it is a link");

  ASSIGN_OR_RETURN(const os::Owner owner, files.OwnerOf(path));
  if (owner == os::Owner::kOther) {
    return Refusal(path, "its owner is neither the system nor an administrator");
  }
  return {};
}

}  // namespace brindlex::trust
