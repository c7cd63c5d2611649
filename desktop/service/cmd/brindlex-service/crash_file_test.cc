#include <gtest/gtest.h>

#include <cstdlib>

#include "base/testing/results.h"
#include "desktop/service/cmd/brindlex-service/run.h"
#include "os/testing/scratch.h"

namespace brindlex::cmd {
namespace {

TEST(CrashFileTest, AFaultThatEndsTheProcessIsReportedInTheFile) {
  const os::Scratch scratch;
  const std::string path = scratch.Path("crash.log");
  Must(os::Files::System().MakeFolders(scratch.folder()));
  EXPECT_DEATH(
      {
        const auto report = Must(CrashFile(os::Files::System(), path));
        std::abort();
      },
      "brindlex: fatal signal");
  EXPECT_TRUE(Must(os::Files::System().ReadFile(path)).find("brindlex: fatal signal") !=
              std::string::npos);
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
