/*
 * Runs the backend client against a fake transport, an in-memory token store and a simulated
 * clock, then tests the parsing helpers beside it on their own. Most client tests put tokens into
 * the store, set the transport's answer, make a call, and look at the requests sent, the stored
 * tokens and the error text. The client shares the store with the test, so whatever a test saves
 * there has to be in place before the call that should see it. Many tests are tables whose rows
 * run against one client, so a row can depend on the state that the row before it left.
 */
#include "desktop/service/internal/backend/client.h"

#include <gtest/gtest.h>

#include "base/codec.h"
#include "base/http/testing/fake_transport.h"
#include "base/testing/results.h"
#include "base/testing/simulated_clock.h"
#include "build_settings.h"
#include "desktop/service/internal/backend/path.h"
#include "desktop/service/internal/backend/testing/memory_token_store.h"
#include "desktop/service/internal/backend/verification.h"

namespace brindlex::backend {
namespace {

class BackendTest : public ::testing::Test {
 protected:
  // client_ already exists when this body runs, so the tests rely on it reading the store when a
  // request needs a token. No expires_at is given, which makes the device token count as stale:
  // the first call that needs it renews it.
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
  // Declared last because its options point at the members above, which must be built before it
  // and destroyed after it. Without a base_url, the recorded URLs start at "/api/v2".
  Client client_{{.http = http_, .store = &store_, .log = Logger::Discard(), .clock = &clock_}};
};

// The renewal starts at 0 s and takes 5 s. Its first caller gives up at 1 s, ten more join at 2 s,
// and all ten are served when it ends at 5 s.
TEST_F(BackendTest, ConcurrentRequestsShareOneRenewalThatOutlivesItsFirstCaller) {
  http_->SetHandler(
      [&](const Context& ctx, const http::Request& request) -> Result<http::Response> {
        if (request.method == "GET") return http::Response{200, R"({"success":true,"data":[]})"};
        // Anything but a GET is the renewal here. It sleeps under the context it is handed, so it
        // would be cut short at 1 s if that were the first caller's.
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
  // One renewal and ten server lists. The caller that timed out falls back to the old token, but
  // its deadline has passed and its own GET never goes out.
  ASSERT_EQ(sent.size(), 11u);
  EXPECT_EQ(http::HeaderOf(sent.back(), "Authorization"), "Bearer new");
  // The answer names no expiry and "new" is no token to read one from, so the default of 15
  // minutes applies.
  EXPECT_EQ(store_.Tokens().expires_at, clock_.WallNow() + 15min);
}

TEST_F(BackendTest, SignOutThatCannotBeSavedHoldsUntilItIsFlushed) {
  // Taken while signed in, so that it still holds the old token after the sign-out below.
  const AccountSession session = client_.Session();
  store_.SetFull(true);
  EXPECT_TRUE(client_.DropSession().saved.Is(kErrDiskFull));
  EXPECT_FALSE(client_.SignedIn());
  EXPECT_EQ(ErrorText(session.LinkDevice({}, "PC")), "not_signed_in: no account session to link");
  // The store still has the old state, so the sign-out seen above exists in the client's memory
  // alone.
  EXPECT_EQ(store_.Tokens().account_id, "account");

  store_.SetFull(false);
  EXPECT_OK(client_.Flush());
  EXPECT_TRUE(store_.Tokens().account_session.empty());
  // DropSession clears only the session token itself, yet the account id is gone as well once the
  // sign-out is saved.
  EXPECT_EQ(store_.Tokens().account_id, "");
}

// The same number can mean different things: 1500 is account_exists under 409 but internal under
// 400, and 1101 ends the session under 401 but not under 403. A 200 counts as success only with
// the envelope intact.
TEST_F(BackendTest, AnswersBecomeThePipesCodes) {
  const struct {
    int status;
    const char* body;
    const char* code;
    // Whether the session outlives the answer. The one row that ends it comes last, as rows after
    // it would find no session to send.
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

// An expiry in the answer goes before the one in the token, and 15 minutes stand in when neither
// can be read. The result is kept between now and 24 hours from now: an expiry an hour ago becomes
// now, and one 72 hours ahead becomes 24.
TEST_F(BackendTest, TokenExpiryComesFromTheAnswerOrTheTokenAndStaysWithinADay) {
  const WallTime now = clock_.WallNow();
  // Builds the three dotted parts of a JWT. Only the middle one varies; it holds the claims in
  // unpadded base64url, with `exp` in seconds.
  const auto jwt = [](WallTime exp) {
    const std::string claims = fmt::format(R"({{"exp":{}}})", UnixSeconds(exp));
    return "eyJhbGciOiJub25lIn0." + Base64Encode(AsBytes(claims), Base64::kRawUrl) + ".sig";
  };
  const struct {
    // Spliced into the answer as it stands, so that a row can give a string, null or a number.
    std::string expires_at;  // JSON
    std::string token;
    WallTime expected;
  } cases[] = {
      {'"' + FormatRfc3339(now - 1h) + '"', "opaque", now},
      {'"' + FormatRfc3339(now + 2h) + '"', jwt(now + 6h), now + 2h},
      {"null", jwt(now + 6h), now + 6h},
      {R"("next tuesday")", jwt(now + 72h), now + 24h},
      {"12", "a.b", now + 15min},
  };
  for (const auto& c : cases) {
    http_->SetHandler([&](const Context&, const http::Request& request) -> Result<http::Response> {
      if (request.method == "GET") return http::Response{200, R"({"success":true,"data":[]})"};
      return http::Response{200, fmt::format(R"({{"success":true,"data":{{"accessToken":
          {{"userId":"device","accessToken":"{}","refreshToken":"next","expiresAt":{}}}}}}})",
                                             c.token, c.expires_at)};
    });
    Tokens tokens = store_.Tokens();
    // Makes the token stale again. Otherwise the two hours granted in the second row would keep
    // the third from renewing at all.
    tokens.expires_at = {};
    Must(store_.SaveTokens(tokens));

    EXPECT_OK(client_.Servers({}));
    EXPECT_EQ(store_.Tokens().expires_at, c.expected) << c.expires_at;
  }
}

TEST_F(BackendTest, RequestsCarryTheHeadersAndQueryTheApiExpects) {
  // The two slashes at the end must not show up in the URL checked below.
  Client client({.base_url = "https://api.example/prefix//",
                 .platform = "windows",
                 .version = "1.2.3",
                 .environment = "production",
                 .bundle_id = "example.bundle",
                 .http = http_,
                 .store = &store_,
                 .log = Logger::Discard(),
                 .vpn_connected = [] { return true; },
                 .clock = &clock_});
  Tokens tokens = store_.Tokens();
  tokens.access_token = secret::String("device token");
  // Still good for an hour, so that no renewal goes out and the request under test is the only
  // one.
  tokens.expires_at = clock_.WallNow() + 1h;
  Must(store_.SaveTokens(tokens));
  http_->Answer(200, R"({"success":true,"data":{"nasIdentifier":"de 1"}})");

  // The space and the ampersand show the escaping: "de 1&2" has to arrive as "de+1%262", or the
  // "&" would begin another parameter.
  EXPECT_OK(client.RequestServer({}, "de 1&2", "vless"));
  ASSERT_EQ(http_->requests().size(), 1u);
  const http::Request sent = http_->requests()[0];
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.url,
            "https://api.example/prefix/api/v2/clusters/request"
            "?nasIdentifier=de+1%262&vpnPortProtocol=tcp&vpnProtocol=vless");
  // No body at all, which is not the same as an empty one. The header list below accordingly has
  // no Content-Type.
  EXPECT_EQ(sent.body, std::nullopt);

