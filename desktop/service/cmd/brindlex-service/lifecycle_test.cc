/*
 * Tests halting, installing and uninstalling against a fake machine whose clock is simulated, so
 * that limits of thirty seconds can be checked exactly. The halt tests replace the service with a
 * script of states and pass their own functions for opening a process and counting programs. The
 * install and uninstall tests go through the fake manager instead, then look at the service it
 * holds and at how often the firewall was reset.
 */
#include "desktop/service/cmd/brindlex-service/lifecycle.h"

#include "base/testing/results.h"
#include "desktop/service/cmd/brindlex-service/testing/fake_machine.h"

namespace brindlex::cmd {
namespace {

using os::ServiceState;

// A service that goes through the states it is given, one for each query, and stays in the last.
// A stop control is counted, and moves it on to `after_stop` when that is set.
class ScriptedService final : public Controlled {
 public:
  ScriptedService(std::deque<os::ServiceStatus> script, std::optional<ServiceState> after_stop)
      : script_(std::move(script)), after_stop_(after_stop) {}

  Result<os::ServiceStatus> Query() override {
    if (fails_) return Error("access denied");
    const os::ServiceStatus status = script_.front();
    // The last state is never removed, so it repeats for as long as Halt polls. The script must
    // start with at least one state.
    if (script_.size() > 1) script_.pop_front();
    return status;
  }

  Result<os::ServiceStatus> Control(os::ServiceControl control) override {
    EXPECT_EQ(control, os::kControlStop);
    ++stops;
    // Replaces all that is left of the script, so the next query already sees the new state.
    // Without after_stop the service ignores the stop.
    if (after_stop_) script_ = {{.state = *after_stop_}};
    return script_.front();
  }

  int stops = 0;
  // Makes only Query fail; Control still answers.
  bool fails_ = false;

