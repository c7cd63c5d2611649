/*
 * Wires a Machine to in-memory fakes, so that a command can run without touching the computer.
 * Lambdas that capture `this` read the fake's members when called, so a test may change
 * `processes` or `firewall_reset` after construction. Because the Machine holds such captures and
 * pointers to sibling members, a FakeMachine has to stay where it was built.
 */
#include "desktop/service/cmd/brindlex-service/testing/fake_machine.h"

#include "desktop/service/internal/config/config.h"

namespace brindlex::cmd {

FakeMachine::FakeMachine()
    : machine{
          .connect = [this] { return manager.Connect(); },
          .registry = &registry,
          .open_process = [](uint32_t id) -> Result<std::unique_ptr<os::Process>> {
            // No process can be opened until a test puts its own function here.
            return Errorf("no process {}", id);
          },
          .processes = [this] { return Result<std::vector<os::ProcessEntry>>(processes); },
          .executable =
              [] {
                return Result<std::string>("C:\\Program Files\\Brindlex\\brindlex-service.exe");
              },
          .process_id = [] { return 1u; },
          .complain = [](const std::string&) { return Result<>(); },
          .open_crash_report = [](const std::string&,
                                  bool) -> Result<std::unique_ptr<os::CrashReport>> {
            // Success with a null pointer: there is no report, but no error either.
            return std::unique_ptr<os::CrashReport>();
          },
          .read_firewall = [](platform::FirewallState&) { return Result<>(); },
          .reset_firewall =
              [this] {
                ++firewall_resets;
                return firewall_reset;
              },
          .make_platform = [](const Logger&) -> Result<std::unique_ptr<platform::Platform>> {
            return Error("no adapter driver");
          },
          .environment = [](const std::string&) { return std::string(); },
          .files = &files,
          .protector = &protector,
          .clock = &clock,
          .out = &out,
          .err = &err,
          .data_dir = config::DefaultDataDir(),
      } {
  // The data directory and its parent exist before a command runs.
  files.Put(os::ParentPath(config::DefaultDataDir()), {.info = {.folder = true}});
  files.Put(config::DefaultDataDir(), {.info = {.folder = true}});
}

void FakeMachine::Installed(os::StartType start_type, os::ServiceState state) {
  // The quotes belong to the stored command line, whose path contains a space. A stopped service
  // gets process id 0, one in another state 40.
  manager.Put(
      {.config = {.name = "Brindlex",
                  .program = "\"C:\\Program Files\\Brindlex\\brindlex-service.exe\"",
                  .start_type = start_type},
       .status = {.state = state, .process_id = state == os::ServiceState::kStopped ? 0u : 40u}});
}

std::optional<os::FakeServiceManager::Entry> FakeMachine::Service() const {
  return manager.Find("Brindlex");
}

}  // namespace brindlex::cmd
