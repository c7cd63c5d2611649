#include "os/windows/security.h"

#include <sddl.h>

#include "os/errors.h"

namespace brindlex::os {

Result<LocalMemory> ParseDescriptor(std::string_view text) {
  const std::wstring wide = Wide(text);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(wide.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return LastError();
  }
  return LocalMemory(descriptor);
}

Result<std::string> SidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return LastError();
  const LocalMemory owned(text);
  return Narrow(text);
}

Result<std::string> ProcessUser(HANDLE process) {
  HANDLE opened = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &opened)) return LastError();
  const Handle token(opened);

  struct {
    TOKEN_USER user;
    BYTE sid[SECURITY_MAX_SID_SIZE];
  } answer{};
  DWORD size = 0;
  if (!GetTokenInformation(token.get(), TokenUser, &answer, sizeof answer, &size)) {
    return LastError();
  }
  return SidText(answer.user.User.Sid);
}

}  // namespace brindlex::os
