#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "desktop/service/cmd/brindlex-service/machine.h"
#include "os/processes.h"
#include "os/service_manager.h"

// Registering, stopping and removing the Windows service.
namespace brindlex::cmd {

// What `halt` needs of a service.
class Controlled {
 public:
  virtual ~Controlled() = default;
  virtual Result<os::ServiceStatus> Control(os::ServiceControl control) = 0;
  virtual Result<os::ServiceStatus> Query() = 0;
};

struct HaltOutcome {
  bool was_running = false;  // found anything but stopped at some query
  Result<> result;
};

inline constexpr Duration kHaltLimit = 30s;
inline constexpr Duration kHaltStep = 200ms;

// Stops the service and proves that no process of its program is left: the one it reported is
// waited for and ended if need be, and without one the program's other processes are counted
// until none is left.
HaltOutcome Halt(Controlled& service,
                 const std::function<Result<std::unique_ptr<os::Process>>(uint32_t id)>& open,
                 const std::function<Result<int>()>& count_others, Clock& clock,
                 Duration limit = kHaltLimit, Duration step = kHaltStep);

// Halt with the machine's processes.
HaltOutcome Halt(os::Service& service, const Machine& machine);

// The file name of the service's program, or of this program's when the service does not say.
std::string ProgramOf(os::Service& service, const Machine& machine);

// How many processes other than this one run that program.
Result<int> Running(const std::string& image, const Machine& machine);

Result<> SetStartType(os::Service& service, os::StartType start_type);

// Why the manager could not be reached: mostly for want of an administrator.
Error ManagerError(const Error& cause);

Result<> Install(const Machine& machine);
Result<> Uninstall(const Machine& machine);

// The program of a command line, as Windows reads its first word; nothing when there is none.
std::optional<std::string> ProgramWord(std::string_view line);

}  // namespace brindlex::cmd
