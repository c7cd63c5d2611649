// The service program. Started by the service manager it is the service; from a console, a
// small tool that installs, removes and repairs it, or runs it in the foreground.

#include <cstdlib>

#include "base/clock.h"
#include "desktop/service/cmd/brindlex-service/command_line.h"
#include "desktop/service/cmd/brindlex-service/handler.h"
#include "desktop/service/cmd/brindlex-service/machine.h"
#include "desktop/service/cmd/brindlex-service/run.h"
#include "desktop/service/cmd/brindlex-service/system_machine.h"
#include "desktop/service/internal/config/config.h"
#include "os/processes.h"

namespace brindlex::cmd {
namespace {

int AsService(const Machine& machine) {
  Handler handler(
      [&machine](const Context& ctx, Channel<std::monostate>* wake) {
        return Run(ctx, machine, config::DefaultPath(), /*foreground=*/false, wake);
      },
      [&machine](const Error& error) { machine.complain(Complaint(error)).IgnoreError(); },
      *machine.clock);
  const Result<> served = os::RunService(std::string(kServiceName), handler);
  const int code = served ? kExitOk : kExitFailed;
  // A stop that outlasted its wait leaves the service's work running; the manager has been told
  // that the service stopped, so the process ends here without waiting for it.
  if (handler.Abandoned()) std::_Exit(code);
  return code;
}

}  // namespace
}  // namespace brindlex::cmd

int main(int argc, char** argv) {
  using namespace brindlex;  // NOLINT(google-build-using-namespace)
  os::KeepHeapsSmall();
  const cmd::Machine machine = cmd::SystemMachine();
  if (const Result<bool> managed = os::StartedByServiceManager(); managed && *managed) {
    return cmd::AsService(machine);
  }
  return cmd::Main(os::Arguments(argc, argv), machine);
}
