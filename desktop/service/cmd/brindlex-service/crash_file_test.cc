#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "base/testing/results.h"
#include "desktop/service/cmd/brindlex-service/run.h"
#include "os/processes.h"
#include "os/testing/scratch.h"

namespace brindlex::cmd {
namespace {

TEST(CrashFileTest, AFaultThatEndsTheProcessIsReportedInTheFile) {
  // The dying process may be this program started again, so the file's name is one that it finds
  // too, and that no other build's test uses.
  const os::Scratch scratch;
  const std::string path = os::JoinPath(
      os::ParentPath(scratch.folder()),
      fmt::format("brindlex-crash-{:x}.log", std::hash<std::string>()(Must(os::ExecutablePath()))));
  os::Files::System().Remove(path).IgnoreError();
  EXPECT_DEATH(
      {
        const auto report = Must(CrashFile(os::Files::System(), path));
        std::abort();
      },
      "brindlex: fatal signal");
  EXPECT_TRUE(Must(os::Files::System().ReadFile(path)).find("brindlex: fatal signal") !=
              std::string::npos);
  os::Files::System().Remove(path).IgnoreError();
}

TEST(CrashFileTest, EmptiesOnlyAFilePastItsCap) {
  const os::Scratch scratch;
  const std::string path = scratch.Path("crash.log");
  for (const uint64_t size : {kCrashFileCap, kCrashFileCap + 1}) {
    {
      const auto old = Must(os::Files::System().Open(path + ".new", os::OpenMode::kCreateNew));
      Must(old->Write(AsBytes(std::string(size, 'x'))));
    }
    Must(os::Files::System().Rename(path + ".new", path));
    Must(CrashFile(os::Files::System(), path));
    EXPECT_EQ(Must(os::Files::System().ReadFile(path)).size(), size > kCrashFileCap ? 0 : size);
  }
}

}  // namespace
}  // namespace brindlex::cmd
