/*
 * Runs ResetFirewall against a fake machine whose state file starts with the kill switch always
 * on. The tests set up the fake service, inject faults into its files, registry or manager, and
 * then compare what is left: start type, run state, registry note, settings, number of firewall
 * resets and printed text. Together they fix the order of the steps, because each fault shows
 * which later steps were not reached.
 */
#include "desktop/service/cmd/brindlex-service/reset.h"

#include "base/testing/results.h"
#include "desktop/service/cmd/brindlex-service/testing/fake_machine.h"
#include "desktop/service/internal/config/config.h"
#include "desktop/service/internal/store/state.h"

namespace brindlex::cmd {
namespace {

using os::ServiceState;
using os::StartType;

// Must match the line ResetFirewall prints, character for character, since the tests compare the
// whole output.
const std::string kSaid = "The kill switch is off and no firewall rule of Brindlex is left.\n";

class ResetTest : public ::testing::Test {
 protected:
  ResetTest() {
    store::State blocking;
    blocking.settings.kill_switch = proto::kKillSwitchAlways;
    blocking.settings.auto_connect = true;
    fake_.files.PutFile(state_, store::EncodeState(blocking));
  }

  Result<> Reset() {
    return fake_.Timed([this] { return ResetFirewall(fake_.machine, config::DefaultPath()); });
  }

  proto::Settings Settings() {
    return store::DecodeState(Must(fake_.files.ReadFile(state_)))->settings;
  }

  // Empty when no note is in the registry, which is how a finished reset leaves it.
  std::optional<uint32_t> Note() {
    return fake_.registry.Find(std::string(kParametersKey), std::string(kStartBeforeReset));
  }

