/*
 * Runs the service against a fake account API and checks what each side then sees: the clients'
 * answers and events, the stored secrets and the commands that reach the controller. Where order
 * matters, a route is held on a channel and the request runs on a thread of its own, so the test
 * decides which answer comes first. Some effects of a request happen in the background after it is
 * answered, so the clock is settled before they are checked.
 */
#include <array>
#include <atomic>

#include "base/http/testing/fake_transport.h"
#include "desktop/service/internal/service/service.h"
#include "desktop/service/internal/service/testing/service_fixture.h"

namespace brindlex::service {
namespace {

constexpr std::string_view kLogin = R"({"email":"acc-1@example.com","password":"secret"})";

// Time moves only while every thread of the service waits, so a test can see what is waiting.
class AccountTest : public ServiceTest {
 protected:
  AccountTest() : ServiceTest(SimulatedClock::kLockstep) {}

  // Makes a route wait until the test lets it answer, and counts who is waiting there.
  FakeAccountApi::Route Held(Channel<http::Response>& answers) {
    // The route keeps a reference to the channel, so the channel has to outlive the requests that
    // wait on it. One message frees one request. If the request's context ends first, there is no
    // answer and the context's error is returned.
    return [&answers](const Context& ctx, const http::Request&) -> Result<http::Response> {
      std::optional<http::Response> answer = answers.Receive(ctx);
      if (!answer) return ctx.Err();
      return *answer;
    };
  }

  // Asks on a thread of its own, for a request that has to wait.
  Thread AskLater(App& app, std::string method, std::string params, std::string& answer) {
    // The thread writes to the caller's answer and uses the app by reference, so both must outlive
    // it, and the answer may be read only after Join.
    Thread asking([&app, &answer, method = std::move(method), params = std::move(params)] {
      answer = app.Ask(method, params);
    });
    // Once the clock has settled the request is waiting somewhere, so two calls in a row fix which
    // request came first.
    clock_.Settle();
    return asking;
  }

  // Asks the callback that the service handed to the controller, so the test sees premium as the
  // controller would.
  tunnel::PremiumStatus Premium() { return controller_->options().premium(); }
};

TEST_F(AccountTest, SignsInAndOutForEveryClient) {
  Start();
  App app = Connect();
  App other = Connect();
  // No session is stored, and being signed out is itself a known answer, so known is true before
  // any sign-in.
  EXPECT_EQ(Premium().known, true);

  api_.Set("POST /account/login", SignInJson("acc-1", "session-1"));
  EXPECT_EQ(app.Ask("account.login", kLogin),
            fmt::format(R"("result":{{"account":{},"deviceLinked":true}})", AccountJson("acc-1")));
  EXPECT_EQ(other.Event("account"), AccountJson("acc-1"));
  EXPECT_EQ(Premium().active, false);
  EXPECT_EQ(Premium().known, true);
  EXPECT_EQ(store_->Secrets().account_session.Reveal(), "session-1");
  EXPECT_EQ(store_->Secrets().account_id, "acc-1");

  std::string bearer;
  api_.Set("POST /account/logout", [&](const Context&, const http::Request& request) {
    bearer = http::HeaderOf(request, "Authorization").value_or("");
    return Result<http::Response>(FakeAccountApi::Ok());
  });
  EXPECT_EQ(app.Ask("account.logout"), R"("result":{})");
  EXPECT_EQ(other.Event("account"), "null");
  // The logout is answered before the account API has been told, so the notice has to finish
  // before bearer is read.
  clock_.Settle();
  EXPECT_EQ(bearer, "Bearer session-1");
  // The whole list is compared, so this also shows that signing in sent the controller nothing.
  EXPECT_EQ(controller_->commands(), std::vector<std::string>{"disconnect now"});
  EXPECT_TRUE(store_->Secrets().account_session.empty());

  // Signed out is known, so nothing needs asking.
  EXPECT_EQ(app.Ask("account.get"), R"("result":null)");
  EXPECT_EQ(api_.Count("GET /account"), 0);
}

TEST_F(AccountTest, ASignInLeavesOnlyAfterTheLogoutBeforeItIsTold) {
  SignedInBefore();
  api_.Set("GET /account", AccountJson("acc-1"));
  Channel<http::Response> told;
  api_.Set("POST /account/logout", Held(told));
  api_.Set("POST /account/login", SignInJson("acc-2", "session-2"));
  Start();
  App app = Connect();

  EXPECT_EQ(app.Ask("account.logout"), R"("result":{})");
  std::string answer;
  Thread login = AskLater(app, "account.login", std::string(kLogin), answer);
  EXPECT_EQ(api_.Count("POST /account/login"), 0);

  // Even a refused notice releases the login: what counts is that the attempt is over, not that it
  // succeeded.
  told.Send(FakeAccountApi::Refused(500, "1"));
  login.Join();
  EXPECT_TRUE(answer.starts_with(R"("result":{"account":{"id":"acc-2")")) << answer;
  EXPECT_TRUE(log_.Has("account: the backend was not told that a session ended"));
}

TEST_F(AccountTest, OneSignInAtATime) {
  Start();
  App first = Connect();
  App second = Connect();
  // The failing round comes first because it leaves the service signed out, which is where the
  // second round has to begin.
  for (const bool first_succeeds : {false, true}) {
    SCOPED_TRACE(first_succeeds);
    Channel<http::Response> answers;
    api_.Set("POST /account/login", Held(answers));
    const int before = api_.Count("POST /account/login");
    std::string first_answer;
    std::string second_answer;
    Thread one = AskLater(first, "account.login", std::string(kLogin), first_answer);
    Thread two = AskLater(second, "account.login", std::string(kLogin), second_answer);
    EXPECT_EQ(api_.Count("POST /account/login") - before, 1);

    answers.Send(first_succeeds ? FakeAccountApi::Ok(SignInJson("acc-1", "session-1"))
                                : FakeAccountApi::Refused(401, R"("INVALID_CREDENTIALS")"));
    one.Join();
    // After a success the waiting sign-in is given up without a request of its own. After a
    // failure it goes out as the second request, and needs a second answer before its thread can
    // be joined.
    if (first_succeeds) {
      two.Join();
      EXPECT_EQ(second_answer, R"("error":{"code":"not_signed_in","message":"signed out while )"
                               R"(the sign-in waited"})");
      EXPECT_EQ(api_.Count("POST /account/login") - before, 1);
    } else {
      EXPECT_TRUE(first_answer.starts_with(R"("error")")) << first_answer;
      clock_.Settle();
      EXPECT_EQ(api_.Count("POST /account/login") - before, 2);
      answers.Send(FakeAccountApi::Refused(401, R"("INVALID_CREDENTIALS")"));
      two.Join();
    }
  }
}