  std::vector<std::string> names;
  for (const http::Header& header : sent.headers) names.push_back(header.name);
  // Compares the order as well as the names, and fails on any extra header.
  EXPECT_EQ(names, (std::vector<std::string>{"Accept", "Accept-Language", "app-platform",
                                             "app-version", "app-env", "app-bundle-identifier",
                                             "app-vpn-connected", "dorq-57", "Authorization"}));
  // dorq-57 is checked by name only, since its value differs each time it is made.
  const std::pair<const char*, const char*> values[] = {
      {"Accept", "application/json"}, {"Accept-Language", "en"},
      {"app-platform", "windows"},    {"app-version", "1.2.3"},
      {"app-env", "production"},      {"app-bundle-identifier", "example.bundle"},
      {"app-vpn-connected", "true"},  {"Authorization", "Bearer device token"},
  };
  for (const auto& [name, value] : values) EXPECT_EQ(http::HeaderOf(sent, name), value) << name;

  http_->Answer(200, R"({"success":true,"data":null})");
  EXPECT_OK(client.ForgotPassword({}, "a@example.com"));
  const http::Request forgot = http_->requests().back();
  EXPECT_EQ(forgot.body, R"({"email":"a@example.com"})");
  EXPECT_EQ(http::HeaderOf(forgot, "Content-Type"), "application/json");
  // A forgotten password is reported without a token, although the store holds both a device token
  // and a session.
  EXPECT_EQ(http::HeaderOf(forgot, "Authorization"), std::nullopt);
}

