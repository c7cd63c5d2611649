#include "os/files.h"

#include <aclapi.h>

#include <set>

#include "base/testing/results.h"
#include "os/testing/scratch.h"
#include "os/windows/security.h"

namespace brindlex::os {
namespace {

// Everyone whom the folder's access list names.
std::set<std::string> Trustees(const std::string& folder) {
  PACL list = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  CHECK(GetNamedSecurityInfoW(Wide(folder).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, &list, nullptr, &descriptor) == ERROR_SUCCESS);
  const LocalMemory owned(descriptor);

  std::set<std::string> trustees;
  void* entry = nullptr;
  for (DWORD i = 0; GetAce(list, i, &entry); ++i) {
    trustees.insert(Must(SidText(&static_cast<ACCESS_ALLOWED_ACE*>(entry)->SidStart)));
  }
  return trustees;
}

// Wine reduces an access list to a Unix mode, so all that can be seen is whether everyone is in it.
TEST(WindowsFilesTest, APrivateFolderIsClosedToOthers) {
  const Scratch scratch;
  const std::string folder = scratch.Path("data");
  ASSERT_OK(Files::System().MakeFolder(folder, Security::kPrivateOwned));
  EXPECT_FALSE(Trustees(folder).contains("S-1-1-0"));

  // Wine adds the parent's entries even to a protected list, so this one gets a private parent.
  const std::string inner = JoinPath(folder, "inner");
  ASSERT_OK(Files::System().MakeFolder(scratch.Path("open"), Security::kInherited));
  ASSERT_OK(Files::System().Rename(scratch.Path("open"), inner));
  ASSERT_TRUE(Trustees(inner).contains("S-1-1-0"));
  ASSERT_OK(Files::System().SetSecurity(inner, Security::kPrivate));
  EXPECT_FALSE(Trustees(inner).contains("S-1-1-0"));
}

}  // namespace
}  // namespace brindlex::os
