/*
 * Installs the real service program through the system's service manager, talks to it over its
 * pipe, and takes it through resets and removal. The machine is the system's own except for the
 * path of the program, the firewall reset, which is only counted, the output, and a manager
 * wrapped so that the test can run under Wine. A reply to Greet is the proof that the service is
 * up after each step, so the steps depend on the state the previous ones left.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "base/testing/results.h"
#include "desktop/service/cmd/brindlex-service/lifecycle.h"
#include "desktop/service/cmd/brindlex-service/reset.h"
#include "desktop/service/cmd/brindlex-service/system_machine.h"
#include "desktop/service/internal/config/config.h"
#include "desktop/service/internal/ipc/endpoint.h"
#include "desktop/service/internal/proto/lines.h"

namespace brindlex::cmd {
namespace {

// Wine's manager refuses the service's own SID type and the recovery flag with error 124; here
// they are taken as set, and everything else goes to the manager itself.
class WithoutWhatWineRefuses final : public os::Service {
 public:
  explicit WithoutWhatWineRefuses(std::unique_ptr<os::Service> service)
      : service_(std::move(service)) {}

  Result<os::ServiceStatus> Query() override { return service_->Query(); }
  Result<os::ServiceStatus> Control(os::ServiceControl control) override {
    return service_->Control(control);
  }
  Result<> Start() override { return service_->Start(); }
  Result<> Delete() override { return service_->Delete(); }
  Result<os::ServiceConfig> Config() override { return service_->Config(); }
  Result<> SetStartType(os::StartType start_type) override {
    return service_->SetStartType(start_type);
  }
  Result<> SetOwnSid() override { return {}; }
  Result<> SetRecovery(const os::Recovery& recovery) override {
    // The recovery actions themselves still reach the manager; only the separate flag for error
    // exits is skipped.
    return service_->SetRecovery(recovery);
  }
  Result<> SetRecoveryOnErrorExit() override { return {}; }

 private:
  std::unique_ptr<os::Service> service_;
};

// Wraps each service it opens or creates, so the commands meet the same two exceptions on both
// paths. Errors pass through unchanged, which keeps the system code that tells an absent service
// from other failures.
class Manager final : public os::ServiceManager {
 public:
  explicit Manager(std::unique_ptr<os::ServiceManager> manager) : manager_(std::move(manager)) {}

  Result<std::unique_ptr<os::Service>> Open(const std::string& name) override {
    ASSIGN_OR_RETURN(auto service, manager_->Open(name));
    return std::make_unique<WithoutWhatWineRefuses>(std::move(service));
  }
  Result<std::unique_ptr<os::Service>> Create(const os::ServiceConfig& config) override {
    ASSIGN_OR_RETURN(auto service, manager_->Create(config));
    return std::make_unique<WithoutWhatWineRefuses>(std::move(service));
  }

 private:
  std::unique_ptr<os::ServiceManager> manager_;
};

// Says hello on the service's pipe, waiting for the service to open it.
std::string Greet() {
  // One limit of 60 seconds covers dialing, writing and reading together, with 100 milliseconds
  // between failed dials.
  const CancelContext patience = WithTimeout({}, Clock::System(), 60s);
  while (!patience.Done()) {
    Result<std::unique_ptr<os::Connection>> pipe = os::Dial(patience, ipc::PipeName());
    if (!pipe) {
      Clock::System().Sleep(patience, 100ms).IgnoreError();
      continue;
    }
    // The line break ends the request, since messages on the pipe are read line by line.
    const std::string hello = R"({"id":1,"method":"hello","params":{"protocol":1}})"
                              "\n";
    // A failed write goes back to dialing a new connection. A failed read does not: its error text
    // is returned and shows up in the test's failure.
    if (!(*pipe)->Write(patience, AsBytes(hello))) continue;
    proto::LineReader reader([&](MutableBytes out) { return (*pipe)->Read(patience, out); });
    const Result<std::string_view> line = reader.ReadLine();
    return line ? std::string(*line) : line.error().text();
  }
  return "the pipe did not open";
}

TEST(ServiceManagerTest, StartsTheProgramAsAServiceThatAnswersAndStops) {
  Machine machine = SystemMachine();
  // The running executable is the test itself, so the service program is expected in the same
  // folder.
  const std::string folder = os::ParentPath(Must(os::ExecutablePath()));
  machine.executable = [folder] {
    return Result<std::string>(os::JoinPath(folder, "brindlex-service.exe"));
  };
  machine.connect = []() -> Result<std::unique_ptr<os::ServiceManager>> {
    ASSIGN_OR_RETURN(auto manager, os::ServiceManager::Connect());
    return std::make_unique<Manager>(std::move(manager));
  };
  std::ostringstream said;
  machine.out = &said;
  int resets = 0;
  // Counted instead of carried out, so the test leaves the machine's own firewall rules alone.
  machine.reset_firewall = [&resets] {
    ++resets;
    return Result<>();
  };

  // Clears away a service left by an earlier run; with none installed it must succeed as well.
  ASSERT_OK(Uninstall(machine));
  ASSERT_OK(Install(machine));
  EXPECT_TRUE(Greet().starts_with(R"({"id":1,"result":{"tunnels":)"));

  // A reset pauses it and starts it again, as often as it is run.
  for (int i = 0; i < 2; ++i) {
    ASSERT_OK(ResetFirewall(machine, config::DefaultPath()));
    // A finished reset leaves no note. If one stayed, the next round would count as following an
    // interrupted reset.
    EXPECT_EQ(SavedStart(machine), std::nullopt);
    EXPECT_TRUE(Greet().starts_with(R"({"id":1,"result":)"));
  }

  // A reset that was cut short left the service stopped and disabled, with a note of how it
  // started; the next one finds the note and starts the service again.
  {
    // Windows removes a deleted service only once its open handles are closed, so this handle is
    // confined to the block and gone before Uninstall below.
    auto service = Must(Must(machine.connect())->Open(std::string(kServiceName)));
    // The same three steps in the same order as in PauseService and Pause::Stop: note, disable,
    // halt. Stopping there imitates a reset that never reached Resume.
    ASSERT_OK(SaveStart(machine, os::StartType::kAutomatic));
    ASSERT_OK(SetStartType(*service, os::StartType::kDisabled));
    ASSERT_OK(Halt(*service, machine).result);
  }
  ASSERT_OK(ResetFirewall(machine, config::DefaultPath()));
  EXPECT_EQ(SavedStart(machine), std::nullopt);
  EXPECT_TRUE(Greet().starts_with(R"({"id":1,"result":)"));

  ASSERT_OK(Uninstall(machine));
  // The second call finds no service and must still succeed.
  ASSERT_OK(Uninstall(machine));
  EXPECT_TRUE(os::HasSystemCode(Must(machine.connect())->Open(std::string(kServiceName)).error(),
                                os::kErrorServiceDoesNotExist));
  // ResetFirewall ran three times, twice in the loop and once after the interruption. The other
  // three come with the three calls of Uninstall.
  EXPECT_EQ(resets, 6);
  const std::string done = "The kill switch is off and no firewall rule of Brindlex is left.\n";
  // Only the three resets print this line; installing and uninstalling must add nothing to the
  // output.
  EXPECT_EQ(said.str(), done + done + done);
}

}  // namespace
}  // namespace brindlex::cmd
