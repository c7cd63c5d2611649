/*
 * Checks that a secret decoded from JSON gives its value through Reveal, while formatting,
 * printing, encoding and logging show the mark.
 */
#include "desktop/service/internal/secret/string.h"

#include "base/testing/log_capture.h"
#include "base/testing/results.h"

namespace brindlex::secret {
namespace {

TEST(SecretTest, IsReadInClearButNoOutputShowsIt) {
  const String secret = Must(json::Unmarshal<String>(R"("hunter2")"));
  EXPECT_EQ(secret.Reveal(), "hunter2");

  // Width and precision are ignored; .3 applied to the mark would leave "[re".
  EXPECT_EQ(fmt::format("{0}|{0:>20}|{0:.3}", secret), "[redacted]|[redacted]|[redacted]");
  EXPECT_EQ(testing::PrintToString(secret), "[redacted]");
  // An empty secret shows as empty text, which tells it apart from one that is set.
  EXPECT_EQ(json::Marshal(std::vector{secret, String()}), R"(["[redacted]",""])");

  const LogCapture log;
  log.logger().Info("signed in", "token", secret);
  EXPECT_TRUE(log.Has("token=[redacted]")) << log.text();
  log.logger().Info("signed out", "token", String());
  EXPECT_TRUE(log.Has("msg=\"signed out\" token=\"\"\n")) << log.text();
}

}  // namespace
}  // namespace brindlex::secret