TEST_F(AccountTest, AnotherAccountDoesNotInheritTheConnection) {
  SignedInBefore("acc-1");
  api_.Set("GET /account", AccountJson("acc-1"));
  Start();
  App app = Connect();

  api_.Set("POST /account/login", SignInJson("acc-1", "session-1"));
  EXPECT_TRUE(app.Ask("account.login", kLogin).starts_with(R"("result")"));
  EXPECT_EQ(controller_->commands(), std::vector<std::string>{});

  api_.Set("POST /account/login", SignInJson("acc-2", "session-2"));
  EXPECT_TRUE(app.Ask("account.login", kLogin).starts_with(R"("result")"));
  // The extra parentheses keep the macro from splitting the braced list at its comma. The order
  // counts: the old connection is ended before the disconnect.
  EXPECT_EQ(controller_->commands(), (std::vector<std::string>{"end now", "disconnect now"}));
  EXPECT_EQ(store_->Secrets().account_id, "acc-2");
}

TEST_F(AccountTest, ASessionThatTheApiEndedSignsOutAndEndsTheConnection) {
  SignedInBefore();
  api_.Set("GET /account", [](const Context&, const http::Request&) -> Result<http::Response> {
    return FakeAccountApi::Refused(401, "1101");
  });
  Start();
  App app = Connect();
  clock_.Settle();

  EXPECT_EQ(app.Ask("account.get", R"({"refresh":true})"), R"("result":null)");
  // The connection ends once, with the reason attached, whether the read at startup or the one
  // asked for here met the refusal.
  EXPECT_EQ(controller_->commands(), std::vector<std::string>{"end now not_signed_in"});
  EXPECT_TRUE(Premium().known);
  EXPECT_TRUE(store_->Secrets().account_session.empty());
}

TEST_F(AccountTest, AnUnverifiedSignInShowsAnUnverifiedAccount) {
  Start();
  App app = Connect();
  api_.Set("POST /account/login", SignInJson("acc-1", "session-1", "email_unverified"));
  const std::string answer = app.Ask("account.login", kLogin);
  EXPECT_TRUE(Contains(answer, R"("emailVerified":false)")) << answer;
  // Signing in succeeds before the address is confirmed, but the device is not linked yet.
  EXPECT_TRUE(answer.ends_with(R"("deviceLinked":false})")) << answer;
  EXPECT_TRUE(Contains(app.Event("account"), R"("emailVerified":false)"));
}

