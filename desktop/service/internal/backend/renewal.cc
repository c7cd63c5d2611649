// Registering the device and renewing its token, one exchange at a time.

#include <algorithm>

#include "base/codec.h"
#include "base/text.h"
#include "desktop/service/internal/backend/client.h"
#include "desktop/service/internal/backend/path.h"

namespace brindlex::backend {
namespace {

// A token with five minutes or less to live counts as stale, so it is replaced while it still
// works.
constexpr Duration kRenewalMargin = 5min;
// Covers a whole `RenewOnce`: a refused refresh and the registration after it share these 20
// seconds.
constexpr Duration kRenewalTimeout = 20s;
// Used when neither the answer nor the token tells the expiry. Less the margin, such a token stays
// fresh for 10 minutes.
constexpr Duration kAssumedLifetime = 15min;
constexpr Duration kLongestLifetime = 24h;

struct Claims {
  double exp = 0;

  void Describe(json::Fields& field) { field("exp", exp); }
};

// Reads `exp` from the middle one of a token's three parts. A token of another shape is no error:
// it gives nullopt, and `ResolveExpiry` falls back to the assumed lifetime.
std::optional<WallTime> JwtExpiry(const secret::String& token) {
  const std::vector<std::string_view> parts = Split(token.Reveal(), ".");
  if (parts.size() != 3) return std::nullopt;

  // The raw form of Base64 has no padding, so any that was sent is taken off first.
  std::string_view encoded = parts[1];
  while (encoded.ends_with('=')) encoded.remove_suffix(1);
  const Result<ByteVector> payload = Base64Decode(encoded, Base64::kRawUrl);
  if (!payload) return std::nullopt;

  const Result<Claims> claims = json::Unmarshal<Claims>(AsText(*payload));
  if (!claims || claims->exp <= 0) return std::nullopt;

  // Converting a double that int64_t can't hold is undefined behaviour. The limit stays below its
  // maximum of about 9.2e18.
  constexpr double kFitsAnInteger = 1e18;
  return FromUnixSeconds(static_cast<int64_t>(std::min(claims->exp, kFitsAnInteger)));
}

WallTime ResolveExpiry(const json::Value& stated, const secret::String& token, WallTime now) {
  // The default WallTime stands for "not stated", whether the value was absent or not a time. The
  // order of trust is the answer, then the token, then the assumption.
  WallTime expiry = json::Decode<WallTime>(stated).value_or(WallTime());
  if (expiry == WallTime()) expiry = JwtExpiry(token).value_or(now + kAssumedLifetime);
  // A date in the past becomes `now`, which `IsFresh` rejects at once; one a year ahead becomes 24
  // hours, so a wrong date can't put off renewal for long.
  return std::clamp(expiry, now, now + kLongestLifetime);
}

}  // namespace

struct Client::DeviceAuth {
  std::string user_id;
  secret::String access_token;
  secret::String refresh_token;
  json::Value expires_at;  // anything but a time means that none was stated

