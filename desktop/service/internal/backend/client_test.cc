#include "desktop/service/internal/backend/client.h"

#include <gtest/gtest.h>

#include "base/http/testing/fake_transport.h"
#include "base/testing/results.h"
#include "base/testing/simulated_clock.h"
#include "desktop/service/internal/backend/testing/memory_token_store.h"

namespace brindlex::backend {
namespace {

class BackendTest : public ::testing::Test {
 protected:
  BackendTest() {
    Must(store_.SaveTokens({.user_id = "device",
                            .access_token = secret::String("expired"),
                            .refresh_token = secret::String("refresh"),
                            .account_session = secret::String("session"),
                            .account_id = "account"}));
  }

  SimulatedClock clock_{SimulatedClock::kLockstep};
  MemoryTokenStore store_;
  std::shared_ptr<http::FakeTransport> http_ = std::make_shared<http::FakeTransport>();
  Client client_{{.http = http_, .store = &store_, .log = Logger::Discard(), .clock = &clock_}};
};

TEST_F(BackendTest, ConcurrentRequestsShareOneRenewalThatOutlivesItsFirstCaller) {
  http_->SetHandler(
      [&](const Context& ctx, const http::Request& request) -> Result<http::Response> {
        if (request.method == "GET") return http::Response{200, R"({"success":true,"data":[]})"};
        RETURN_IF_ERROR(clock_.Sleep(ctx, 5s));
        return http::Response{200, R"({"success":true,"data":{"accessToken":
        {"userId":"device","accessToken":"new","refreshToken":"next"}}})"};
      });

  TaskGroup callers;
  callers.Go(
      [&] { EXPECT_TRUE(client_.Servers(WithTimeout({}, clock_, 1s)).Is(kErrDeadlineExceeded)); });
  clock_.Advance(2s);
  for (int i = 0; i < 10; ++i) callers.Go([&] { EXPECT_OK(client_.Servers({})); });
  clock_.Advance(3s);
  callers.Wait();

  const std::vector<http::Request> sent = http_->requests();
  ASSERT_EQ(sent.size(), 11u);
  EXPECT_EQ(http::HeaderOf(sent.back(), "Authorization"), "Bearer new");
  EXPECT_EQ(store_.Tokens().expires_at, clock_.WallNow() + 15min);
}

TEST_F(BackendTest, SignOutThatCannotBeSavedHoldsUntilItIsFlushed) {
  const AccountSession session = client_.Session();
  store_.SetFull(true);
  EXPECT_TRUE(client_.DropSession().saved.Is(kErrDiskFull));
  EXPECT_FALSE(client_.SignedIn());
  EXPECT_EQ(ErrorText(session.LinkDevice({}, "PC")), "not_signed_in: no account session to link");
  EXPECT_EQ(store_.Tokens().account_id, "account");

  store_.SetFull(false);
  EXPECT_OK(client_.Flush());
  EXPECT_TRUE(store_.Tokens().account_session.empty());
  EXPECT_EQ(store_.Tokens().account_id, "");
}

TEST_F(BackendTest, AnswersBecomeThePipesCodes) {
  const struct {
    int status;
    const char* body;
    const char* code;
    bool signed_in = true;
  } cases[] = {
      {409, R"({"code":1500})", "account_exists"},
      {400, R"({"code":1500})", "internal"},
      {429, "", "too_many_attempts"},
      {502, "<html>", "backend_unreachable"},
      {200, R"({"success":true})", "backend_unreachable"},
      {200, R"({"success":false,"data":null})", "backend_unreachable"},
      {404, R"({"code":1000})", "permission_denied"},
      {403, R"({"code":1101})", "backend_unreachable"},
      {401, R"({"code":1101})", "not_signed_in", false},
  };
  for (const auto& c : cases) {
    http_->Answer(c.status, c.body);
    const Result<> result = client_.DeleteAccount({}, "password");
    ASSERT_FALSE(result) << c.body;
    EXPECT_EQ(ProtoError(result.error()).code, c.code) << c.body;
    EXPECT_EQ(client_.SignedIn(), c.signed_in) << c.body;
  }
}

}  // namespace
}  // namespace brindlex::backend
