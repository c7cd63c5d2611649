#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/results.h"
#include "desktop/service/cmd/brindlex-service/run.h"
#include "os/processes.h"
#include "os/testing/scratch.h"

namespace brindlex::cmd {
namespace {

// Each way of dying, with what the report must say went wrong: any one of the texts, since a bad
// access is a signal on one system and an exception on the other.
struct Death {
  std::string name;
  void (*die)();
  std::vector<std::string> what;
};

const Death kDeaths[] = {
    {"Abort", [] { std::abort(); }, {"fatal signal"}},
    {"FailedCheck",
     [] {
       const int answer = 42;
       CHECK(answer == 43);
     },
     {"check failed: answer == 43"}},
    {"UncaughtException",
     [] { std::thread([] { throw std::runtime_error("thrown away"); }).join(); },
     {"uncaught exception std::runtime_error: thrown away"}},
    {"BadAccess",
     [] { *reinterpret_cast<volatile int*>(uintptr_t{16}) = 1; },
     {"fatal signal 11 (SIGSEGV)", "fatal exception 0xc0000005"}},
};

// A death test may run the test again in a child process up to the death, so each death has a
// test, and a file, of its own.
class CrashFileTest : public testing::TestWithParam<size_t> {};

TEST_P(CrashFileTest, AFaultThatEndsTheProcessIsReportedInTheFile) {
  const Death& death = kDeaths[GetParam()];
  // The dying process may be this program started again, so the file's name is one that it finds
  // too, and that no other build's test uses.
  const os::Scratch scratch;
  const std::string program = Must(os::ExecutablePath());
  const std::string path = os::JoinPath(
      os::ParentPath(scratch.folder()),
      fmt::format("brindlex-crash-{:x}-{}.log", std::hash<std::string>()(program), GetParam()));
  os::Files::System().Remove(path).IgnoreError();
  EXPECT_DEATH(
      {
        const auto report = Must(CrashFile(os::Files::System(), path));
        death.die();
      },
      "brindlex: ");

  const std::string report = Must(os::Files::System().ReadFile(path));
  EXPECT_TRUE(std::ranges::any_of(death.what, [&](const std::string& what) {
    return report.find(what) != std::string::npos;
  })) << report;
  // Where: the frames name this program, the module that the fault came from.
  EXPECT_NE(report.find(os::BaseName(program)), std::string::npos) << report;
  os::Files::System().Remove(path).IgnoreError();
}

INSTANTIATE_TEST_SUITE_P(Deaths, CrashFileTest, testing::Range(size_t{0}, std::size(kDeaths)),
                         [](const testing::TestParamInfo<size_t>& info) {
                           return kDeaths[info.param].name;
                         });

TEST(CrashFileCapTest, EmptiesOnlyAFilePastItsCap) {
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
