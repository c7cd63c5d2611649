#include "os/testing/fake_registry.h"

#include "os/errors.h"

namespace brindlex::os {

class FakeRegistry::Key final : public RegistryKey {
 public:
  Key(FakeRegistry& fake, std::string path) : fake_(fake), path_(std::move(path)) {}

  std::optional<uint32_t> Number(const std::string& name) override {
    return fake_.Find(path_, name);
  }

  Result<> SetNumber(const std::string& name, uint32_t value) override {
    const std::lock_guard lock(fake_.mutex_);
    RETURN_IF_ERROR(fake_.Attempt("set"));
    fake_.keys_[path_][name] = value;
    return {};
  }

  Result<> DeleteValue(const std::string& name) override {
    const std::lock_guard lock(fake_.mutex_);
    RETURN_IF_ERROR(fake_.Attempt("delete"));
    if (fake_.keys_[path_].erase(name) == 0) return kErrNotExist.Wrap("delete " + name);
    return {};
  }

 private:
  FakeRegistry& fake_;
  const std::string path_;
};

void FakeRegistry::SetFault(Fault fault) {
  const std::lock_guard lock(mutex_);
  fault_ = std::move(fault);
}

void FakeRegistry::Put(const std::string& path, const std::string& name, uint32_t value) {
  const std::lock_guard lock(mutex_);
  keys_[path][name] = value;
}

std::optional<uint32_t> FakeRegistry::Find(const std::string& path, const std::string& name) const {
  const std::lock_guard lock(mutex_);
  const auto key = keys_.find(path);
  if (key == keys_.end()) return std::nullopt;
  const auto value = key->second.find(name);
  if (value == key->second.end()) return std::nullopt;
  return value->second;
}

Result<std::unique_ptr<RegistryKey>> FakeRegistry::OpenForReading(const std::string& path) {
  const std::lock_guard lock(mutex_);
  RETURN_IF_ERROR(Attempt("open"));
  if (!keys_.contains(path)) return kErrNotExist.Wrap("open registry key " + path);
  return std::make_unique<Key>(*this, path);
}

Result<std::unique_ptr<RegistryKey>> FakeRegistry::OpenForWriting(const std::string& path) {
  const std::lock_guard lock(mutex_);
  RETURN_IF_ERROR(Attempt("create"));
  keys_[path];
  return std::make_unique<Key>(*this, path);
}

Result<> FakeRegistry::Attempt(std::string_view operation) const {
  return fault_ ? fault_(operation) : Result<>();
}

}  // namespace brindlex::os