 private:
  std::deque<os::ServiceStatus> script_;
  std::optional<ServiceState> after_stop_;
};

// The id is the one that the table's open function expects.
const os::ServiceStatus kRunning{.state = ServiceState::kRunning, .process_id = 40};
const os::ServiceStatus kStopped{.state = ServiceState::kStopped};
const os::ServiceStatus kStartPending{.state = ServiceState::kStartPending};

// Each case scripts the service, its process and the count of other programs, then checks the
// error, was_running, the number of stops and the simulated time taken.
TEST(HaltTest, StopsTheServiceAndProvesItsProcessEnded) {
  const struct {
    const char* name;
    std::deque<os::ServiceStatus> script;
    std::optional<ServiceState> after_stop;
    // The answers are used in turn: {false, true} is a process that outlasts the first grace and
    // is gone after Terminate.
    std::optional<std::deque<bool>> process;  // how it answers Gone; none: it cannot be opened
    // Left empty, it means that ending the process succeeds.
    Result<> terminate;
    // The last count repeats. {1, 1, 0} makes Halt sleep twice for 200 ms before it sees none,
    // hence 400 ms; {2} never falls, so the whole limit passes.
    std::deque<int> others;  // the program's other processes, counted in turn
    int stops;
    bool was_running;
    std::string error;
    // A service that stops at once still costs one step of 200 ms, as Halt sleeps after sending
    // the stop and before asking again. One that hangs in stop pending costs the full 30 s even
    // though its process is gone, because the process is looked at only after the polling.
    Duration took;
  } cases[] = {
      {"already stopped", {kStopped}, {}, {}, {}, {0}, 0, false, "", 0s},
      {"a foreground run of the program lingers",
       {kStopped},
       {},
       {},
       {},
       {1, 1, 0},
       0,
       false,
       "",
       400ms},
      {"the program runs on elsewhere",
       {kStopped},
       {},
       {},
       {},
       {2},
       0,
       true,
       "the service is stopped, but it is not proven that its process has ended: 2 of its "
       "program still run",
       30s},
      {"stays start pending",
       {kStartPending},
       {},
       {},
       {},
       {0},
       0,
       true,
       "the service does not stop",
       30s},
      {"stops and its process ends",
       {kRunning},
       ServiceState::kStopPending,
       {{true}},
       {},
       {},
       1,
       true,
       "",
       30s},
      {"stops at once", {kRunning}, ServiceState::kStopped, {{true}}, {}, {}, 1, true, "", 200ms},
      {"ignores the stop and is ended", {kRunning}, {}, {{false, true}}, {}, {}, 1, true, "", 30s},
      {"cannot be ended",
       {kRunning},
       {},
       {{false}},
       Error("refused"),
       {},
       1,
       true,
       "the service does not stop and cannot be ended: refused",
       30s},
      {"is ended and lives on",
       {kRunning},
       {},
       {{false}},
       {},
       {},
       1,
       true,
       "the service's process does not end",
       30s},
      {"its process is not known",
       {kRunning},
       {},
       {},
       {},
       {0},
       1,
       true,
       "the service does not stop",
       30s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine fake;
    ScriptedService service(c.script, c.after_stop);
    std::deque<int> others = c.others;
    const auto open = [&](uint32_t id) -> Result<std::unique_ptr<os::Process>> {
      // Halt must ask for the id that the service reported.
      EXPECT_EQ(id, 40u);
      // With no process to hold, Halt can neither wait for it nor end it, and must give up at the
      // deadline.
      if (!c.process) return Error("no such process");
      return std::make_unique<FakeProcess>(*c.process, c.terminate);
    };
    const auto count = [&]() -> Result<int> {
      const int now = others.front();
      if (others.size() > 1) others.pop_front();
      return now;
    };
    const Instant start = fake.clock.Now();
    const HaltOutcome outcome = fake.Timed([&] { return Halt(service, open, count, fake.clock); });
    EXPECT_EQ(ErrorText(outcome.result), c.error);
    EXPECT_EQ(outcome.was_running, c.was_running);
    EXPECT_EQ(service.stops, c.stops);
    EXPECT_EQ(fake.clock.Now() - start, c.took);
  }
}

TEST(HaltTest, SaysWhatItCouldNotAsk) {
  FakeMachine fake;
  ScriptedService service({kRunning}, {});
  service.fails_ = true;
  // The failed query returns before Halt opens, counts or sleeps, so empty functions will do here.
  const HaltOutcome outcome = Halt(service, nullptr, nullptr, fake.clock);
  EXPECT_EQ(ErrorText(outcome.result), "ask the service: access denied");

  ScriptedService stopped({kStopped}, {});
  // A stopped service is never opened, and a count that fails is reported at once instead of being
  // tried until the deadline.
  const HaltOutcome uncounted = Halt(
      stopped, nullptr, [] { return Result<int>(Error("no snapshot")); }, fake.clock);
  EXPECT_EQ(ErrorText(uncounted.result),
            "the service is stopped, but it is not proven that its process has ended: the "
            "running programs cannot be listed: no snapshot");
}

TEST(ProgramTest, CountsTheOtherProcessesOfTheServicesProgram) {
  // The quotes keep the blank in the path and are dropped from the result, along with the
  // argument.
  EXPECT_EQ(ProgramWord(R"("C:\Program Files\Brindlex\brindlex-service.exe" run)"),
            R"(C:\Program Files\Brindlex\brindlex-service.exe)");
  EXPECT_EQ(ProgramWord(R"(C:\Brindlex\brindlex-service.exe -x)"),
            R"(C:\Brindlex\brindlex-service.exe)");
  EXPECT_EQ(ProgramWord(""), std::nullopt);

  FakeMachine fake;
  fake.Installed(os::StartType::kAutomatic, ServiceState::kStopped);
  // Process 1 stands for this one. Where case is ignored only process 2 is counted, which gives 1;
  // where it matters none is, which gives 0.
  fake.processes = {{1, "brindlex-service.exe"}, {2, "BRINDLEX-SERVICE.EXE"}, {3, "other.exe"}};
  auto service = Must(Must(fake.manager.Connect())->Open("Brindlex"));
  const std::string program = ProgramOf(*service, fake.machine);
  EXPECT_EQ(program, "brindlex-service.exe");
  // This process is left out; the case of a name matters where the system says it does.
  EXPECT_EQ(Must(Running(program, fake.machine)), os::SameImage("a", "A") ? 1 : 0);
  // The name for an unknown program is refused rather than counted as zero.
  EXPECT_EQ(ErrorText(Running(".", fake.machine)), "the service's program is not known");
}

TEST(InstallTest, RegistersTheServiceAndStartsIt) {
  FakeMachine fake;
  ASSERT_OK(Install(fake.machine));
  const auto service = fake.Service();
  ASSERT_TRUE(service);
  // The path holds a blank, so it is registered in quotes.
  EXPECT_EQ(service->config.program, R"("C:\Program Files\Brindlex\brindlex-service.exe")");
  EXPECT_EQ(service->config.display_name, "Brindlex");
  EXPECT_EQ(service->config.start_type, os::StartType::kAutomatic);
  EXPECT_EQ(service->config.dependencies, (std::vector<std::string>{"Nsi", "TcpIp", "BFE"}));
  EXPECT_TRUE(service->own_sid);
  EXPECT_EQ(service->recovery.restarts, (std::vector<Duration>{1s, 5s, 30s}));
  // The reset time of 24 h, in seconds.
  EXPECT_EQ(service->recovery.reset, 86400s);
  EXPECT_TRUE(service->recovery_on_error_exit);
  EXPECT_EQ(service->status.state, ServiceState::kRunning);

  EXPECT_EQ(ErrorText(Install(fake.machine)),
            "the service is already installed; uninstall it first");
  // Connecting comes before the look for an existing service, so this error takes the place of the
  // one above although the service is still installed.
  fake.manager.SetFault([](std::string_view operation) -> Result<> {
    if (operation == "connect") return Error("access denied");
    return {};
  });
  EXPECT_EQ(ErrorText(Install(fake.machine)),
            "the service manager (run as administrator): access denied");
}

TEST(UninstallTest, CanBeRepeatedUntilEverythingIsGone) {
  FakeMachine fake;
  fake.Installed(os::StartType::kAutomatic, ServiceState::kRunning);
  ASSERT_OK(fake.Timed([&] { return Uninstall(fake.machine); }));
  EXPECT_FALSE(fake.Service());
  EXPECT_EQ(fake.firewall_resets, 1);

  // Finds no service this time and goes straight to the firewall, so the second reset shows that a
  // repeated run still does that step.
  ASSERT_OK(fake.Timed([&] { return Uninstall(fake.machine); }));
  EXPECT_EQ(fake.firewall_resets, 2);
}

TEST(UninstallTest, LeavesTheServiceDisabledWhenItDoesNotStop) {
  FakeMachine fake;
  // Halt sends no stop to a service that is start pending and has no process to end, so it gives
  // up when its limit is reached.
  fake.Installed(os::StartType::kManual, ServiceState::kStartPending);
  EXPECT_EQ(ErrorText(fake.Timed([&] { return Uninstall(fake.machine); })),
            "the service does not stop; it is disabled and its firewall rules are as they were: "
            "uninstall again");
  EXPECT_EQ(fake.Service()->config.start_type, os::StartType::kDisabled);
  // The failed halt returns before the reset, which keeps the rules in place as the message says.
  EXPECT_EQ(fake.firewall_resets, 0);
}

TEST(UninstallTest, AcceptsAServiceMarkedForDeletion) {
  FakeMachine fake;
  fake.Installed(os::StartType::kAutomatic, ServiceState::kStopped);
  // This handle stays open through the test, so the deletion leaves the service marked instead of
  // removing it.
  const auto holder = Must(Must(fake.manager.Connect())->Open("Brindlex"));
  ASSERT_OK(holder->Delete());

  // Being marked already is no failure for Uninstall, which still goes on to reset the firewall.
  ASSERT_OK(fake.Timed([&] { return Uninstall(fake.machine); }));
  EXPECT_TRUE(fake.Service()->marked_for_delete);
  EXPECT_EQ(fake.firewall_resets, 1);
}

}  // namespace
}  // namespace brindlex::cmd
