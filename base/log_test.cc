#include "base/log.h"

#include <gtest/gtest.h>

#include "base/ip.h"
#include "base/testing/log_capture.h"

namespace brindlex {
namespace {

TEST(LogTest, OutsideTextCannotForgeALineOrAnAttribute) {
  const LogCapture log;
  log.logger()
      .With("node", "a\nlevel=ERROR")
      .Warn("went wrong", "err", Result<>(Error("x=1")), "after", 90s, "path", R"(C:\a)", "to",
            std::vector{IpAddr::V4(10, 0, 0, 1), IpAddr()}, "n", 3);

  EXPECT_EQ(Cut(log.text(), " ").value().second,
            R"(level=WARN msg="went wrong" node="a\nlevel=ERROR" err="x=1" after=1m30s path=C:\a )"
            R"(to="[10.0.0.1 invalid IP]" n=3)"
            "\n");
}

}  // namespace
}  // namespace brindlex
