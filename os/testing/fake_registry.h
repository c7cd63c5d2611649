#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "os/registry.h"

namespace brindlex::os {

// A registry in memory, whose keys hold only numbers. Safe on any thread.
class FakeRegistry final : public Registry {
 public:
  // Asked before each operation ("open", "create", "set", "delete"); an error takes its place.
  using Fault = std::function<Result<>(std::string_view operation)>;

  void SetFault(Fault fault);

  // Direct access, which meets no fault.
  void Put(const std::string& path, const std::string& name, uint32_t value);
  std::optional<uint32_t> Find(const std::string& path, const std::string& name) const;

  Result<std::unique_ptr<RegistryKey>> OpenForReading(const std::string& path) override;
  Result<std::unique_ptr<RegistryKey>> OpenForWriting(const std::string& path) override;

 private:
  class Key;

  Result<> Attempt(std::string_view operation) const;

  mutable std::mutex mutex_;
  std::map<std::string, std::map<std::string, uint32_t>> keys_;
  Fault fault_;
};

}  // namespace brindlex::os