  void Describe(json::Fields& field) {
    field("userId", user_id);
    field("accessToken", access_token);
    field("refreshToken", refresh_token);
    field("expiresAt", expires_at);
  }
};

struct Client::Renewal {
  Result<> result;  // written before `finished` is set
  Event finished;
};

bool Client::IsFresh(const Tokens& tokens) const {
  return !tokens.access_token.empty() &&
         tokens.expires_at > options_.clock->WallNow() + kRenewalMargin;
}

// `seen` is the access token the caller no longer wants. If the store already holds another that
// is fresh, somebody else has renewed it and no exchange is needed. Otherwise the caller joins the
// running renewal or starts one.
Result<> Client::Renew(const Context& ctx, const secret::String& seen) {
  std::unique_lock lock(mutex_);
  if (const Tokens tokens = credentials_.Read(); tokens.access_token != seen && IsFresh(tokens)) {
    return {};
  }

  // The API may replace the refresh token as it answers, so a renewal must not end with the caller
  // that happened to start it.
  if (!refreshing_) {
    refreshing_ = std::make_shared<Renewal>();
    renewals_.Go("backend.renew", [this, renewal = refreshing_] {
      // Runs without `mutex_`, so that other callers can join in the meantime. Its context derives
      // from `lifetime_`, not from the `ctx` of a caller.
      renewal->result = RenewOnce(WithTimeout(lifetime_, *options_.clock, kRenewalTimeout));
      const std::lock_guard finishing(mutex_);
      // Cleared before the waiters wake and under the mutex, so whoever comes later starts a new
      // renewal instead of joining one that is over.
      refreshing_.reset();
      renewal->finished.Set();
    });
  }
  // Copied while the lock is held, as the task may reset `refreshing_` as soon as it is released.
  // The copy also keeps the result alive for this waiter.
  const std::shared_ptr<const Renewal> renewal = refreshing_;
  lock.unlock();

  // A caller whose context ends leaves without touching `result`, which the task may still be
  // writing.
  if (Select(ctx, renewal->finished).Is(ctx)) return ctx.Err();
  return renewal->result;
}

Result<> Client::RenewOnce(const Context& ctx) {
  const Tokens before = credentials_.Read();

  if (const auto id = PathSegment(before.user_id); id && !before.refresh_token.empty()) {
    const Result<DeviceAuth> refreshed =
        RequestAuth(ctx, {.method = "POST",
                          .path = "/users/" + *id + "/refresh-access-token",
                          .body = json::Object{{"refreshToken", before.refresh_token.Reveal()}}});
    if (refreshed) return SaveAuth(/*renewal=*/true, *refreshed, before);

    const Error& error = refreshed.error();
    // Registering gives up the stored device, so it follows only a refusal that names the device
    // or its token as invalid. After any other error, such as a timeout, the credentials stay for
    // the next attempt.
    if (!HasCode(error, kCodeUnknownDevice) && !HasCode(error, kCodeInvalidToken)) return error;
    const ApiError& refusal = *error.As<ApiError>();
    options_.log.Warn("backend: refresh refused, registering a new device", "status",
                      refusal.status, "code", refusal.code);
  }

  const Call registration{
      .method = "POST", .path = "/users", .body = json::Object{{"language", options_.language}}};
  ASSIGN_OR_RETURN(const DeviceAuth registered, RequestAuth(ctx, registration));
  options_.log.Info("backend: device registered");
  return SaveAuth(/*renewal=*/false, registered, before);
}

Result<Client::DeviceAuth> Client::RequestAuth(const Context& ctx, const Call& call) {
  struct Answer {
    DeviceAuth auth;

    // The outer "accessToken" is an object that holds the credentials, among them a string of the
    // same name: {"accessToken": {"userId": ..., "accessToken": ...}}.
    void Describe(json::Fields& field) { field("accessToken", auth); }
  };

  ASSIGN_OR_RETURN(const json::Value data, Send(ctx, call, {}));
  ASSIGN_OR_RETURN(const Answer answer, Decode<Answer>(call, data));
  return answer.auth;
}

Result<> Client::SaveAuth(bool renewal, const DeviceAuth& auth, const Tokens& before) {
  // Checked before the update, so an incomplete answer leaves the stored credentials as they were.
  if (auth.user_id.empty() || auth.access_token.empty() || auth.refresh_token.empty()) {
    return kErrNotTheBackend.Wrap("backend: the answer lacks a part of the device's credentials");
  }
  if (renewal && auth.user_id != before.user_id) {
    return kErrNotTheBackend.Wrap("backend: the refresh answered for another device");
  }

  // The callback compares the tokens as they are now with `before`, read ahead of the exchange; a
  // differing `account_session` shows that the user signed in or out meanwhile. Where `tokens`
  // isn't cleared, what the four assignments don't name is kept.
  const auto [session_ended, saved] = credentials_.Update([&](Tokens& tokens) {
    // A new device has no account session, unless the user signed in during the exchange.
    if (!renewal && tokens.account_session == before.account_session) tokens = {};

    tokens.user_id = auth.user_id;
    tokens.access_token = auth.access_token;
    tokens.refresh_token = auth.refresh_token;
    tokens.expires_at =
        ResolveExpiry(auth.expires_at, auth.access_token, options_.clock->WallNow());
  });

  // Also when the save failed: the sign-out is then held in memory, and just as real.
  if (session_ended && options_.session_lost) options_.session_lost();
  return saved;
}

}  // namespace brindlex::backend
