#include "os/registry.h"

#include "os/errors.h"
#include "os/windows/win32.h"

namespace brindlex::os {
namespace {

struct KeyCloser {
  void operator()(HKEY key) const { RegCloseKey(key); }
};
using KeyHandle = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

class WindowsKey final : public RegistryKey {
 public:
  WindowsKey(KeyHandle key, std::string path) : key_(std::move(key)), path_(std::move(path)) {}

  std::optional<uint32_t> Number(const std::string& name) override {
    DWORD type = 0;
    DWORD value = 0;
    DWORD size = sizeof value;
    const LSTATUS status = RegQueryValueExW(key_.get(), Wide(name).c_str(), nullptr, &type,
                                            reinterpret_cast<BYTE*>(&value), &size);
    if (status != ERROR_SUCCESS || type != REG_DWORD || size != sizeof value) return std::nullopt;
    return value;
  }

  Result<> SetNumber(const std::string& name, uint32_t value) override {
    const DWORD number = value;
    const LSTATUS status = RegSetValueExW(key_.get(), Wide(name).c_str(), 0, REG_DWORD,
                                          reinterpret_cast<const BYTE*>(&number), sizeof number);
    if (status != ERROR_SUCCESS) return Failure("set", name, status);
    return {};
  }

  Result<> DeleteValue(const std::string& name) override {
    const LSTATUS status = RegDeleteValueW(key_.get(), Wide(name).c_str());
    if (status != ERROR_SUCCESS) return Failure("delete", name, status);
    return {};
  }

 private:
  Error Failure(std::string_view operation, const std::string& name, LSTATUS status) const {
    return SystemError(static_cast<uint32_t>(status))
        .Wrap(fmt::format("{} registry value {}\\{}", operation, path_, name));
  }

  KeyHandle key_;
  const std::string path_;
};

class WindowsRegistry final : public Registry {
 public:
  Result<std::unique_ptr<RegistryKey>> OpenForReading(const std::string& path) override {
    HKEY key = nullptr;
    const LSTATUS status =
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, Wide(path).c_str(), 0, KEY_QUERY_VALUE, &key);
    if (status != ERROR_SUCCESS) {
      return SystemError(static_cast<uint32_t>(status)).Wrap("open registry key " + path);
    }
    return std::make_unique<WindowsKey>(KeyHandle(key), path);
  }

  Result<std::unique_ptr<RegistryKey>> OpenForWriting(const std::string& path) override {
    HKEY key = nullptr;
    const LSTATUS status =
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, Wide(path).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_SET_VALUE, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) {
      return SystemError(static_cast<uint32_t>(status)).Wrap("create registry key " + path);
    }
    return std::make_unique<WindowsKey>(KeyHandle(key), path);
  }
};

}  // namespace

Registry& Registry::System() {
  static WindowsRegistry registry;
  return registry;
}

}  // namespace brindlex::os