TEST_F(AccountTest, RemovingThisComputerSignsOut) {
  SignedInBefore();
  api_.Set("GET /account", AccountJson("acc-1"));
  api_.Set("DELETE /account/devices/phone", "null");
  api_.Set("DELETE /account/devices/pc", "null");
  Start();
  App app = Connect();
  clock_.Settle();

  // Missing params decode to an empty record, so this refusal comes from the empty deviceId and
  // not from the decoding.
  EXPECT_EQ(app.Ask("account.removeDevice"),
            R"("error":{"code":"internal","message":"deviceId is missing"})");
  // Removing another device keeps the session and costs exactly one fresh read. The count is taken
  // after Settle, so that the read at startup is not mistaken for it.
  const int reads = api_.Count("GET /account");
  EXPECT_EQ(app.Ask("account.removeDevice", R"({"deviceId":"phone"})"),
            R"("result":)" + AccountJson("acc-1"));
  EXPECT_EQ(app.Event("account"), AccountJson("acc-1"));
  EXPECT_EQ(api_.Count("GET /account"), reads + 1);

  // Removing the device that the service runs on ends its own session, so the answer is
  // not_signed_in although the API accepted the request.
  EXPECT_EQ(app.Ask("account.removeDevice", R"({"deviceId":"pc"})"),
            R"("error":{"code":"not_signed_in","message":"signed out"})");
  EXPECT_EQ(app.Event("account"), "null");
  EXPECT_EQ(controller_->commands(), std::vector<std::string>{"disconnect now"});
  // The account API has forgotten this device's session already, so nobody tells it.
  clock_.Settle();
  EXPECT_EQ(api_.Count("POST /account/logout"), 0);
}

TEST_F(AccountTest, ConfirmingTheEmailLinksThisComputer) {
  SignedInBefore();
  api_.Set("GET /account", AccountJson("acc-1", false, /*listed=*/false, /*verified=*/false));
  api_.Set("POST /account/email/verify", "null");
  api_.Set("POST /account/devices",
           fmt::format(R"({{"account":{},"device":{{"linked":true}}}})", AccountJson("acc-1")));
  Start();
  App app = Connect();
  clock_.Settle();

  // Without a code the call links nothing; only the one that carries a code goes on to POST
  // /account/devices.
  EXPECT_EQ(app.Ask("account.verifyEmail"), R"("result":{})");
  EXPECT_EQ(api_.Count("POST /account/devices"), 0);
  EXPECT_EQ(app.Ask("account.verifyEmail", R"({"code":"123456","remember":true})"),
            R"("result":{})");
  EXPECT_EQ(app.Event("account"), AccountJson("acc-1"));
  EXPECT_EQ(api_.Count("POST /account/devices"), 1);
}