// Each body is tried on an operation that expects a record and on one that expects none. A null
// `data` is right for the second and wrong for the first, while a missing `data` is wrong for
// both.
TEST_F(BackendTest, AnswersMustBeTheBackendsAndHaveTheirShape) {
  const std::string foreign = "the answer is not the backend's";
  const std::string shape = "answer has an unexpected shape: " + foreign;
  // The text around the list takes 23 bytes before it and 1 after, and its brackets take 2. Those
  // 26 bytes and the spaces make a body of exactly 8 MiB, or 8388608 bytes; the last row adds one
  // space and is over the limit.
  const std::string big_list = "[" + std::string((8 << 20) - 26, ' ') + "]";
  const struct {
    std::string body;
    std::string with_result;     // what is wrong for an operation that decodes a record
    std::string without_result;  // for one whose answer has no data
  } cases[] = {
      {R"({"success":true,"data":[]})", "", shape},
      {R"({"success":true,"data":null})", shape, ""},
      {R"({"success":true,"data": null })", shape, ""},
      {R"({"success":true})", shape, shape},
      {R"({"success":false,"data":null})", foreign, foreign},
      {R"({"success":"yes","data":[]})", foreign, foreign},
      {"<html>portal</html>", foreign, foreign},
      {R"({"success":true,"data":)" + big_list + "}", "", shape},
      {R"({"success":true,"data":)" + big_list + " }", "answer over 8388608 bytes",
       "answer over 8388608 bytes"},
  };
  // Guards the sum above: if the envelope's text changes, the row no longer sits on the limit. The
  // index has to follow when rows are added before it.
  ASSERT_EQ(cases[7].body.size(), size_t{8} << 20);
  // An empty fault stands for success, whose error text is empty too.
  const auto failure = [](std::string_view request, const std::string& fault) {
    return fault.empty() ? "" : fmt::format("backend: {}: {}", request, fault);
  };
  for (const auto& c : cases) {
    http_->Answer(200, c.body);
    EXPECT_EQ(ErrorText(client_.Plans({})), failure("GET /billing/plans", c.with_result));
    EXPECT_EQ(ErrorText(client_.ForgotPassword({}, "a@example.com")),
              failure("POST /account/password/forgot", c.without_result));
  }
  // The transport still gives the answer of the last row here.
  EXPECT_FALSE(client_.Plans({}).Is(kErrNotTheBackend));  // an over-size answer is internal
  http_->Answer(200, R"({"success":true})");
  EXPECT_TRUE(client_.Plans({}).Is(kErrNotTheBackend));
}

TEST_F(BackendTest, AConfirmedAddressTrustsTheDeviceOnlyIfTheApiSaysSo) {
  // The device token is good for an hour, so no renewal takes the answers meant for the
  // verification.
  Must(store_.SaveTokens({.user_id = "device",
                          .access_token = secret::String("device token"),
                          .expires_at = clock_.WallNow() + 1h,
                          .account_session = secret::String("session"),
                          .trusted_device = secret::String("earlier"),
                          .account_id = "account"}));
  // With `remember`, a returned value replaces the stored one and null clears it. An object
  // without the value is an error and leaves the stored one alone. Without `remember`, the stored
  // value is cleared.
  const struct {
    bool remember;
    const char* data;
    const char* error;
    const char* trusted;
  } cases[] = {
      {true, R"({"trustedDevice":"new"})", "", "new"},
      {true, "null", "", ""},
      {true, "{}", "backend: POST /account/email/verify: answer lacks what it is for: ", "earlier"},
      {false, "null", "", ""},
  };
  for (const auto& c : cases) {
    Tokens tokens = store_.Tokens();
    // Put back for each row, so that a value left alone can be told from one that was cleared or
    // replaced.
    tokens.trusted_device = secret::String("earlier");
    Must(store_.SaveTokens(tokens));
    http_->Answer(200, fmt::format(R"({{"success":true,"data":{}}})", c.data));
    const Result<> verified = client_.Session().VerifyEmail({}, "123456", c.remember);
    EXPECT_TRUE(ErrorText(verified).starts_with(c.error)) << ErrorText(verified);
    EXPECT_EQ(store_.Tokens().trusted_device.Reveal(), c.trusted) << c.data;
  }
  EXPECT_EQ(http_->requests().back().body, R"({"code":"123456","remember":false})");
}

