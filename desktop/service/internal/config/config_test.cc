/*
 * Runs `Load` on a fake file system and a map of variables, as a release and as a development
 * build. The tests cover which sources count for which build, what becomes of a file that can't be
 * used, and which API addresses are accepted. `LoadAs` reads the fixture's current state, so a
 * test sets up files and variables before calling it.
 */
#include "desktop/service/internal/config/config.h"

#include <map>

#include "base/testing/results.h"
#include "build_settings.h"
#include "os/testing/fake_files.h"

namespace brindlex::config {
namespace {

class ConfigTest : public testing::Test {
 protected:
  Result<Config> LoadAs(Build build) {
    // A name that isn't in the map yields an empty string, which is how `Environment` reports an
    // unset variable.
    return Load(files_, "config.json", build,
                [this](const auto& name) { return variables_[name]; });
  }

  os::FakeFiles files_;
  std::map<std::string, std::string> variables_;
};

TEST_F(ConfigTest, AReleaseTakesOnlyTheLogLevelAndADevelopmentBuildEverything) {
  // "LogLevel" differs in case from the name in `Describe`, and "other" is unknown to it; the file
  // must load in spite of both.
  files_.PutFile("config.json", R"({"LogLevel":"debug","apiUrl":"https://stage.test","socket":"s",
                                    "environment":"file","dataDir":"d","bundleId":"b","other":1})");
  // Competes with "d" from the file: the development build must take the variable, the release
  // neither.
  variables_["BRINDLEX_DATA_DIR"] = "elsewhere";

  const Config release = Must(LoadAs(Build::kRelease));
  // Compared as JSON, which covers the fields that `Describe` names; `problem` is not among them.
  EXPECT_EQ(
      json::Marshal(release),
      json::Marshal(Config{std::string(build_settings::kApiUrl), "production",
                           std::string(build_settings::kBundleId), DefaultDataDir(), "", "debug"}));
  EXPECT_EQ(json::Marshal(Must(LoadAs(Build::kDevelopment))),
            json::Marshal(Config{"https://stage.test", "file", "b", "elsewhere", "s", "debug"}));
}

TEST_F(ConfigTest, NothingOfABadFileIsUsed) {
  // With no file at all, a release has nothing to report.
  EXPECT_FALSE(Must(LoadAs(Build::kRelease)).problem);

  // Valid on its own, so in the first two cases the log level would become "debug" if the file
  // were read despite failing the check.
  const std::string debug = R"({"logLevel":"debug"})";
  const std::pair<os::FakeFiles::Entry, std::string_view> cases[] = {
      {{.info = {.link = true}, .content = debug}, "config.json is not trusted: it is a link"},
      {{.owner = os::Owner::kOther, .content = debug},
       "config.json is not trusted: its owner is neither the system nor an administrator"},
      {{.content = R"({"logLevel":"debug","apiUrl":5})"}, "config.json: "},
  };
  for (const auto& [entry, problem] : cases) {
    files_.Put("config.json", entry);
    const Config release = Must(LoadAs(Build::kRelease));
    EXPECT_EQ(release.log_level, "");
    ASSERT_TRUE(release.problem);
    // Just the start is compared, since the last case ends in the JSON decoder's own words.
    EXPECT_TRUE(release.problem->text().starts_with(problem)) << *release.problem;
    // What a release merely records makes a development build fail, with the same text.
    EXPECT_EQ(ErrorText(LoadAs(Build::kDevelopment)), release.problem->text());
  }
}

TEST_F(ConfigTest, TheApiAddressMustBeHttpsUnlessItIsLocal) {
  // The outcome is either the address and the environment or the error. "HTTPS" passes because the
  // scheme is compared in lower case, though the address keeps its spelling. "localhost:1" before
  // the "@" is a user name and password, not the host.
  const std::pair<std::string, std::string> cases[] = {
      {"http://localhost:8080///", "http://localhost:8080 staging"},
      {"", fmt::format("{} staging", build_settings::kStagingApiUrl)},
      {"http://[::1]", "http://[::1] staging"},
      {"HTTPS://api.test/stage", "HTTPS://api.test/stage production"},
      {"https://stage.test", "https://stage.test staging"},
      {"http://api.test", R"(apiUrl "http://api.test" must be https)"},
      {"http://localhost:1@api.test", R"(apiUrl "http://localhost:1@api.test" must be https)"},
      {"https://api.test:x", R"(apiUrl "https://api.test:x" is not a URL)"},
      {"api.test", R"(apiUrl "api.test" is not a URL)"},
  };
  for (const auto& [url, outcome] : cases) {
    // The empty address of the second case acts as unset, so the staging default applies.
    variables_["BRINDLEX_API_URL"] = url;
    const Result<Config> config = LoadAs(Build::kDevelopment);
    EXPECT_EQ(config ? config->api_url + ' ' + config->environment : ErrorText(config), outcome);
  }
}

}  // namespace
}  // namespace brindlex::config
