/*
 * Registers, halts and removes the service, reaching the system through the functions of a Machine
 * so that tests can replace them. Uninstall works in a fixed order: disable, halt, delete, and
 * only then reset the firewall, so that a failure on the way leaves the rules standing. Its halt
 * first polls the service until it is stopped or time runs out, then proves that the process is
 * gone, either through the process it holds open or by counting programs of the same name.
 */
#include "desktop/service/cmd/brindlex-service/lifecycle.h"

#include "base/text.h"
#include "desktop/service/internal/platform/filters/firewall_state.h"

namespace brindlex::cmd {
namespace {

// Given to Gone once before Terminate and once after it, both on top of Halt's own limit.
constexpr Duration kProcessGrace = 5s;

const os::Recovery kRecovery{.restarts = {1s, 5s, 30s}, .reset = 24h};

// Both kinds of separator, so that a path of either system is read alike.
std::string FileName(std::string_view path) {
  // "C:\a\b.exe" gives "b.exe", and a name without a separator is kept whole. A path that ends in
  // a separator gives an empty name, which Running refuses.
  const size_t last = path.find_last_of("\\/");
  return std::string(last == std::string_view::npos ? path : path.substr(last + 1));
}

class ServiceControls final : public Controlled {
 public:
  // Keeps only a reference, so the service must outlive this object.
  explicit ServiceControls(os::Service& service) : service_(service) {}
  Result<os::ServiceStatus> Control(os::ServiceControl control) override {
    return service_.Control(control);
  }
  Result<os::ServiceStatus> Query() override { return service_.Query(); }

