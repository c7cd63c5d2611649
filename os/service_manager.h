#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "base/time.h"

// The system's service control manager, shaped as Windows has it. Linux has none: Connect fails
// there with kErrNoServiceManager.
namespace brindlex::os {

inline const Error kErrNoServiceManager{"this system has no service manager"};

// The codes that callers of the manager tell apart.
inline constexpr uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr uint32_t kErrorServiceMarkedForDelete = 1072;
inline constexpr uint32_t kErrorServiceSpecific = 1066;

enum class ServiceState : uint32_t {
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4,
};

enum class StartType : uint32_t {
  kAutomatic = 2,
  kManual = 3,
  kDisabled = 4,
};

// The controls that a service can be sent, and the ones it accepts, as a mask.
enum ServiceControl : uint32_t {
  kControlStop = 1,
  kControlInterrogate = 4,
  kControlShutdown = 5,
  kControlPowerEvent = 13,
};
enum AcceptedControls : uint32_t {
  kAcceptStop = 0x1,
  kAcceptShutdown = 0x4,
  kAcceptPowerEvent = 0x40,
};

// The power events that a service hears of.
inline constexpr uint32_t kPowerResumeSuspend = 7;
inline constexpr uint32_t kPowerResumeAutomatic = 18;

struct ServiceStatus {
  ServiceState state = ServiceState::kStopped;
  uint32_t accepts = 0;
  uint32_t check_point = 0;
  uint32_t wait_hint_ms = 0;
  uint32_t process_id = 0;
  uint32_t exit_code = 0;  // a system error code; kErrorServiceSpecific points to the next
  uint32_t service_exit_code = 0;

  bool operator==(const ServiceStatus&) const = default;
};

// What the manager keeps of a service. `program` is the whole command line.
struct ServiceConfig {
  std::string name;
  std::string display_name;
  std::string description;
  std::string program;
  StartType start_type = StartType::kManual;
  uint32_t error_control = 0;
  std::vector<std::string> dependencies;
};

// What the manager does when the service fails: the n-th action for the n-th failure, the last
// for any later one, until `reset` has passed without a failure.
struct Recovery {
  std::vector<Duration> restarts;
  Duration reset{};
};

// An open service, closed when destroyed. Safe on any thread.
class Service {
 public:
  virtual ~Service() = default;

  virtual Result<ServiceStatus> Query() = 0;
  virtual Result<ServiceStatus> Control(ServiceControl control) = 0;
  virtual Result<> Start() = 0;
  virtual Result<> Delete() = 0;

  virtual Result<ServiceConfig> Config() = 0;
  virtual Result<> SetStartType(StartType start_type) = 0;

  // An unrestricted security identifier of its own, which firewall rules can name.
  virtual Result<> SetOwnSid() = 0;
  virtual Result<> SetRecovery(const Recovery& recovery) = 0;

  // Makes the recovery apply also when the service stops with an error of its own.
  virtual Result<> SetRecoveryOnErrorExit() = 0;
};

// A connection to the manager, closed when destroyed. Safe on any thread.
class ServiceManager {
 public:
  // Fails without an administrator's rights.
  static Result<std::unique_ptr<ServiceManager>> Connect();

  virtual ~ServiceManager() = default;

  // Fails with the system code kErrorServiceDoesNotExist when there is no such service.
  virtual Result<std::unique_ptr<Service>> Open(const std::string& name) = 0;

  // The service runs in its own process, as the system.
  virtual Result<std::unique_ptr<Service>> Create(const ServiceConfig& config) = 0;
};

// Whether this error carries that system code.
inline bool HasSystemCode(const Error& error, uint32_t code) { return error.code() == code; }

// A request of the manager to a running service.
struct ControlRequest {
  ServiceControl control = kControlInterrogate;
  uint32_t event_type = 0;     // for a power event
  ServiceStatus current = {};  // the status last reported
};

// How a service ended: with a code of its own (reported as kErrorServiceSpecific), or a system
// code.
struct ServiceExit {
  bool service_specific = false;
  uint32_t code = 0;
};

// The body of a service. Execute runs on a thread that the dispatcher gives it, and reports its
// status through `report`, from that thread only.
class ServiceBody {
 public:
  using Report = std::function<void(const ServiceStatus&)>;

  virtual ~ServiceBody() = default;
  virtual ServiceExit Execute(Channel<ControlRequest>& requests, const Report& report) = 0;
};

// Whether the manager started this process.
Result<bool> StartedByServiceManager();

// Serves the manager as the service `name` until `body` returns. Fails at once if the manager
// cannot be reached.
Result<> RunService(const std::string& name, ServiceBody& body);

}  // namespace brindlex::os
