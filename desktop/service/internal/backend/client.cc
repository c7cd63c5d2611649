// Which token a request carries, and what follows when the API refuses it.

#include "desktop/service/internal/backend/client.h"

#include "base/http/client.h"

namespace brindlex::backend {
namespace {

Options WithDefaults(Options options) {
  // The constructor dereferences the store right after this, to build credentials_.
  CHECK(options.store != nullptr);
  while (options.base_url.ends_with('/')) options.base_url.pop_back();
  if (options.language.empty()) options.language = "en";
  if (!options.http) options.http = http::NewClient({.clock = options.clock});
  return options;
}

}  // namespace

// options_ is declared before credentials_, so the defaults and the check of the store come first.
Client::Client(Options options)
    : options_(WithDefaults(std::move(options))), credentials_(*options_.store) {}

// Cancelling first lets a renewal stop early. renewals_ is the last member and so the first
// destroyed, while what a renewal uses still exists.
Client::~Client() { lifetime_.Cancel(); }

Result<Client::Bearer> Client::TokenFor(const Context& ctx, Auth auth) {
  const Tokens tokens = credentials_.Read();
  // An unregistered device is not registered for the sake of a kDeviceIfRegistered call; that goes
  // out without a token.
  if (auth == Auth::kNone || (auth == Auth::kDeviceIfRegistered && tokens.user_id.empty())) {
    return Bearer{};
  }
  if (auth == Auth::kAccount) {
    if (tokens.account_session.empty()) return NotSignedIn("not signed in");
    return Bearer{.token = tokens.account_session};
  }

  if (tokens.user_id.empty() || !IsFresh(tokens)) {
    const Result<> renewed = Renew(ctx, tokens.access_token);
    // `tokens` was read before the renewal, so the new token has to be read again.
    if (renewed) return Bearer{.token = credentials_.Read().access_token, .is_device = true};

    // The old token may still be good; the API's answer decides.
    if (tokens.access_token.empty()) return renewed.error();
  }
  return Bearer{.token = tokens.access_token, .is_device = true};
}

// Sends a call at most twice. RetryAsDevice uses Send and not Do, so a second refusal goes back to
// the caller instead of starting another round.
Result<json::Value> Client::Do(const Context& ctx, const Call& call) {
  ASSIGN_OR_RETURN(const Bearer bearer, TokenFor(ctx, call.auth));
  Result<json::Value> data = Send(ctx, call, bearer.token);
  if (data) return data;

  const bool invalid_token = HasCode(data.error(), kCodeInvalidToken);
  if (bearer.is_device && (invalid_token || HasCode(data.error(), kCodeUnknownDevice))) {
    return RetryAsDevice(ctx, call, bearer.token, data.error());
  }
  if (call.auth == Auth::kAccount && invalid_token) {
    options_.log.Warn("backend: the account session is no longer valid");
    return EndSession(bearer.token);
  }
  return data;
}

Result<json::Value> Client::RetryAsDevice(const Context& ctx, const Call& call,
                                          const secret::String& refused, const Error& refusal) {
  if (HasCode(refusal, kCodeUnknownDevice)) {
    options_.log.Warn("backend: the device is unknown to the backend, registering again");
    // Forgets everything, the account session included, but only while the refused token is still
    // the stored one. Otherwise another thread may have registered already, and its new
    // credentials must stay.
    Lost([&](Tokens& tokens) {
      if (tokens.access_token == refused) tokens = {};
    });
  }

  RETURN_IF_ERROR(Renew(ctx, refused));
  ASSIGN_OR_RETURN(const Bearer bearer, TokenFor(ctx, call.auth));
  return Send(ctx, call, bearer.token);
}

Error Client::EndSession(const secret::String& refused) {
  // The user may have signed in anew while the request was under way.
  Lost([&](Tokens& tokens) {
    if (tokens.account_session == refused) tokens.account_session = {};
  });
  return NotSignedIn("the account session has ended");
}

void Client::Lost(const Credentials::Change& change) {
  // The two results are handled apart: a failed save is logged, and session_lost is still called
  // if the session ended.
  const auto [session_ended, saved] = credentials_.Update(change);
  if (!saved) {
    options_.log.Error("backend: the end of the account session was not saved", "err", saved);
  }
  if (session_ended && options_.session_lost) options_.session_lost();
}

Result<> Client::EnsureDevice(const Context& ctx) {
  RETURN_IF_ERROR(TokenFor(ctx, Auth::kDevice));
  return {};
}

std::string Client::DeviceID() const { return credentials_.Read().user_id; }

bool Client::SignedIn() const { return !credentials_.Read().account_session.empty(); }

std::string Client::AccountID() const { return credentials_.Read().account_id; }

AccountSession Client::Session() { return {*this, credentials_.Read().account_session}; }

Result<> Client::SetSession(const secret::String& token, std::string_view account_id) {
  const auto sign_in = [&](Tokens& tokens) {
    tokens.account_session = token;
    tokens.account_id = account_id;
  };
  return credentials_.Update(sign_in).saved;
}

Client::Dropped Client::DropSession() {
  Dropped dropped;
  const auto sign_out = [&](Tokens& tokens) {
    // The token is taken in the same change that clears it, so that the caller can still pass it
    // to Logout.
    dropped.token = std::exchange(tokens.account_session, {});
  };
  dropped.saved = credentials_.Update(sign_out).saved;
  return dropped;
}

Result<> Client::Flush() { return credentials_.Flush(); }

}  // namespace brindlex::backend
