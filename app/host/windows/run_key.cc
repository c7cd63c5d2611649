#include "app/host/windows/win_app.h"

namespace brindlex::host {
namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// Where the system keeps the user's choice, made in its start-up settings, to skip an entry.
constexpr const wchar_t* kApprovedKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

std::optional<std::wstring> ReadString(const wchar_t* key, const std::wstring& name) {
  DWORD size = 0;
  if (RegGetValueW(HKEY_CURRENT_USER, key, name.c_str(), RRF_RT_REG_SZ, nullptr, nullptr, &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::wstring value(size / sizeof(wchar_t), L'\0');
  if (RegGetValueW(HKEY_CURRENT_USER, key, name.c_str(), RRF_RT_REG_SZ, nullptr, value.data(),
                   &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  value.resize(size / sizeof(wchar_t));
  while (!value.empty() && value.back() == L'\0') value.pop_back();
  return value;
}

// An entry that the user turned off in the system's settings: its first byte is odd.
bool TurnedOff(const std::wstring& name) {
  BYTE state[12] = {};
  DWORD size = sizeof state;
  return RegGetValueW(HKEY_CURRENT_USER, kApprovedKey, name.c_str(), RRF_RT_REG_BINARY, nullptr,
                      state, &size) == ERROR_SUCCESS &&
         size > 0 && (state[0] & 1) != 0;
}

class RunKey final : public LaunchAtLogin {
 public:
  RunKey(std::wstring name, std::wstring command)
      : name_(std::move(name)), command_(std::move(command)) {}

  Result<bool> IsEnabled() override {
    return ReadString(kRunKey, name_) == command_ && !TurnedOff(name_);
  }

  Result<> Enable() override {
    HKEY key = nullptr;
    LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE,
                                     nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) return ErrorOf("the Run key cannot be opened", status);
    status = RegSetValueExW(key, name_.c_str(), 0, REG_SZ,
                            reinterpret_cast<const BYTE*>(command_.c_str()),
                            static_cast<DWORD>((command_.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) return ErrorOf("the Run key cannot be written", status);
    // Asked for again, so a choice made earlier in the system's settings gives way.
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kApprovedKey, name_.c_str());
    return {};
  }

  Result<> Disable() override {
    const LSTATUS status = RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, name_.c_str());
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
      return ErrorOf("the Run key cannot be written", status);
    }
    return {};
  }

 private:
  const std::wstring name_;
  const std::wstring command_;
};

// One argument as the system's command-line parser reads it back: quoted, with the backslashes
// before a quote doubled.
void AppendQuoted(std::wstring& line, std::wstring_view argument) {
  if (!line.empty()) line += L' ';
  line += L'"';
  size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

}  // namespace

std::wstring CommandLine(const std::wstring& program, const std::vector<std::string>& arguments) {
  std::wstring line;
  AppendQuoted(line, program);
  for (const std::string& argument : arguments) AppendQuoted(line, Wide(argument));
  return line;
}

std::unique_ptr<LaunchAtLogin> NewRunKey(const std::string& name,
                                         const std::vector<std::string>& arguments) {
  return std::make_unique<RunKey>(Wide(name), CommandLine(ProgramPath(), arguments));
}

}  // namespace brindlex::host
