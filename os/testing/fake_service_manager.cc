#include "os/testing/fake_service_manager.h"

#include "os/errors.h"

namespace brindlex::os {
namespace {

constexpr uint32_t kErrorServiceExists = 1073;
constexpr uint32_t kErrorServiceAlreadyRunning = 1056;
constexpr uint32_t kErrorServiceNotActive = 1062;
constexpr uint32_t kErrorServiceDisabled = 1058;

}  // namespace

class FakeServiceManager::Handle final : public Service {
 public:
  Handle(FakeServiceManager& fake, std::string name) : fake_(fake), name_(std::move(name)) {}

  ~Handle() override {
    const std::lock_guard lock(fake_.mutex_);
    const auto found = fake_.entries_.find(name_);
    if (found == fake_.entries_.end()) return;
    if (--found->second.handles == 0 && found->second.marked_for_delete &&
        found->second.status.state == ServiceState::kStopped) {
      fake_.entries_.erase(found);
    }
  }

  Result<ServiceStatus> Query() override {
    return With("query", [](Entry& entry) -> Result<ServiceStatus> { return entry.status; });
  }

  Result<ServiceStatus> Control(ServiceControl control) override {
    return With("control", [control](Entry& entry) -> Result<ServiceStatus> {
      if (control != kControlStop && control != kControlInterrogate) return entry.status;
      if (entry.status.state == ServiceState::kStopped) {
        return SystemError(kErrorServiceNotActive);
      }
      if (control == kControlStop) {
        ++entry.stops;
        entry.status = {.state = ServiceState::kStopped};
      }
      return entry.status;
    });
  }

  Result<> Start() override {
    return With("start", [this](Entry& entry) -> Result<> {
      if (entry.marked_for_delete) return SystemError(kErrorServiceMarkedForDelete);
      if (entry.config.start_type == StartType::kDisabled) {
        return SystemError(kErrorServiceDisabled);
      }
      if (entry.status.state != ServiceState::kStopped) {
        return SystemError(kErrorServiceAlreadyRunning);
      }
      ++entry.starts;
      entry.status = {.state = ServiceState::kRunning,
                      .accepts = kAcceptStop | kAcceptShutdown | kAcceptPowerEvent,
                      .process_id = fake_.next_process_id_++};
      return {};
    });
  }

  Result<> Delete() override {
    return With("delete", [](Entry& entry) -> Result<> {
      if (entry.marked_for_delete) return SystemError(kErrorServiceMarkedForDelete);
      entry.marked_for_delete = true;
      return {};
    });
  }

  Result<ServiceConfig> Config() override {
    return With("config", [](Entry& entry) -> Result<ServiceConfig> { return entry.config; });
  }

  Result<> SetStartType(StartType start_type) override {
    return With("set start type", [start_type](Entry& entry) -> Result<> {
      if (entry.marked_for_delete) return SystemError(kErrorServiceMarkedForDelete);
      entry.config.start_type = start_type;
      return {};
    });
  }

  Result<> SetOwnSid() override {
    return With("set own sid", [](Entry& entry) -> Result<> {
      entry.own_sid = true;
      return {};
    });
  }

  Result<> SetRecovery(const Recovery& recovery) override {
    return With("set recovery", [&recovery](Entry& entry) -> Result<> {
      entry.recovery = recovery;
      return {};
    });
  }

  Result<> SetRecoveryOnErrorExit() override {
    return With("set recovery flag", [](Entry& entry) -> Result<> {
      entry.recovery_on_error_exit = true;
      return {};
    });
  }

 private:
  template <typename Operation>
  auto With(std::string_view operation, Operation run) -> decltype(run(std::declval<Entry&>())) {
    const std::lock_guard lock(fake_.mutex_);
    RETURN_IF_ERROR(fake_.Attempt(operation));
    const auto found = fake_.entries_.find(name_);
    if (found == fake_.entries_.end()) return SystemError(kErrorServiceDoesNotExist);
    return run(found->second);
  }

  FakeServiceManager& fake_;
  const std::string name_;
};

class FakeServiceManager::Manager final : public ServiceManager {
 public:
  explicit Manager(FakeServiceManager& fake) : fake_(fake) {}

  Result<std::unique_ptr<Service>> Open(const std::string& name) override {
    const std::lock_guard lock(fake_.mutex_);
    RETURN_IF_ERROR(fake_.Attempt("open"));
    const auto found = fake_.entries_.find(name);
    if (found == fake_.entries_.end()) return SystemError(kErrorServiceDoesNotExist);
    ++found->second.handles;
    return std::make_unique<Handle>(fake_, name);
  }

  Result<std::unique_ptr<Service>> Create(const ServiceConfig& config) override {
    const std::lock_guard lock(fake_.mutex_);
    RETURN_IF_ERROR(fake_.Attempt("create"));
    if (fake_.entries_.contains(config.name)) return SystemError(kErrorServiceExists);
    fake_.entries_[config.name] = {.config = config, .handles = 1};
    return std::make_unique<Handle>(fake_, config.name);
  }

 private:
  FakeServiceManager& fake_;
};

void FakeServiceManager::SetFault(Fault fault) {
  const std::lock_guard lock(mutex_);
  fault_ = std::move(fault);
}

void FakeServiceManager::Put(Entry entry) {
  const std::lock_guard lock(mutex_);
  const std::string name = entry.config.name;
  entries_[name] = std::move(entry);
}

std::optional<FakeServiceManager::Entry> FakeServiceManager::Find(const std::string& name) const {
  const std::lock_guard lock(mutex_);
  const auto found = entries_.find(name);
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

Result<std::unique_ptr<ServiceManager>> FakeServiceManager::Connect() {
  {
    const std::lock_guard lock(mutex_);
    RETURN_IF_ERROR(Attempt("connect"));
  }
  return std::make_unique<Manager>(*this);
}

Result<> FakeServiceManager::Attempt(std::string_view operation) const {
  return fault_ ? fault_(operation) : Result<>();
}

}  // namespace brindlex::os
