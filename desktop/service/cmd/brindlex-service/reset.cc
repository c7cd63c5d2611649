/*
 * Turns the kill switch off and removes the firewall rules while the service cannot interfere.
 * ResetFirewall drives it: PauseService notes the service's start type in the registry, disables
 * the service and halts it, then the settings and the rules are changed, and Pause::Resume puts
 * the service back. The registry note ties one run to the next, because a reset that is cut off
 * leaves it behind and the following reset restores from it.
 */
#include "desktop/service/cmd/brindlex-service/reset.h"

#include "desktop/service/cmd/brindlex-service/lifecycle.h"
#include "desktop/service/internal/config/config.h"
#include "desktop/service/internal/store/store.h"

namespace brindlex::cmd {

// A key that cannot be opened counts as no note, just like a key without the value. PauseService
// then takes the start type from the service's configuration.
std::optional<os::StartType> SavedStart(const Machine& machine) {
  Result<std::unique_ptr<os::RegistryKey>> key =
      machine.registry->OpenForReading(std::string(kParametersKey));
  if (!key) return std::nullopt;
  const std::optional<uint32_t> value = (*key)->Number(std::string(kStartBeforeReset));
  if (!value) return std::nullopt;
  return static_cast<os::StartType>(*value);
}

Result<> SaveStart(const Machine& machine, os::StartType start_type) {
  ASSIGN_OR_RETURN(const std::unique_ptr<os::RegistryKey> key,
                   machine.registry->OpenForWriting(std::string(kParametersKey)));
  return key->SetNumber(std::string(kStartBeforeReset), static_cast<uint32_t>(start_type));
}

Result<> ForgetStart(const Machine& machine) {
  ASSIGN_OR_RETURN(const std::unique_ptr<os::RegistryKey> key,
                   machine.registry->OpenForWriting(std::string(kParametersKey)));
  return key->DeleteValue(std::string(kStartBeforeReset));
}

// The start type goes back first and the note goes last. Cut off between the two, the next reset
// still finds the note and restores the same type; in the other order it could find a disabled
// service without a note and take disabled for its usual state.
Result<> Pause::Restore() {
  if (Result<> enabled = SetStartType(*service_, restore_); !enabled) {
    return enabled.error().Wrap("enable the service again");
  }
  return ForgetStart(machine_);
}

Result<> Pause::Stop() {
  // The first failure stays at the head and a failed restore is added after it, so neither hides
  // the other.
  const auto with_restore = [this](const Error& failure) {
    std::vector<Error> errors{failure};
    if (Result<> restored = Restore(); !restored) errors.push_back(restored.error());
    return Error::Join(std::move(errors));
  };
  // Disabled before it is halted, so that the manager cannot start it again while the reset is at
  // work.
  if (Result<> disabled = SetStartType(*service_, os::StartType::kDisabled); !disabled) {
    return with_restore(disabled.error().Wrap("disable the service"));
  }
  HaltOutcome halted = Halt(*service_, machine_);
  was_running_ = halted.was_running;
  if (!halted.result) return with_restore(halted.result.error());
  return {};
}

Result<> Pause::Resume(bool kill_switch_off) {
  if (!kill_switch_off) {
    return Error(
        "the service is left stopped and disabled, so that it does not close the machine again: "
        "run reset-firewall once more");
  }
  RETURN_IF_ERROR(Restore());
  // The note holds a start type but not whether the service ran. After an interrupted reset the
  // service is found stopped, so was_running_ is false and interrupted_ alone makes it start.
  if ((was_running_ || interrupted_) && restore_ != os::StartType::kDisabled) {
    if (Result<> started = service_->Start(); !started) {
      return started.error().Wrap("start the service again");
    }
  }
  return {};
}

// An earlier reset that was interrupted left the service disabled, with the start type it had
// before in the registry; that one is restored, and not the disabled one found now.
Result<std::optional<Pause>> PauseService(const Machine& machine) {
  Result<std::unique_ptr<os::ServiceManager>> manager = machine.connect();
  if (!manager) {
    // Nothing registers the service on a system without a manager.
    if (manager.Is(os::kErrNoServiceManager)) return std::nullopt;
    return ManagerError(manager.error());
  }
  Result<std::unique_ptr<os::Service>> service = (*manager)->Open(std::string(kServiceName));
  if (!service) {
    if (os::HasSystemCode(service.error(), os::kErrorServiceDoesNotExist)) return std::nullopt;
    return service.error().Wrap("open the service");
  }
  const Result<os::ServiceConfig> config = (*service)->Config();
  if (!config) return config.error().Wrap("read the service");

  const std::optional<os::StartType> saved = SavedStart(machine);
  const os::StartType restore = saved.value_or(config->start_type);
  // Written before Stop changes the service. If the note cannot be written the service is left as
  // it is, since its start type could not be recovered after an interruption.
  if (!saved) {
    if (Result<> noted = SaveStart(machine, restore); !noted) {
      return noted.error().Wrap("note how the service starts");
    }
  }

  Pause pause(machine, *std::move(manager), *std::move(service), restore, saved.has_value());
  RETURN_IF_ERROR(pause.Stop());
  return pause;
}

Result<> ResetFirewall(const Machine& machine, const std::string& config_path) {
  // A service that cannot be paused ends the reset here, with settings and rules untouched. An
  // absent service gives an empty pause and the reset goes on.
  ASSIGN_OR_RETURN(std::optional<Pause> pause, PauseService(machine));

  std::string data_dir = machine.data_dir;
  if (const Result<config::Config> config =
          config::Load(*machine.files, config_path, machine.build, machine.environment);
      config) {
    data_dir = config->data_dir;
  }

  std::vector<Error> errors;
  store::Options options{.files = machine.files, .protector = machine.protector};
  // A failure here does not end the reset: the rules are still removed and the errors are
  // gathered. Only this result decides whether the service may come back; a failed firewall reset
  // does not hold it down.
  const Result<> off = store::Store::KillSwitchOff(data_dir, options);
  if (!off) errors.push_back(off.error());
  if (Result<> reset = machine.reset_firewall(); !reset) errors.push_back(reset.error());
  if (pause) {
    if (Result<> resumed = pause->Resume(off.has_value()); !resumed) {
      errors.push_back(resumed.error());
    }
  }
  RETURN_IF_ERROR(JoinErrors(std::move(errors)));
  *machine.out << "The kill switch is off and no firewall rule of Brindlex is left.\n";
  return {};
}

}  // namespace brindlex::cmd
