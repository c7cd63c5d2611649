#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "desktop/service/internal/platform/network_platform.h"

namespace brindlex::platform {
namespace {

constexpr wchar_t kLibrary[] = L"wintun.dll";

// Beside the running service program; the bare name when its path is unknown.
std::filesystem::path WintunPath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return kLibrary;
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(path.size() * 2);
  }
  return std::filesystem::path(path).parent_path() / kLibrary;
}

}  // namespace

Result<> DriverPresent() {
  std::error_code error;
  const std::filesystem::path beside = WintunPath();
  if (std::filesystem::exists(beside, error)) return {};
  if (const wchar_t* root = _wgetenv(L"SystemRoot"); root != nullptr) {
    if (std::filesystem::exists(std::filesystem::path(root) / L"System32" / kLibrary, error)) {
      return {};
    }
  }
  const std::u8string text = beside.u8string();
  return Errorf("platform: wintun.dll is missing next to the service ({})",
                std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
}

}  // namespace brindlex::platform
