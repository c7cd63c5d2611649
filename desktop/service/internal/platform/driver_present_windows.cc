/*
 * Looks for wintun.dll beside the running program and then in the system folder, checking only
 * that the file exists and not loading it.
 */
#include <cstdlib>
#include <string>

#include "desktop/service/internal/platform/network_platform.h"
#include "os/files.h"
#include "os/processes.h"
#include "os/windows/win32.h"

namespace brindlex::platform {
namespace {

constexpr std::string_view kLibrary = "wintun.dll";

// Beside the running service program; the bare name when its path is unknown.
std::string WintunPath() {
  const Result<std::string> program = os::ExecutablePath();
  if (!program) return std::string(kLibrary);
  return os::JoinPath(os::ParentPath(*program), kLibrary);
}

}  // namespace

Result<> DriverPresent() {
  os::Files& files = os::Files::System();
  const std::string beside = WintunPath();
  if (files.Stat(beside)) return {};
  // Without SystemRoot this second place is skipped. The error names only the path beside the
  // program, even when both were tried.
  if (const wchar_t* root = _wgetenv(L"SystemRoot"); root != nullptr) {
    if (files.Stat(os::JoinPath(os::JoinPath(os::Narrow(root), "System32"), kLibrary))) return {};
  }
  return Errorf("platform: wintun.dll is missing next to the service ({})", beside);
}

}  // namespace brindlex::platform
