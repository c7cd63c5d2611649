#include "os/processes.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/testing/results.h"
#include "os/files.h"

namespace brindlex::os {
namespace {

TEST(ProcessesTest, FindsThisProgramAmongTheRunningOnes) {
  const std::string image = BaseName(Must(ExecutablePath()));
  const std::vector<ProcessEntry> processes = Must(ListProcesses());
  const auto self = std::ranges::find_if(
      processes, [](const ProcessEntry& process) { return process.id == CurrentProcessId(); });
  ASSERT_NE(self, processes.end());
  EXPECT_TRUE(SameImage(self->image, image)) << self->image << " " << image;
  EXPECT_FALSE(SameImage(image, image + "x"));
}

TEST(ProcessesTest, HoldsAProcessOpenAndSeesItLive) {
  const auto self = Must(OpenProcess(CurrentProcessId()));
  EXPECT_FALSE(self->Gone(10ms));
  EXPECT_FALSE(OpenProcess(0xFFFFFFF0u));
}

}  // namespace
}  // namespace brindlex::os
