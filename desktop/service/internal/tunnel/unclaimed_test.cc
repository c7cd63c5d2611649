#include "desktop/service/internal/tunnel/unclaimed.h"

#include <gtest/gtest.h>

#include <optional>

#include "base/context.h"
#include "base/thread.h"

namespace brindlex::tunnel {
namespace {

// A login at a node ends what it won unless a connection took it in: one that waited for the
// login and claimed its outcome, not one that gave up on it or closed before taking it.
TEST(NodeLoginTest, EndsWhatItWonUnlessItIsClaimed) {
  const struct {
    const char* name;
    bool gives_up;  // the waiter's context ends before the login does
    bool claims;    // else the connection closes without taking the outcome in
    bool ends_it;   // the login's task ends the session itself
  } cases[] = {
      {"claimed", false, true, false},
      {"given up on while it runs", true, false, true},
      {"ended, and its connection closed first", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NodeLogin login;
    std::optional<bool> claimed;
    if (c.gives_up) {
      const CancelContext gone;
      gone.Cancel();
      EXPECT_FALSE(login.Wait(gone));
      // The login ends later, alone, and nobody is left to claim what it won.
      Thread task([&] { claimed = login.Ended({}); });
      task.Join();
    } else {
      Thread task([&] { claimed = login.Ended({}); });
      EXPECT_TRUE(login.Wait({}));
      if (c.claims) {
        login.Claim();
        task.Join();
        EXPECT_FALSE(login.Abandon());
      } else {
        EXPECT_TRUE(login.Abandon());
        task.Join();
      }
    }
    EXPECT_EQ(claimed, !c.ends_it);
  }
}

}  // namespace
}  // namespace brindlex::tunnel
