/*
 * Tests the journal's stamps, filter, size limit and fallback, and then the table of interface
 * texts and its translation. The journal tests run on fake files, and where stamps are compared
 * the time is fixed, so whole lines can be checked exactly.
 */
#include "app/src/journal.h"

#include <gtest/gtest.h>

#include <regex>

#include "app/src/texts.h"
#include "base/json_value.h"
#include "base/testing/results.h"
#include "base/testing/simulated_clock.h"
#include "os/testing/fake_files.h"

namespace brindlex::app {
namespace {

WallTime At(std::string_view text) { return *ParseRfc3339(text); }

TEST(JournalTest, StampsLinesInUtcToTheMillisecond) {
  const struct {
    WallTime time;
    std::string_view stamp;
  } cases[] = {
      {At("2026-12-21T13:05:07Z"), "2026-12-21T13:05:07Z"},
      {At("2026-12-21T13:05:07Z") + 250ms, "2026-12-21T13:05:07.25Z"},
      {At("2026-12-21T13:05:07Z") + 7ms, "2026-12-21T13:05:07.007Z"},
      {At("2026-12-21T13:05:07Z") + 100ms + 999us, "2026-12-21T13:05:07.1Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatJournalTime(c.time), c.stamp);
}

TEST(JournalTest, KeepsOnlyTheProgramsOwnTargets) {
  const struct {
    std::string_view target;
    bool kept;
  } cases[] = {{"bridge", true},          {"bridgework", true}, {"bridge::client", true},
               {"Brindlex::shell", true}, {"Bridge", false},    {"brindlex::shell", false},
               {"http", false},           {"", false}};
  for (const auto& c : cases) EXPECT_EQ(LogTargetFilter(c.target), c.kept) << c.target;
}

TEST(JournalTest, EmptiesOnlyAFileLargerThanHalfAMebibyte) {
  SimulatedClock clock;
  clock.SetWall(At("2026-12-21T13:05:07Z"));
  const std::string folder = os::JoinPath("root", "logs");
  const std::string path = os::JoinPath(folder, "app.log");
  // The two sizes sit on either side of the limit: the first must survive in full, the second must
  // be gone before the new lines are written.
  for (const uint64_t size : {kJournalKeep, kJournalKeep + 1}) {
    os::FakeFiles files;
    files.PutFile(path, std::string(size, 'x'));
    std::shared_ptr<Journal> journal = Must(Journal::Open(files, folder, clock));
    journal->Write(Level::kInfo, "Brindlex::shell", "kept");
    // This record fails on its level and the next on its target, so two of the four lines remain.
    // The clock stands still, which gives both the same stamp.
    journal->Write(Level::kDebug, "Brindlex::shell", "too fine");
    journal->Write(Level::kWarn, "http", "not ours");
    journal->Write(Level::kError, "bridge::client", "also kept");
    const std::string lines = "2026-12-21T13:05:07Z kept\n2026-12-21T13:05:07Z also kept\n";
    const std::string content = files.Find(path)->content;
    const size_t kept = size == kJournalKeep ? size : 0;
    EXPECT_EQ(content.size(), kept + lines.size()) << size;
    EXPECT_EQ(content.substr(kept), lines) << size;
  }
}

TEST(JournalTest, RunsWithoutAJournalWhenItCannotOpenOne) {
  const std::string folder = os::JoinPath("root", "logs");
  const struct {
    Result<std::string> folder;
    std::string said;
  } cases[] = {
      {folder, "no log: mkdir " + folder + ": the disk is read-only\n"},
      // Not in the folder the program happened to start in.
      {Error("the user has no local folder"), "no log: the user has no local folder\n"},
  };
  for (const auto& c : cases) {
    os::FakeFiles files;
    // Only the making of folders fails, which is the first step of Journal::Open. The second case
    // carries its own error and does not get as far as the files.
    files.SetFault([](std::string_view operation, const std::string&) -> Result<> {
      if (operation == "mkdir") return Error("the disk is read-only");
      return {};
    });
    std::FILE* errors = std::tmpfile();
    const bridge::LogSink sink = StartJournal(files, c.folder, Clock::System(), errors);
    // The sink must still be callable without a journal; the record is simply dropped.
    sink(Level::kInfo, "Brindlex::shell", "lost");
    // The stream was just written to, and C requires a repositioning before the same stream is
    // read.
    std::rewind(errors);
    std::array<char, 200> said{};
    const size_t size = std::fread(said.data(), 1, said.size(), errors);
    std::fclose(errors);
    EXPECT_EQ(std::string_view(said.data(), size), c.said);
    EXPECT_FALSE(files.Find(os::JoinPath(folder, "app.log")));
    // A path without a folder would land in the working directory, so that place is checked as
    // well.
    EXPECT_FALSE(files.Find("app.log"));
  }
}

TEST(TextsTest, TheTableHoldsThreeHundredTextsWithKnownPlaceholders) {
  const json::Value table = *json::Parse(TextTable(), json::Mode::kStrict);
  ASSERT_TRUE(table.object());
  EXPECT_EQ(table.object()->size(), 300u);
  // Matches only lowercase letters between braces; the group holds the name without them, as the
  // set below lists it.
  const std::regex placeholder(R"(\{([a-z]+)\})");
  const std::set<std::string> known = {"name",   "email", "count", "seconds", "ip",      "title",
                                       "amount", "ms",    "query", "price",   "percent", "date",
                                       "limit",  "value", "app",   "service"};
  for (const json::Member& member : *table.object()) {
    // Stops the test here, since the next line dereferences the pointer.
    ASSERT_TRUE(member.value.string()) << member.name;
    const std::string& text = *member.value.string();
    for (auto it = std::sregex_iterator(text.begin(), text.end(), placeholder);
         it != std::sregex_iterator(); ++it) {
      EXPECT_TRUE(known.contains((*it)[1].str())) << member.name << ": " << text;
    }
  }
}

TEST(TextsTest, TranslatesWithTheNameFilledIn) {
  const struct {
    std::string_view key;
    std::string_view name;
    std::string_view text;
  } cases[] = {
      {"tray.connectedTo", "Lisbon", "Connected to Lisbon"},
      {"tray.open", "", "Open Brindlex"},
      {"tray.connecting", "", "Connecting\u2026"},
      {"tray.connectedTo", "", "Connected to "},
      {"no.such.key", "x", "no.such.key"},
      {"account.device.removeLabel", "{name}", "Sign out {name}"},
  };
  for (const auto& c : cases) EXPECT_EQ(Translate(c.key, c.name), c.text) << c.key;
}

}  // namespace
}  // namespace brindlex::app