TEST_F(AccountTest, HandsOutOnlySecurePagesAndWatchesForThePurchase) {
  SignedInBefore();
  // The test sets this while reads on other threads may look at it, so it is atomic.
  std::atomic<bool> bought = false;
  api_.Set("GET /account", [&](const Context&, const http::Request&) -> Result<http::Response> {
    return FakeAccountApi::Ok(AccountJson("acc-1", bought));
  });
  std::string page = "http://pay.example/checkout";
  api_.Set("POST /billing/checkout", [&](const Context&, const http::Request&) {
    return Result<http::Response>(FakeAccountApi::Ok(fmt::format(R"({{"url":"{}"}})", page)));
  });
  api_.Set("GET /billing/plans", "[]");
  Start();
  App app = Connect();
  clock_.Settle();
  const int reads = api_.Count("GET /account");

  EXPECT_EQ(app.Ask("billing.plans"), R"("result":{"plans":[]})");
  // One address without TLS, one without a host and one of another scheme: each has to be refused.
  for (const char* bad :
       {"http://pay.example/checkout", "https:///checkout", "ftp://pay.example"}) {
    page = bad;
    EXPECT_EQ(
        app.Ask("billing.checkout", R"({"planId":"year"})"),
        R"("error":{"code":"billing_unavailable","message":"the backend sent no usable page"})")
        << bad;
  }
  // A refused checkout must not start the watch, so a whole minute passes without a read.
  clock_.Advance(1min);
  EXPECT_EQ(api_.Count("GET /account"), reads);

  page = "https://pay.example/checkout/1";
  EXPECT_EQ(app.Ask("billing.checkout", R"({"planId":"year"})"),
            R"("result":{"url":"https://pay.example/checkout/1"})");
  // Twenty seconds give four reads, one every 5 s. The fifth, at 25 s, finds the purchase, and the
  // minute after it adds none, so the watch has ended.
  clock_.Advance(20s);
  EXPECT_EQ(api_.Count("GET /account"), reads + 4);
  bought = true;
  clock_.Advance(5s);
  EXPECT_TRUE(Contains(app.Event("account"), R"("active":true)"));
  clock_.Advance(1min);
  EXPECT_EQ(api_.Count("GET /account"), reads + 5);
}

// Answers come back in any order; the cache keeps the one asked for last, and local changes.
TEST_F(AccountTest, ALateAnswerNeverOverwritesANewerOne) {
  SignedInBefore();
  Channel<http::Response> answers;
  api_.Set("GET /account", Held(answers));
  Start();
  EXPECT_FALSE(Premium().known);
  answers.Send(FakeAccountApi::Ok(AccountJson("acc-1")));
  clock_.Settle();
  EXPECT_TRUE(Premium().known);

  // Each read in flight waits for an answer of its own, given in the reverse order.
  std::array<Channel<http::Response>, 2> own;
  std::atomic<size_t> arrivals = 0;
  // The first read to arrive takes own[0] and the second own[1]. AskLater settles after each
  // request, so the older one is sure to hold own[0].
  api_.Set("GET /account", [&](const Context& ctx, const http::Request&) -> Result<http::Response> {
    std::optional<http::Response> answer = own[arrivals++ % 2].Receive(ctx);
    if (!answer) return ctx.Err();
    return *answer;
  });
  App app = Connect();
  std::string older;
  Thread asking = AskLater(app, "account.get", R"({"refresh":true})", older);
  App other = Connect();
  std::string newer;
  Thread newer_asking = AskLater(other, "account.get", R"({"refresh":true})", newer);
  own[1].Send(FakeAccountApi::Ok(AccountJson("acc-1", /*premium=*/true)));
  newer_asking.Join();
  own[0].Send(FakeAccountApi::Ok(AccountJson("acc-1")));
  asking.Join();
  EXPECT_EQ(newer, R"("result":)" + AccountJson("acc-1", true));
  // The newer read has stored premium by the time the older one is answered without it. The older
  // answer is not kept, and its caller gets the cached account instead, so both clients see the
  // same.
  EXPECT_EQ(older, newer);
  EXPECT_TRUE(Premium().active);
  api_.Set("GET /account", Held(answers));

  // A changed password signs out the other devices; a read begun before cannot bring them back.
  api_.Set("POST /account/password/change", "null");
  std::string stale;
  // This read is under way before the password changes and is answered after it, so its device
  // list is out of date by then.
  Thread reading = AskLater(app, "account.get", R"({"refresh":true})", stale);
  EXPECT_EQ(other.Ask("account.changePassword",
                      R"({"currentPassword":"secret","newPassword":"secret-2"})"),
            R"("result":{})");
  answers.Send(FakeAccountApi::Ok(AccountJson("acc-1")));
  reading.Join();
  EXPECT_FALSE(Contains(other.Ask("account.get"), R"("id":"phone")"));
}

// Sign-ins, sign-outs and lost sessions from many clients at once leave one consistent view.
TEST_F(AccountTest, RacesOfIdentityEndConsistently) {
  std::atomic<int> sessions = 0;
  api_.Set("POST /account/login", [&](const Context&, const http::Request&) {
    return Result<http::Response>(
        FakeAccountApi::Ok(SignInJson("acc-1", fmt::format("session-{}", ++sessions))));
  });
  std::atomic<bool> ended = false;
  api_.Set("GET /account", [&](const Context&, const http::Request&) -> Result<http::Response> {
    // The exchange takes the flag down as it reads it, so a raised flag refuses a single read,
    // whichever client's read comes first.
    if (ended.exchange(false)) return FakeAccountApi::Refused(401, "1101");
    return FakeAccountApi::Ok(AccountJson("acc-1"));
  });
  api_.Set("POST /account/logout", "null");
  Start();

  // The tasks keep references to the clients, and a list never moves its elements.
  std::list<App> apps;
  for (int i = 0; i < 4; ++i) apps.push_back(Connect());
  TaskGroup clients;
  int which = 0;
  for (App& app : apps) {
    clients.Go([&app, &ended, which] {
      for (int round = 0; round < 5; ++round) {
        // Each client starts one step further on. Client 0 goes login, logout, lost session,
        // cached read, login; client 3 goes cached read, login, logout, lost session, cached read.
        switch ((which + round) % 4) {
          case 0:
            app.Ask("account.login", kLogin);
            break;
          case 1:
            app.Ask("account.logout");
            break;
          case 2:
            ended = true;
            app.Ask("account.get", R"({"refresh":true})");
            break;
          default:
            app.Ask("account.get");
        }
      }
    });
    ++which;
  }
  clients.Wait();
  clock_.Settle();

  App last = Connect();
  const std::string cached = last.Ask("account.get");
  const bool signed_in = !store_->Secrets().account_session.empty();
  // Which identity wins depends on the race, so the test asks only that the two views agree: the
  // cached account is null exactly when no session is stored.
  EXPECT_EQ(cached != R"("result":null)", signed_in) << cached;
}

}  // namespace
}  // namespace brindlex::service