TEST_F(BackendTest, ARefreshAnsweredForAnotherDeviceChangesNothing) {
  Tokens before = store_.Tokens();
  before.access_token = {};  // so that the renewal's failure is the request's
  Must(store_.SaveTokens(before));
  // A complete and well-formed answer whose only fault is the user id: "stranger" instead of
  // "device".
  http_->Answer(200, R"({"success":true,"data":{"accessToken":
      {"userId":"stranger","accessToken":"a","refreshToken":"r"}}})");
  const Result<> ensured = client_.EnsureDevice({});
  EXPECT_EQ(ErrorText(ensured),
            "backend: the refresh answered for another device: the answer is not the backend's");
  EXPECT_TRUE(ensured.Is(kErrNotTheBackend));
  // Not even part of the foreign answer may be kept, so the whole record is compared.
  EXPECT_EQ(store_.Tokens(), before);
  // The path carries the id that the store held before the call.
  EXPECT_EQ(http_->requests().at(0).url, "/api/v2/users/device/refresh-access-token");
}

// The refresh is refused, so the client registers anew, and the new credentials then meet a full
// store.
TEST_F(BackendTest, ARegistrationThatCannotBeSavedStillEndsTheSession) {
  int lost = 0;
  Client client({.http = http_,
                 .store = &store_,
                 .log = Logger::Discard(),
                 .session_lost = [&] { ++lost; },
                 .clock = &clock_});
  http_->SetHandler([&](const Context&, const http::Request& request) -> Result<http::Response> {
    if (request.url.ends_with("/refresh-access-token")) {
      return http::Response{401, R"({"code":1101,"message":"no longer valid"})"};
    }
    return http::Response{200, R"({"success":true,"data":{"accessToken":
        {"userId":"new","accessToken":"a","refreshToken":"r"}}})"};
  });
  // Set before the call, so that the registration succeeds at the API and only the save fails.
  store_.SetFull(true);

  // The API has a new device without a session, so the old session is over whatever this side
  // could save. The old device token is still there for the API to judge.
  EXPECT_OK(client.EnsureDevice({}));
  EXPECT_EQ(lost, 1);
  EXPECT_FALSE(client.SignedIn());
  // The registration is the last request, made after the refused refresh.
  EXPECT_EQ(http_->requests().back().url, "/api/v2/users");

  store_.SetFull(false);
  EXPECT_OK(client.Flush());
  EXPECT_TRUE(store_.Tokens().account_session.empty());
  // Saving later what had already ended must not report the loss a second time.
  EXPECT_EQ(lost, 1);
}

TEST_F(BackendTest, RequestsGoOutWithoutAVerificationValueThatCannotBeMade) {
  // Its modulus is too short for any OAEP padding.
  const crypto::RsaPublicKey tiny =
      Must(ParseVerificationKey("-----BEGIN RSA PUBLIC KEY-----\n"
                                "MCgCIQCAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAALxhTQIDAQAB\n"
                                "-----END RSA PUBLIC KEY-----\n"));
  std::vector<std::string> lines;
  Client client({.http = http_,
                 .store = &store_,
                 .log = Logger([&](std::string_view line) { lines.emplace_back(line); }),
                 .verification_key = tiny,
                 .clock = &clock_});
  http_->Answer(200, R"({"success":true,"data":[]})");
  EXPECT_OK(client.Plans({}));
  // Fetching the plans starts no renewal, although the stored device token is stale.
  ASSERT_EQ(http_->requests().size(), 1u);
  // The header is left out altogether rather than sent empty.
  EXPECT_EQ(http::HeaderOf(http_->requests()[0], "dorq-57"), std::nullopt);
  // Without a vpn_connected callback the client reports "false".
  EXPECT_EQ(http::HeaderOf(http_->requests()[0], "app-vpn-connected"), "false");
  // One line for the one request; the failure is logged and not returned.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(Contains(lines[0], R"(msg="backend: no client verification")")) << lines[0];
}

