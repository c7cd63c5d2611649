/*
 * Builds one nested error and checks that text, identity, code and detail can all still be found
 * from the top.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace brindlex {
namespace {

TEST(ErrorTest, StaysTestableThroughWrappingAndJoining) {
  const Error sentinel("closed");
  const Error error = Error::Join({sentinel.Because(Error::System("denied", 5)),
                                   Error::With("refused", 403).Wrap("login")})
                          .Wrap("stop");

  EXPECT_EQ(error.text(), "stop: closed: denied\nlogin: refused");
  EXPECT_TRUE(error.Is(sentinel));
  // An equal text is not enough: this new error has a node of its own.
  EXPECT_FALSE(error.Is(Error("closed")));
  EXPECT_EQ(error.code(), 5U);
  ASSERT_NE(error.As<int>(), nullptr);
  EXPECT_EQ(*error.As<int>(), 403);
  EXPECT_EQ(error.As<std::string>(), nullptr);
}

}  // namespace
}  // namespace brindlex