 private:
  os::Service& service_;
};

// Quoted when it holds a blank, so that the manager reads it as one word.
std::string CommandLineOf(const std::string& program) {
  // ProgramWord reads both forms back: the quoted one up to the closing quote, the bare one up to
  // the first blank.
  return Contains(program, " ") || Contains(program, "\t") ? '"' + program + '"' : program;
}

}  // namespace

Error ManagerError(const Error& cause) {
  // Administrator rights would not help where there is no manager, so this cause goes through
  // without that hint.
  if (cause.Is(os::kErrNoServiceManager)) return cause;
  return cause.Wrap("the service manager (run as administrator)");
}

std::optional<std::string> ProgramWord(std::string_view line) {
  std::string_view word;
  if (line.starts_with('"')) {
    const size_t end = line.find('"', 1);
    // For "a b" in quotes followed by run, the closing quote is at 4, so three characters from 1
    // give a b. Without a closing quote the rest of the line is taken.
    word = line.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
  } else {
    // A line without blanks is taken whole; one that starts with a blank gives an empty word, and
    // so nothing.
    word = line.substr(0, line.find_first_of(" \t"));
  }
  if (word.empty()) return std::nullopt;
  return std::string(word);
}

HaltOutcome Halt(Controlled& service,
                 const std::function<Result<std::unique_ptr<os::Process>>(uint32_t id)>& open,
                 const std::function<Result<int>()>& count_others, Clock& clock, Duration limit,
                 Duration step) {
  // Both loops share this deadline, so the counting gets only the time that the polling left over.
  const Instant deadline = clock.Now() + limit;
  std::unique_ptr<os::Process> held;
  bool stop_sent = false;
  bool was_running = false;

  for (;;) {
    const Result<os::ServiceStatus> status = service.Query();
    // A failed query ends the halt at once, since nothing can be proven without the state.
    if (!status) return {was_running, status.error().Wrap("ask the service")};
    if (status->state == os::ServiceState::kStopped) break;
    was_running = true;

    if (status->state == os::ServiceState::kRunning && !held) {
      // The process is kept only if it is still the service's once it is held open, so that an
      // id that passed to another process is never waited for or ended.
      if (Result<std::unique_ptr<os::Process>> process = open(status->process_id); process) {
        const Result<os::ServiceStatus> again = service.Query();
        if (again && again->state == os::ServiceState::kRunning &&
            again->process_id == status->process_id) {
          held = *std::move(process);
        }
      }
    }
    if (status->state == os::ServiceState::kRunning && !stop_sent) {
      // A stop that fails is sent again at the next poll, and one that succeeds is not repeated. A
      // service that is still start pending gets none until it is running.
      stop_sent = service.Control(os::kControlStop).has_value();
    }

    if (clock.Now() < deadline) {
      clock.Sleep({}, step).IgnoreError();
      continue;
    }
    // Time is up, but with the process in hand it can still be ended by force below.
    if (held) break;
    return {true, Error("the service does not stop")};
  }

  if (held) {
    if (held->Gone(kProcessGrace)) return {was_running, {}};
    if (Result<> ended = held->Terminate(); !ended) {
      return {true, ended.error().Wrap("the service does not stop and cannot be ended")};
    }
    // On Windows, termination is only begun when the call returns, so the end of the process is
    // waited for again.
    if (held->Gone(kProcessGrace)) return {true, {}};
    return {true, Error("the service's process does not end")};
  }

  // Reached when no process was held, for instance because the service was already stopped at the
  // first query. Other runs of the same program count too, so a foreground run holds this up until
  // it exits or the deadline passes.
  for (;;) {
    const Result<int> others = count_others();
    if (!others) {
      return {was_running,
              others.error().Wrap("the service is stopped, but it is not proven that its "
                                  "process has ended: the running programs cannot be listed")};
    }
    if (*others == 0) return {was_running, {}};
    if (clock.Now() >= deadline) {
      return {true, Errorf("the service is stopped, but it is not proven that its process has "
                           "ended: {} of its program still run",
                           *others)};
    }
    clock.Sleep({}, step).IgnoreError();
  }
}

HaltOutcome Halt(os::Service& service, const Machine& machine) {
  ServiceControls controls(service);
  return Halt(
      controls, machine.open_process,
      [&service, &machine] { return Running(ProgramOf(service, machine), machine); },
      *machine.clock);
}

std::string ProgramOf(os::Service& service, const Machine& machine) {
  if (const Result<os::ServiceConfig> config = service.Config(); config) {
    // An unreadable configuration or an empty command line falls through to this program's own
    // name.
    if (const std::optional<std::string> program = ProgramWord(config->program)) {
      return FileName(*program);
    }
  }
  const Result<std::string> self = machine.executable();
  // The dot marks an unknown name. Running turns it into an error, because a count of zero for it
  // would pass as proof that the process ended.
  return self ? FileName(*self) : ".";
}

Result<int> Running(const std::string& image, const Machine& machine) {
  if (image.empty() || image == ".") return Error("the service's program is not known");
  ASSIGN_OR_RETURN(const std::vector<os::ProcessEntry> processes, machine.processes());
  const uint32_t self = machine.process_id();
  return static_cast<int>(std::ranges::count_if(processes, [&](const os::ProcessEntry& process) {
    // This process is left out because it may be the same program, as Install registers its own
    // executable; counted, it would keep Halt waiting for itself.
    return process.id != self && os::SameImage(process.image, image);
  }));
}

Result<> SetStartType(os::Service& service, os::StartType start_type) {
  ASSIGN_OR_RETURN(const os::ServiceConfig config, service.Config());
  if (config.start_type == start_type) return {};
  return service.SetStartType(start_type);
}

Result<> Install(const Machine& machine) {
  ASSIGN_OR_RETURN(const std::string program, machine.executable());
  Result<std::unique_ptr<os::ServiceManager>> manager = machine.connect();
  if (!manager) return ManagerError(manager.error());
  if (Result<std::unique_ptr<os::Service>> existing = (*manager)->Open(std::string(kServiceName));
      existing) {
    return Error("the service is already installed; uninstall it first");
  }
  ASSIGN_OR_RETURN(const std::unique_ptr<os::Service> service,
                   (*manager)->Create({
                       .name = std::string(kServiceName),
                       .display_name = std::string(kServiceName),
                       .description = "Keeps the Brindlex tunnel and its kill switch. The "
                                      "Brindlex app is its window.",
                       .program = CommandLineOf(program),
                       .start_type = os::StartType::kAutomatic,
                       .error_control = 0,
                       .dependencies = {"Nsi", "TcpIp", "BFE"},
                   }));
  // The identity and the recovery are set before Start, so that they hold from the first run on.
  RETURN_IF_ERROR(service->SetOwnSid());
  RETURN_IF_ERROR(service->SetRecovery(kRecovery));
  // Windows by default recovers only a service whose process dies without reporting that it
  // stopped. This extends it to a stop with an error code, which is how Handler ends a failed run.
  RETURN_IF_ERROR(service->SetRecoveryOnErrorExit());
  return service->Start();
}

// Every step accepts what an earlier, interrupted attempt left, so that it can be run again.
Result<> Uninstall(const Machine& machine) {
  Result<std::unique_ptr<os::ServiceManager>> manager = machine.connect();
  // Without a manager, no service was ever registered; the firewall may still hold rules.
  if (manager.Is(os::kErrNoServiceManager)) return machine.reset_firewall();
  if (!manager) return ManagerError(manager.error());
  std::unique_ptr<os::Service> service;
  if (Result<std::unique_ptr<os::Service>> opened = (*manager)->Open(std::string(kServiceName));
      opened) {
    service = *std::move(opened);
  } else if (!os::HasSystemCode(opened.error(), os::kErrorServiceDoesNotExist)) {
    // Only a service that does not exist counts as removed; any other failure to open it returns
    // before the firewall is touched.
    return opened.error().Wrap("open the service");
  }

  if (service) {
    // Disabled before the halt, so that nothing starts it again between its stop and its deletion.
    if (Result<> disabled = SetStartType(*service, os::StartType::kDisabled);
        !disabled && !os::HasSystemCode(disabled.error(), os::kErrorServiceMarkedForDelete)) {
      return disabled.error().Wrap("disable the service");
    }
    if (HaltOutcome halted = Halt(*service, machine); !halted.result) {
      const Error& cause = halted.result.error();
      return cause.Reword(
          cause.text() +
          "; it is disabled and its firewall rules are as they were: uninstall again");
    }
    // Windows keeps a deleted service marked until its last handle closes, so finding the mark
    // means that the deletion has already been asked for.
    if (Result<> deleted = service->Delete();
        !deleted && !os::HasSystemCode(deleted.error(), os::kErrorServiceMarkedForDelete)) {
      return deleted.error().Wrap("remove the service");
    }
  }
  // Reached only once the service is deleted, marked or absent, so no running service loses its
  // rules here.
  return machine.reset_firewall();
}

}  // namespace brindlex::cmd
