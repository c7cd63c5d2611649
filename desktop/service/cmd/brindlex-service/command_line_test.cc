/*
 * Calls Main as a console would, on a FakeMachine whose streams, clock, files and service manager
 * the tests can set or read. A table checks exit codes and exact texts, and two further tests
 * follow `run` up to its failure and `reach` to the address it dials. A new FakeMachine serves
 * each call of Main, so no output or fault carries over to the next.
 */
#include "desktop/service/cmd/brindlex-service/command_line.h"

#include "base/testing/results.h"
#include "desktop/service/cmd/brindlex-service/testing/fake_machine.h"

namespace brindlex::cmd {
namespace {

TEST(CommandLineTest, AnswersWithTheUsualCodesAndTexts) {
  // Both streams are compared in full, so an empty text asserts that nothing was printed there.
  const struct {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  } cases[] = {
      {{}, kExitUsage, "", std::string(kUsage)},
      {{"Run"}, kExitUsage, "", std::string(kUsage)},
      {{"-h"}, kExitOk, "", std::string(kUsage)},
      {{"--help", "version"}, kExitOk, "", std::string(kUsage)},
      {{"-verbose", "run"},
       kExitUsage,
       "",
       "flag provided but not defined: -verbose\n" + std::string(kUsage)},
      {{"-config"}, kExitUsage, "", "flag needs an argument: -config\n" + std::string(kUsage)},
      {{"version"}, kExitOk, "0.1.8\n", ""},
      {{"-config", "elsewhere.json", "version", "ignored"}, kExitOk, "0.1.8\n", ""},
      {{"--config=elsewhere.json", "version"}, kExitOk, "0.1.8\n", ""},
      {{"firewall-state"},
       kExitOk,
       "{\n  \"provider\": false,\n  \"sublayer\": false,\n  \"providerService\": \"\",\n"
       "  \"providerDisabled\": false,\n  \"persistent\": 0,\n  \"bootTime\": 0,\n"
       "  \"disabled\": 0,\n  \"filters\": null\n}\n",
       ""},
      {{"install"}, kExitFailed, "", "brindlex-service: this system has no service manager\n"},
      {{"uninstall"}, kExitOk, "", ""},
  };
  for (const auto& c : cases) {
    FakeMachine fake;
    // Only connecting to the service manager fails. `install` must report that, while `uninstall`
    // must still succeed without a word.
    fake.manager.SetFault([](std::string_view operation) -> Result<> {
      if (operation == "connect") return os::kErrNoServiceManager;
      return {};
    });
    EXPECT_EQ(Main(c.args, fake.machine), c.code) << Join(c.args, " ");
    EXPECT_EQ(fake.out.str(), c.out) << Join(c.args, " ");
    EXPECT_EQ(fake.err.str(), c.err) << Join(c.args, " ");
  }
}

// Words after the command are not options, so this runs with the default configuration.
TEST(CommandLineTest, RunsInTheForegroundUntilAPartFails) {
  FakeMachine fake;
  std::vector<std::string> touched;
  // Used as a probe and not to cause a failure: it notes each access to the path and lets the
  // operation go on.
  fake.files.SetFault([&touched](std::string_view, const std::string& path) -> Result<> {
    if (path == "elsewhere.json") touched.push_back(path);
    return {};
  });
  // The option follows the command, so Parse leaves it among the words and the file must stay
  // untouched. The run ends by itself because it finds no adapter driver.
  EXPECT_EQ(Main({"run", "-config", "elsewhere.json"}, fake.machine), kExitFailed);
  EXPECT_EQ(fake.err.str(), "brindlex-service: platform: no adapter driver\n");
  EXPECT_EQ(touched, std::vector<std::string>{});
}

TEST(CommandLineTest, ReachesPort443OfTheAddress) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"reach", "192.0.2.1"}, "192.0.2.1:443"},
      {{"reach", "2001:db8::1"}, "[2001:db8::1]:443"},
      {{"reach", "example.com:80"}, "[example.com:80]:443"},
      {{"reach"}, ":443"},
  };
  for (const auto& [args, target] : cases) {
    FakeMachine fake;
    // Stays empty if `reach` is never called, so the comparison below also proves the call.
    std::string dialed;
    fake.machine.reach = [&](const Context& ctx, const std::string& address) -> Result<> {
      dialed = address;
      // An exact comparison, so the fake clock must stand still between Main's setting of the
      // deadline and this line.
      EXPECT_EQ(ctx.Deadline(), fake.clock.Now() + 5s);
      return {};
    };
    EXPECT_EQ(Main(args, fake.machine), kExitOk);
    EXPECT_EQ(dialed, target);
    EXPECT_EQ(fake.out.str(), "reached\n");
  }

  // A failed connection gives kExitFailed and the error's own text after the program's name,
  // without the usage text.
  FakeMachine fake;
  fake.machine.reach = [](const Context&, const std::string&) -> Result<> {
    return Error("connection refused");
  };
  EXPECT_EQ(Main({"reach", "192.0.2.1"}, fake.machine), kExitFailed);
  EXPECT_EQ(fake.err.str(), "brindlex-service: connection refused\n");
}

}  // namespace
}  // namespace brindlex::cmd
