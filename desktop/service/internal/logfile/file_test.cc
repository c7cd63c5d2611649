/*
 * Checks when the log file rotates, on real files, and that no text is lost while renaming fails,
 * on fake ones.
 */
#include "desktop/service/internal/logfile/file.h"

#include "base/testing/results.h"
#include "os/testing/fake_files.h"
#include "os/testing/scratch.h"

namespace brindlex::logfile {
namespace {

TEST(LogFileTest, RotatesBeforeAWriteThatWouldPassTheCap) {
  const os::Scratch scratch;
  os::Files& files = os::Files::System();
  File log(files, os::JoinPath(scratch.Path("logs"), "service.log"), 100);

  // With a cap of 100, 200 goes whole into the empty file, 60 rotates it out, 40 fills the new one
  // to exactly 100 and stays, and 1 rotates again, replacing the older 200. Each step reopens the
  // log, so the size must come from the file.
  const struct {
    size_t write, older, current;
  } steps[] = {{200, 0, 200}, {60, 200, 60}, {40, 200, 100}, {1, 100, 1}};
  for (const auto& step : steps) {
    ASSERT_OK(log.Open());
    ASSERT_OK(log.Write(std::string(step.write, 'x')));
    ASSERT_OK(log.Close());
    EXPECT_EQ(files.ReadFile(log.Paths()[0]).value_or("").size(), step.older);
    EXPECT_EQ(Must(files.ReadFile(log.Paths()[1])).size(), step.current);
  }
  EXPECT_TRUE(log.Write("late").Is(os::kErrClosed));
}

TEST(LogFileTest, LosesNothingWhileRotationFails) {
  os::FakeFiles files;
  File log(files, os::JoinPath("root", "log"), 4);
  ASSERT_OK(log.Open());
  files.SetFault([](std::string_view operation, const auto&) {
    return operation == "rename" ? Result<>(os::kErrPermission) : Result<>();
  });
  ASSERT_OK(log.Write("one"));
  // 3 + 3 passes the cap of 4, but the rename fails and the same file is opened again for
  // appending.
  ASSERT_OK(log.Write("two"));

  files.SetFault(nullptr);
  ASSERT_OK(log.Write("three"));
  EXPECT_EQ(Must(files.ReadFile(log.Paths()[0])), "onetwo");
  EXPECT_EQ(Must(files.ReadFile(log.Paths()[1])), "three");
}

}  // namespace
}  // namespace brindlex::logfile