  FakeMachine fake_;
  const std::string state_ = os::JoinPath(config::DefaultDataDir(), "state.json");
};

TEST_F(ResetTest, PausesTheServiceAndPutsItBackAsItWas) {
  const struct {
    const char* name;
    StartType start_type;
    ServiceState state;
    // How many starts the reset itself must cause: one where the service was running, none where
    // it was stopped, whatever its start type.
    int starts;
  } cases[] = {
      {"running, automatic", StartType::kAutomatic, ServiceState::kRunning, 1},
      {"stopped, manual", StartType::kManual, ServiceState::kStopped, 0},
      {"running, manual", StartType::kManual, ServiceState::kRunning, 1},
      {"disabled", StartType::kDisabled, ServiceState::kStopped, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.Installed(c.start_type, c.state);
    // The output is cleared for each case, while firewall_resets keeps counting, hence the 4 after
    // the loop.
    fake_.out.str("");
    ASSERT_OK(Reset());
    const auto service = fake_.Service();
    EXPECT_EQ(service->config.start_type, c.start_type);
    EXPECT_EQ(service->starts, c.starts);
    EXPECT_EQ(service->stops, c.state == ServiceState::kRunning ? 1 : 0);
    // The note is written in each case, even for a service that was disabled already, and must be
    // gone again at the end.
    EXPECT_EQ(Note(), std::nullopt);
    EXPECT_EQ(Settings().kill_switch, proto::kKillSwitchOff);
    EXPECT_FALSE(Settings().auto_connect);
    EXPECT_EQ(fake_.out.str(), kSaid);
  }
  EXPECT_EQ(fake_.firewall_resets, 4);
}

TEST_F(ResetTest, WorksWithoutAServiceOrStateFiles) {
  // No service is installed at first, so opening it fails with the code for a service that does
  // not exist and the pause stays empty.
  ASSERT_OK(Reset());
  EXPECT_EQ(Settings().kill_switch, proto::kKillSwitchOff);

  fake_.files.Remove(state_).IgnoreError();
  fake_.manager.SetFault([](std::string_view operation) -> Result<> {
    // This one error from connect means a system without a service manager and is not a failure.
    // The state file is gone as well, so turning the kill switch off must also work without one.
    if (operation == "connect") return os::kErrNoServiceManager;
    return {};
  });
  ASSERT_OK(Reset());
  EXPECT_EQ(fake_.firewall_resets, 2);
  EXPECT_EQ(fake_.out.str(), kSaid + kSaid);
}

TEST_F(ResetTest, LeavesTheServiceOffUntilTheKillSwitchIsOffAndThenRestoresIt) {
  fake_.Installed(StartType::kAutomatic, ServiceState::kRunning);
  fake_.files.SetFault([](std::string_view operation, const std::string& path) -> Result<> {
    // Fails just the writing of the state file, so the kill switch stays on while the other steps
    // can go through.
    if (operation == "write" && Contains(path, "state")) return Error("disk full");
    return {};
  });
  const Result<> failed = Reset();
  EXPECT_TRUE(Contains(ErrorText(failed), "disk full")) << ErrorText(failed);
  // The disk error comes first and the refusal to resume follows on its own line, in the order in
  // which ResetFirewall gathered them.
  EXPECT_TRUE(ErrorText(failed).ends_with(
      "\nthe service is left stopped and disabled, so that it does not close the machine "
      "again: run reset-firewall once more"));
  // The rules are removed even though the settings could not be written.
  EXPECT_EQ(fake_.firewall_resets, 1);
  EXPECT_EQ(fake_.Service()->config.start_type, StartType::kDisabled);
  EXPECT_EQ(fake_.Service()->status.state, ServiceState::kStopped);
  EXPECT_EQ(Note(), static_cast<uint32_t>(StartType::kAutomatic));

  // The next attempt finds the service stopped and disabled, and the note of how it was.
  fake_.files.SetFault(nullptr);
  ASSERT_OK(Reset());
  EXPECT_EQ(fake_.Service()->config.start_type, StartType::kAutomatic);
  // Halted by the first attempt, the service is not running when the second one begins. It starts
  // again because the note marks the first attempt as interrupted.
  EXPECT_EQ(fake_.Service()->status.state, ServiceState::kRunning);
  EXPECT_EQ(Note(), std::nullopt);
}

TEST_F(ResetTest, TouchesNothingWhenTheServiceCannotBePaused) {
  fake_.Installed(StartType::kAutomatic, ServiceState::kRunning);
  fake_.registry.SetFault([](std::string_view operation) -> Result<> {
    if (operation == "set") return Error("read-only");
    return {};
  });
  // The note comes before disabling, so the service has not been changed when this fails.
  EXPECT_EQ(ErrorText(Reset()), "note how the service starts: read-only");

  fake_.registry.SetFault(nullptr);
  fake_.manager.SetFault([](std::string_view operation) -> Result<> {
    if (operation == "set start type") return Error("refused");
    return {};
  });
  // Only the disabling error shows, so the restore that followed it succeeded although setting a
  // start type is refused: the service still had the type it was to get back. That restore also
  // deleted the note.
  EXPECT_EQ(ErrorText(Reset()), "disable the service: refused");
  EXPECT_EQ(Note(), std::nullopt);
  EXPECT_EQ(fake_.firewall_resets, 0);
  EXPECT_EQ(Settings().kill_switch, proto::kKillSwitchAlways);
  EXPECT_EQ(fake_.Service()->status.state, ServiceState::kRunning);

  fake_.manager.SetFault([](std::string_view operation) -> Result<> {
    if (operation == "connect") return Error("access denied");
    return {};
  });
  // Any connect error other than the missing manager stops the reset, here with the hint to run as
  // administrator.
  EXPECT_EQ(ErrorText(Reset()), "the service manager (run as administrator): access denied");
}

TEST_F(ResetTest, StillRestoresTheServiceWhenTheFirewallResetFails) {
  fake_.Installed(StartType::kAutomatic, ServiceState::kRunning);
  // The settings are written by then, so the kill switch is off and the service may come back. The
  // error is still returned and the success line is not printed.
  fake_.firewall_reset = Error("platform: the filtering engine is busy");
  EXPECT_EQ(ErrorText(Reset()), "platform: the filtering engine is busy");
  EXPECT_EQ(fake_.Service()->config.start_type, StartType::kAutomatic);
  EXPECT_EQ(fake_.Service()->status.state, ServiceState::kRunning);
  EXPECT_EQ(fake_.out.str(), "");
}

}  // namespace
}  // namespace brindlex::cmd
