// Only on Linux, because Wine 8 lets a pipe be created anew under a name that is taken.

#include "desktop/service/internal/ipc/endpoint.h"

#include "base/testing/results.h"
#include "os/testing/scratch.h"

namespace brindlex::ipc {
namespace {

TEST(EndpointTest, ASecondServiceCannotTakeTheNameUntilTheFirstLetsGo) {
  const os::Scratch scratch;
  const std::string name = scratch.PipeName();
  const auto first = Must(Listen(name));

  const std::string text = ErrorText(Listen(name));
  EXPECT_TRUE(text.starts_with("ipc: " + name + " is taken by another process")) << text;
  EXPECT_OK(os::Dial({}, name));

  first->Close();
  EXPECT_OK(Listen(name));
}

}  // namespace
}  // namespace brindlex::ipc
