#include "os/host_name.h"

#include "os/errors.h"
#include "os/windows/win32.h"

namespace brindlex::os {

Result<std::string> HostName() {
  DWORD size = 0;
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  if (GetLastError() != ERROR_MORE_DATA) return LastError().Wrap("host name");
  std::wstring name(size, L'\0');
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &size)) {
    return LastError().Wrap("host name");
  }
  name.resize(size);
  return Narrow(name);
}

}  // namespace brindlex::os
