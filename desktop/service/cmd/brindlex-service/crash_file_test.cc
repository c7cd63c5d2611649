#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/results.h"
#include "desktop/service/cmd/brindlex-service/run.h"
#include "os/processes.h"
#include "os/testing/code_offset.h"
#include "os/testing/scratch.h"

namespace brindlex::cmd {
namespace {

// Each way of dying is a function of its own, so that the report can be searched for a frame in
// it: the fault itself, or the call that did not return.
[[gnu::noinline]] void DieByAbort() { std::abort(); }

[[gnu::noinline]] void DieByFailedCheck() {
  const int answer = 42;
  CHECK(answer == 43);
}

[[gnu::noinline]] void Throw() { throw std::runtime_error("thrown away"); }

[[gnu::noinline]] void DieByUncaughtException() { std::thread(Throw).join(); }

[[gnu::noinline]] void DieByBadAccess() { *reinterpret_cast<volatile int*>(uintptr_t{16}) = 1; }

// How far past a function's start its frame may lie: these are short, some hundred bytes of code
// where the sanitizers add their checks, and none of them is on the stack of another's death.
constexpr uintptr_t kFunctionSpan = 512;

// Each way of dying, with what the report must say went wrong (any one of the texts, since a bad
// access is a signal on one system and an exception on the other) and the function in which it
// must place a frame.
struct Death {
  std::string name;
  void (*die)();
  std::vector<std::string> what;
  void (*where)();
};

const Death kDeaths[] = {
    {"Abort", DieByAbort, {"fatal signal"}, DieByAbort},
    {"FailedCheck", DieByFailedCheck, {"check failed: answer == 43"}, DieByFailedCheck},
    {"UncaughtException",
     DieByUncaughtException,
     {"uncaught exception std::runtime_error: thrown away"},
     Throw},
    {"BadAccess",
     DieByBadAccess,
     {"fatal signal 11 (SIGSEGV)", "fatal exception 0xc0000005"},
     DieByBadAccess},
};

// The offsets of the frames in `module` that `report` names, as "module+0x1f" on one system and
// "path/module(+0x1f)" on the other.
std::vector<uintptr_t> FrameOffsets(const std::string& report, const std::string& module) {
  std::vector<uintptr_t> offsets;
  const std::regex frame(R"([\\/\s]([^\\/\s()]+)\(?\+0x([0-9a-f]+))");
  for (auto it = std::sregex_iterator(report.begin(), report.end(), frame);
       it != std::sregex_iterator(); ++it) {
    if ((*it)[1] == module) offsets.push_back(std::stoull((*it)[2], nullptr, 16));
  }
  return offsets;
}

// A death test may run the test again in a child process up to the death, so each death has a
// test, and a file, of its own.
class CrashFileTest : public testing::TestWithParam<size_t> {};

TEST_P(CrashFileTest, AFaultThatEndsTheProcessIsReportedInTheFile) {
  // The child starts this program afresh rather than forking a process that other tests left
  // threads in: ThreadSanitizer ends a forked child that starts a thread, as one death here must.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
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
  // Where: a frame of this program lies in the function that died, not only in the handler's.
  const uintptr_t start = os::CodeOffset(reinterpret_cast<const void*>(death.where));
  EXPECT_TRUE(
      std::ranges::any_of(FrameOffsets(report, os::BaseName(program)),
                          [&](uintptr_t at) { return at >= start && at - start < kFunctionSpan; }))
      << "no frame in 0x" << std::hex << start << "..+" << kFunctionSpan << "\n"
      << report;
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
