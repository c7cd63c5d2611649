#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

// The local machine's registry hive, shaped as Windows has it. Linux has no registry: a key is
// never found there, and none can be created.
namespace brindlex::os {

// An open key, closed when destroyed. Safe on any thread.
class RegistryKey {
 public:
  virtual ~RegistryKey() = default;

  // Nothing when the value is missing or is not a 32-bit number.
  virtual std::optional<uint32_t> Number(const std::string& name) = 0;
  virtual Result<> SetNumber(const std::string& name, uint32_t value) = 0;

  // Fails with kErrNotExist when the value is missing.
  virtual Result<> DeleteValue(const std::string& name) = 0;
};

// The keys below the local machine's hive. Safe on any thread.
class Registry {
 public:
  // The machine's own, which lives as long as the process.
  static Registry& System();

  virtual ~Registry() = default;

  // For reading values. Fails with kErrNotExist when the key is missing.
  virtual Result<std::unique_ptr<RegistryKey>> OpenForReading(const std::string& path) = 0;

  // For setting and deleting values; creates the key and its parents where they are missing.
  virtual Result<std::unique_ptr<RegistryKey>> OpenForWriting(const std::string& path) = 0;
};

}  // namespace brindlex::os
