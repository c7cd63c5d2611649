#include "app/src/commands.h"

#include <gtest/gtest.h>

#include "os/testing/fake_files.h"

namespace brindlex::app {
namespace {

TEST(CommandsTest, OpensTheWindowAtStartUnlessStartedAtLogin) {
  const struct {
    std::vector<std::string> arguments;
    bool shown;
  } cases[] = {
      {{}, true},
      {{"--hidden"}, false},
      {{"--hidden", "--updated"}, true},
      {{"--updated", "--hidden"}, true},
      {{"--Hidden"}, true},
      {{"--hidden=1"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(ShowWindowAtStart(c.arguments), c.shown);
}

TEST(CommandsTest, OpensOnlyThePrivacyAndTermsPages) {
  EXPECT_EQ(PageAddress("privacy", "https://w.example"), "https://w.example/en/privacy/");
  EXPECT_EQ(PageAddress("terms", "https://w.example"), "https://w.example/en/terms-of-use/");
  EXPECT_FALSE(PageAddress("Privacy", "https://w.example"));
  EXPECT_FALSE(PageAddress("faq", "https://w.example"));
}

TEST(CommandsTest, RevealsOnlyABundleInTheServicesDiagnosticsFolder) {
  const bool windows = os::PathSeparators().front() == '\\';
  const std::string data = windows ? R"(C:\ProgramData)" : "/var/lib";
  const std::string service = os::JoinPath(data, "Brindlex");
  const std::string folder = os::JoinPath(service, "diagnostics");
  const auto in = [&](std::string_view name) { return os::JoinPath(folder, name); };

  os::FakeFiles files;
  for (const std::string& made : {data, service, folder, in("brindlex-ok.zip")}) {
    files.Put(made, {.info = {.folder = made != in("brindlex-ok.zip")}});
  }
  files.Put(in("brindlex-dir.zip"), {.info = {.folder = true}});
  files.Put(in("brindlex-link.zip"), {.info = {.link = true}});
  files.Put(in("brindlex-a b.zip"), {});
  files.Put(in("brindlex-\xc3\xa9.zip"), {});
  files.Put(in("report.zip"), {});
  files.Put(os::JoinPath(data, "brindlex-ok.zip"), {});

  const struct {
    std::optional<std::string> path;
    bool revealed;
  } cases[] = {
      {in("brindlex-ok.zip"), true},
      {std::nullopt, false},
      {os::JoinPath(data, "brindlex-ok.zip"), false},
      {in("brindlex-dir.zip"), false},
      {in("brindlex-link.zip"), false},
      {in("brindlex-a b.zip"), false},
      {in("brindlex-\xc3\xa9.zip"), false},
      {in("report.zip"), false},
      {in("brindlex-missing.zip"), false},
      {windows ? R"(\\?\C:\ProgramData\Brindlex\diagnostics\brindlex-ok.zip)"
               : "//var/lib/Brindlex/diagnostics/brindlex-ok.zip",
       false},
  };
  for (const auto& c : cases) {
    const auto found = DiagnosticsBundle(files, c.path, data);
    EXPECT_EQ(found.has_value(), c.revealed) << c.path.value_or("none");
    if (!found) {
      EXPECT_EQ(found.error(), bridge::NewWireError("internal", "no report"));
    }
  }

  // A diagnostics folder that is a link makes every bundle in it suspect.
  files.Put(folder, {.info = {.folder = true, .link = true}});
  EXPECT_FALSE(DiagnosticsBundle(files, in("brindlex-ok.zip"), data));
}

}  // namespace
}  // namespace brindlex::app
