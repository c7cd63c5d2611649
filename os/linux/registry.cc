#include "os/registry.h"

#include "os/errors.h"

namespace brindlex::os {
namespace {

class NoRegistry final : public Registry {
 public:
  Result<std::unique_ptr<RegistryKey>> OpenForReading(const std::string& path) override {
    return kErrNotExist.Wrap("open registry key " + path);
  }

  Result<std::unique_ptr<RegistryKey>> OpenForWriting(const std::string& path) override {
    return Error("this system has no registry").Wrap("create registry key " + path);
  }
};

}  // namespace

Registry& Registry::System() {
  static NoRegistry registry;
  return registry;
}

}  // namespace brindlex::os
