/*
 * Checks how Run starts up and unwinds, without ever reaching a listening service: the fixture's
 * platform factory always fails, which ends Run after the store, configuration, log and crash file
 * have been dealt with. The fakes append to a shared list of events, so the tests can compare the
 * order of opening and closing. The rest is read from the returned error and the log file.
 */
#include "desktop/service/cmd/brindlex-service/run.h"

#include "base/testing/results.h"
#include "base/text.h"
#include "desktop/service/cmd/brindlex-service/testing/fake_machine.h"
#include "desktop/service/internal/config/config.h"

namespace brindlex::cmd {
namespace {

// Records its own destruction, which shows when Run lets go of the crash file. The list is the
// fixture's and must outlive the report.
class RecordingReport final : public os::CrashReport {
 public:
  explicit RecordingReport(std::vector<std::string>& events) : events_(events) {}
  ~RecordingReport() override { events_.push_back("crash file closed"); }

 private:
  std::vector<std::string>& events_;
};

class RunTest : public ::testing::Test {
 protected:
  RunTest() {
    fake_.machine.open_crash_report =
        [this](const std::string& path, bool truncate) -> Result<std::unique_ptr<os::CrashReport>> {
      // Puts the truncate flag into the event, as in "crash file crash.log emptied", so a test can
      // see what CrashFile decided.
      events_.push_back(
          fmt::format("crash file {}{}", os::BaseName(path), truncate ? " emptied" : ""));
      return std::make_unique<RecordingReport>(events_);
    };
    fake_.machine.make_platform =
        [this](const Logger& log) -> Result<std::unique_ptr<platform::Platform>> {
      // Sent through the logger that Run made, so its presence in the log file reveals the level
      // Run chose.
      log.Debug("platform: looking for the adapter driver");
      events_.push_back("platform");
      return Error("no adapter driver");
    };
  }

  Result<> Start() {
    return cmd::Run({}, fake_.machine, config::DefaultPath(), /*foreground=*/false, nullptr);
  }

  // Gives an empty string when the log cannot be read.
  std::string Log() {
    return fake_.files
        .ReadFile(os::JoinPath(os::JoinPath(config::DefaultDataDir(), "logs"), "service.log"))
        .value_or("");
  }

  FakeMachine fake_;
  std::vector<std::string> events_;
};

TEST_F(RunTest, ReleasesWhatItHadWhenAPartCannotBeMade) {
  fake_.files.PutFile(config::DefaultPath(), R"({"logLevel":"DEBUG"})");
  EXPECT_EQ(ErrorText(Start()), "platform: no adapter driver");
  // The crash file is opened before the platform and closed after its failure, by the cleanup on
  // the way out.
  EXPECT_EQ(events_,
            (std::vector<std::string>{"crash file crash.log", "platform", "crash file closed"}));
  // Only "debug" itself asks for the lowest level.
  EXPECT_FALSE(Contains(Log(), "looking for the adapter driver"));
}

TEST_F(RunTest, StartsWithoutAConfigurationFileItCannotUse) {
  fake_.machine.build = config::Build::kRelease;
  fake_.files.PutFile(config::DefaultPath(), "{not json");
  fake_.files.PutFile(os::JoinPath(os::JoinPath(config::DefaultDataDir(), "logs"), "crash.log"),
                      std::string(kCrashFileCap + 1, 'x'));
  // The run gets as far as the platform, so the unreadable configuration did not stop it; the
  // warning in the log is its only trace.
  EXPECT_EQ(ErrorText(Start()), "platform: no adapter driver");
  EXPECT_TRUE(Contains(Log(), "service: the configuration file was not used")) << Log();
  EXPECT_EQ(events_.front(), "crash file crash.log emptied");
}

TEST_F(RunTest, ADevelopmentBuildStopsAtAConfigurationFileItCannotUse) {
  fake_.machine.build = config::Build::kDevelopment;
  fake_.files.PutFile(config::DefaultPath(), "{not json");
  // The same broken file that a release build only warns about is returned as an error here,
  // naming the file.
  EXPECT_TRUE(ErrorText(Start()).starts_with("configuration: " + config::DefaultPath()));
}

TEST_F(RunTest, SaysWhichFolderItCouldNotSecure) {
  fake_.files.SetFault([](std::string_view operation, const std::string&) -> Result<> {
    // Both operations are refused, and the folder is removed below, so the store can neither make
    // nor secure it.
    if (operation == "mkdir" || operation == "secure") return Error("access denied");
    return {};
  });
  fake_.files.Remove(config::DefaultDataDir()).IgnoreError();
  const std::string failure = ErrorText(Start());
  EXPECT_TRUE(failure.starts_with("data folder " + config::DefaultDataDir() + ": ")) << failure;
  // The store is the first part to be opened, so neither the crash file nor the platform was asked
  // for.
  EXPECT_TRUE(events_.empty());
}

}  // namespace
}  // namespace brindlex::cmd