TEST_F(BackendTest, ADeviceIdThatCannotBeOnePathSegmentIsRegisteredAnew) {
  // In a URL these two are dot segments, which address the same or the parent level, so neither
  // can stand for a device in the refresh path.
  for (const char* id : {".", ".."}) {
    Tokens tokens = store_.Tokens();
    tokens.user_id = id;
    // Makes a renewal due, which is when the id would go into a path.
    tokens.expires_at = {};
    Must(store_.SaveTokens(tokens));
    http_->Answer(200, R"({"success":true,"data":{"accessToken":
        {"userId":"new","accessToken":"a","refreshToken":"r"}}})");

    EXPECT_FALSE(client_.Servers({}));  // the registration's answer is no server list
    const std::vector<http::Request> sent = http_->requests();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front().url, "/api/v2/users");
    EXPECT_EQ(store_.Tokens().user_id, "new");
    EXPECT_FALSE(client_.SignedIn());
    // Registering anew ended the session, so the next id needs another one to lose.
    Must(client_.SetSession(secret::String("session"), "account"));
  }
  EXPECT_EQ(ErrorText(client_.RemoveDevice({}, "..")), "backend: \"..\" is not a device id");
}

// Text that is not PEM and a PEM key of another kind get separate errors. An RSA key is accepted
// under both labels, "RSA PUBLIC KEY" and "PUBLIC KEY".
TEST(VerificationKey, MustBeAnRsaKeyInPem) {
  const std::pair<const char*, const char*> cases[] = {
      {"no key here", "backend: the verification key is not PEM"},
      {"-----BEGIN PUBLIC KEY-----\n"
       "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAERBKB6StJhQBfGW4mUlpXiqUa+I8g\n"
       "0F/2rN+WhEB7EDSo2YfJ63OW11mlpZ7/6C1SwolSRwAs7kTS4sF874AUUw==\n"
       "-----END PUBLIC KEY-----\n",
       "backend: the verification key is not RSA"},
      {"-----BEGIN RSA PUBLIC KEY-----\n"
       "MEgCQQDeChhEqeB7D6OCepsm363hdhOWz659BeKYU6H0McEpTmjo/qiYhr/5iEiD\n"
       "vT/GKgnEOZtjZqQzRos1yOi8kh6zAgMBAAE=\n"
       "-----END RSA PUBLIC KEY-----\n",
       ""},
      {"-----BEGIN PUBLIC KEY-----\n"
       "MFwwDQYJKoZIhvcNAQEBBQADSwAwSAJBAN4KGESp4HsPo4J6mybfreF2E5bPrn0F\n"
       "4phTofQxwSlOaOj+qJiGv/mISIO9P8YqCcQ5m2NmpDNGizXI6LySHrMCAwEAAQ==\n"
       "-----END PUBLIC KEY-----\n",
       ""},
  };
  for (const auto& [pem, error] : cases) {
    const Result<crypto::RsaPublicKey> key = ParseVerificationKey(pem);
    EXPECT_EQ(ErrorText(key), error);
    if (key) {
      const std::string value = Must(ClientVerification(*key, FromUnixSeconds(1'800'000'000)));
      // An RSA result is as long as the modulus: 64 bytes for 512 bits.
      EXPECT_EQ(Must(Base64Decode(value)).size(), 64u);
      // The same key and time give another value, because the padding is random. A test can
      // therefore check the length but not compare with a fixed string.
      EXPECT_NE(value, Must(ClientVerification(*key, FromUnixSeconds(1'800'000'000))));
    }
  }
}

TEST(VerificationKey, BuiltInOneIsAnRsaKeyOf3072Bits) {
  ASSERT_OK(ParseVerificationKey(build_settings::kVerificationKey));
  // With no key given, the built-in one is used.
  const std::string value = Must(ClientVerification(std::nullopt, FromUnixSeconds(1'800'000'000)));
  // 3072 bits are 384 bytes, and base64 turns every 3 bytes into 4 characters: 384 / 3 * 4 = 512,
  // with no padding.
  EXPECT_EQ(value.size(), 512u);
  EXPECT_EQ(Must(Base64Decode(value)).size(), 384u);
}

TEST(ErrorAnswer, KeepsAKnownCodeOnlyUnderItsOwnStatus) {
  // Two spaces, then 306 characters. The first 200 of the page are kept and the spaces then
  // trimmed, which leaves the 198 that the table expects.
  const std::string page = "  <html>" + std::string(300, 'x');
  const struct {
    int status;
    std::string body;
    const char* code;
    std::string message;
    const char* pipe_code;
  } cases[] = {
      {409, R"({"code":1500,"message":"taken"})", "ACCOUNT_EXISTS", "taken", "account_exists"},
      {400, R"({"code":1500,"message":"taken"})", "", "taken", "internal"},
      {418, R"({"code":4242,"message":"teapot"})", "4242", "teapot", "internal"},
      {401, R"({"message":"who are you"})", "", "who are you", "backend_unreachable"},
      {502, page, "", page.substr(2, 198), "backend_unreachable"},
      {429, "", "", "", "too_many_attempts"},
      // A number in quotes is still the number; any other text is no code.
      {409, R"({"code":"1500","message":"taken"})", "ACCOUNT_EXISTS", "taken", "account_exists"},
      {404, R"({"code":"lost","message":"gone"})", "", R"({"code":"lost","message":"gone"})",
       "internal"},
  };
  for (const auto& c : cases) {
    const ApiError error = ParseError(c.status, c.body);
    EXPECT_EQ(error.status, c.status);
    EXPECT_EQ(error.code, c.code) << c.body;
    EXPECT_EQ(error.message, c.message) << c.body;
    // Goes through the general error type and back, so status, code and message must all survive
    // the trip.
    const proto::Error shown = ProtoError(error.ToError());
    EXPECT_EQ(shown.code, c.pipe_code) << c.body;
    EXPECT_EQ(shown.message,
              fmt::format("backend: HTTP {}, code \"{}\": {}", c.status, c.code, c.message));
  }
}

TEST(ServerList, ReadsWhatTheApiNestsAndToleratesOddTitles) {
  const Server server = Must(json::Unmarshal<Server>(R"({
      "id": "fr-1", "nasIdentifier": "fr-par-001", "localizedTitles": "Paris", "isPremium": true,
      "isMarblequiver": true, "protocolSettings": {"vpnProtocol": "vless"},
      "cluster": {"countryISO": "fr", "city": null,
                  "supportedProtocols": ["vless", "carrier-pigeon", "wireguard"]}})"));
  // The country comes from inside `cluster` and is put in capitals.
  EXPECT_EQ(server.country, "FR");
  EXPECT_EQ(server.city, std::nullopt);
  EXPECT_TRUE(server.beta);
  EXPECT_EQ(server.default_protocol, "vless");
  // The server keeps protocols that this client does not know, but the list shown below drops them
  // and puts wireguard first, although the API named vless before it.
  EXPECT_TRUE(server.Supports("carrier-pigeon"));
  const proto::Server shown = server.Proto("de");
  EXPECT_EQ(shown.name, "Paris");
  EXPECT_EQ(shown.protocols, (std::vector<std::string>{"wireguard", "vless"}));
  EXPECT_TRUE(shown.premium);

  // The name is looked up in the language asked for, then in English, and falls back to the
  // nasIdentifier. A title in a third language, such as "fr" here, is not used.
  const std::pair<const char*, const char*> names[] = {
      {R"({"de": "Parigi", "en": "Paris"})", "Parigi"},
      {R"({"en": "Paris"})", "Paris"},
      {R"({"fr": "Paris"})", "fr-par-001"},
      {R"({"de": "Parigi", "en": 5})", "fr-par-001"},  // half of it is no reason to trust the rest
      {"12", "fr-par-001"},
      {R"("")", "fr-par-001"},
  };
  for (const auto& [titles, name] : names) {
    const auto read = json::Unmarshal<Server>(
        fmt::format(R"({{"nasIdentifier": "fr-par-001", "localizedTitles": {}}})", titles));
    ASSERT_OK(read) << titles;
    EXPECT_EQ(read->Name("de"), name) << titles;
  }
  // Only titles are treated this leniently. Protocols of the wrong type make the whole server
  // unreadable.
  EXPECT_FALSE(json::Unmarshal<Server>(R"({"cluster": {"supportedProtocols": "vless"}})"));
}

// What follows "users" is an id whatever it says. In "/users/devices/x" the word "devices" is
// therefore hidden, and "x" stays because "devices" did not count as a collection there.
TEST(LogPath, HidesTheIdsOfUsersAndDevices) {
  const std::pair<const char*, const char*> cases[] = {
      {"/users/abc/refresh-access-token", "/users/{id}/refresh-access-token"},
      {"/account/devices/xyz", "/account/devices/{id}"},
      {"/users/devices/x", "/users/{id}/x"},
      {"/servers", "/servers"},
  };
  for (const auto& [path, shown] : cases) EXPECT_EQ(LogPath(path), shown);
}

}  // namespace
}  // namespace brindlex::backend
