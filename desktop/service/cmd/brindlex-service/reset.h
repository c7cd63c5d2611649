#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "desktop/service/cmd/brindlex-service/machine.h"
#include "os/service_manager.h"

// The emergency exit: the kill switch off in the settings and every firewall rule removed, with
// the service paused around it.
namespace brindlex::cmd {

inline constexpr std::string_view kParametersKey =
    "SYSTEM\\CurrentControlSet\\Services\\Brindlex\\Parameters";
inline constexpr std::string_view kStartBeforeReset = "StartBeforeReset";

// The service, disabled and halted for a reset, and how to put it back.
class Pause {
 public:
  Pause(const Machine& machine, std::unique_ptr<os::ServiceManager> manager,
        std::unique_ptr<os::Service> service, os::StartType restore, bool interrupted)
      : machine_(machine),
        manager_(std::move(manager)),
        service_(std::move(service)),
        restore_(restore),
        interrupted_(interrupted) {}

  // Disables and halts the service. After a failure the start type is back.
  Result<> Stop();

  // With the kill switch off, the start type comes back and the service starts again where it
  // ran or was meant to run; otherwise it stays stopped and disabled.
  Result<> Resume(bool kill_switch_off);

  // The start type back, and the note of it deleted.
  Result<> Restore();

 private:
  const Machine& machine_;
  std::unique_ptr<os::ServiceManager> manager_;
  std::unique_ptr<os::Service> service_;
  const os::StartType restore_;
  const bool interrupted_;
  bool was_running_ = false;
};

// Nothing when the service is not installed.
Result<std::optional<Pause>> PauseService(const Machine& machine);

// The start type noted by a reset that has not finished.
std::optional<os::StartType> SavedStart(const Machine& machine);
Result<> SaveStart(const Machine& machine, os::StartType start_type);
Result<> ForgetStart(const Machine& machine);

Result<> ResetFirewall(const Machine& machine, const std::string& config_path);

}  // namespace brindlex::cmd
