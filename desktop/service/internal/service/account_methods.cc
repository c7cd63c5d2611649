/*
 * Answers the clients' account and billing requests: each handler decodes its params, calls the
 * backend and brings the shared cached account up to date. A ticket or generation is taken before
 * a backend call whose outcome touches that account, so that an answer arriving after a change of
 * identity is not applied to the wrong one. Failures of calls made for the signed-in account pass
 * through AccountError, which may also end the session; the others are only translated. Sign-ins
 * take turns through signing_ and wait for earlier logout notices.
 */
#include "base/http/url.h"
#include "desktop/service/internal/service/params.h"
#include "desktop/service/internal/service/service.h"
#include "os/host_name.h"

namespace brindlex::service {
namespace {

constexpr std::string_view kEmailUnverified = "email_unverified";

// What the account's list of devices calls this computer.
std::string DeviceName() {
  const Result<std::string> name = os::HostName();
  // A name that cannot be read or is empty must not stop a sign-in, so a fixed one stands in.
  return name && !name->empty() ? *name : "Desktop";
}

json::Value Nothing() { return json::Encode(proto::Empty{}); }

json::Value AccountOrNull(const std::optional<proto::Account>& account) {
  return account ? json::Encode(*account) : json::Value(nullptr);
}

}  // namespace

Result<json::Value> Service::GetAccount(const Context& ctx, const json::Value& params) {
  ASSIGN_OR_RETURN(const auto asked, DecodeParams<proto::RefreshParams>(params));
  // A known absence of an account is also answered from the cache, as null and without a request.
  if (const auto [account, known] = CachedAccount(); known && !asked.refresh) {
    return AccountOrNull(account);
  }
  const AccountRead read = ReadAccount(ctx, false);
  // Being signed out is a valid answer here, so that error becomes null instead of a failure.
  if (read.error && read.error->code != "not_signed_in") return read.error->ToError();
  return AccountOrNull(read.account);
}

Result<json::Value> Service::Register(const Context& ctx, const json::Value& params) {
  ASSIGN_OR_RETURN(const auto asked, DecodeParams<proto::SignInParams>(params));
  return SignInWith(ctx, [&](const Context& call) {
    return backend_->Register(call, asked.email, asked.password, DeviceName());
  });
}

Result<json::Value> Service::Login(const Context& ctx, const json::Value& params) {
  ASSIGN_OR_RETURN(const auto asked, DecodeParams<proto::SignInParams>(params));
  return SignInWith(ctx, [&](const Context& call) {
    return backend_->Login(call, asked.email, asked.password, DeviceName());
  });
}

// One sign-in at a time, and none before the account API has heard of the sign-out that was the
// latest when it began, so that the old session cannot outlive the new one there.
Result<json::Value> Service::SignInWith(
    const Context& ctx, const std::function<Result<backend::SignIn>(const Context&)>& call) {
  // Both values are read under one lock, so they describe the same moment: a logout after it
  // changes gen_, and one before it is covered by leaving_.
  uint64_t generation = 0;
  Signal leaving;
  {
    const std::lock_guard lock(mu_);
    generation = gen_;
    leaving = leaving_;
  }
  // Sending takes the turn and receiving gives it back. From here on, each way out must give it
  // back once, or later sign-ins would wait until their contexts end.
  if (Result<> took = signing_.Send(ctx, {}); !took) {
    return backend::ProtoError(took.error()).ToError();
  }
  const auto give_back = [this] { signing_.TryReceive(); };
  // Waits for the logout notice. If the caller's context ends first, the turn is returned and
  // nothing is sent.
  if (leaving && Select(ctx, *leaving).Is(ctx)) {
    give_back();
    return backend::ProtoError(ctx.Err()).ToError();
  }
  // A logout during the wait cancels this sign-in before the credentials go out.
  if (Generation() != generation) {
    give_back();
    return Refuse("not_signed_in", "signed out while the sign-in waited");
  }

  Result<backend::SignIn> answer = call(ctx);
  if (!answer) {
    give_back();
    return backend::ProtoError(answer.error()).ToError();
  }
  // A device refused for an unverified email shows that the email is unverified, so the account is
  // corrected before it is cached and returned.
  if (answer->device && answer->device->reason == kEmailUnverified) {
    answer->account.email_verified = false;
  }
  const auto [notice, refused] = SignIn(generation, *answer);
  // A notice comes only with a refused sign-in. The turn then passes to a background task, so the
  // client gets its error at once while the next sign-in still waits.
  if (notice) {
    // The session that was ended again must be gone at the account API before the next sign-in.
    background_.Go("service.signin", [notice = notice, give_back] {
      notice->Wait();
      give_back();
    });
  } else {
    give_back();
  }
  if (refused) return refused->ToError();
  return json::Encode(proto::SignInResult{
      .account = answer->account,
      .device_linked = answer->device && answer->device->linked,
  });
}

// SignIn and Leave change session and epoch under `identity_`, so holding it here makes the ticket
// and the token belong to the same identity.
Service::SessionTicket Service::TakeSessionTicket() {
  const std::lock_guard identity(identity_);
  const Ticket ticket = NewTicket();
  return {.ticket = ticket, .token = backend_->Session().token()};
}

Result<json::Value> Service::LinkDevice(const Context& ctx, const json::Value& /*params*/) {
  const SessionTicket taken = TakeSessionTicket();
  return Link(ctx, taken.ticket, taken.token);
}

// Links this computer using the given token, not whatever session is current by then. The answer
// is cached only if that token is still the session's.
Result<json::Value> Service::Link(const Context& ctx, Ticket ticket, const secret::String& token) {
  Result<backend::DeviceLink> linked =
      backend::AccountSession(*backend_, token).LinkDevice(ctx, DeviceName());
  if (!linked) return AccountError(linked.error()).ToError();
  if (linked->device.reason == kEmailUnverified) linked->account.email_verified = false;

  // Held through Show, so that no sign-in or logout can come between the comparison and the
  // caching.
  const std::lock_guard identity(identity_);
  if (token.empty() || token != backend_->Session().token()) {
    return Refuse("not_signed_in", "the account session changed");
  }
  // When a later answer is already cached, Show returns that one, and the client gets it in place
  // of this answer. Force announces the account even if it looks unchanged.
  const std::optional<proto::Account> shown = Show(ticket, linked->account, /*force=*/true);
  if (!shown) return Refuse("not_signed_in", "signed out");
  return json::Encode(
      proto::SignInResult{.account = *shown, .device_linked = linked->device.linked});
}

Result<json::Value> Service::Logout(const Context& /*ctx*/, const json::Value& /*params*/) {
  if (std::optional<proto::Error> failed = Leave(std::nullopt, /*by_user=*/true)) {
    return failed->ToError();
  }
  return Nothing();
}

Result<json::Value> Service::ChangePassword(const Context& ctx, const json::Value& params) {
  ASSIGN_OR_RETURN(const auto asked, DecodeParams<proto::ChangePasswordParams>(params));
  // If someone else signs in during the request, the epoch differs and their device list is left
  // alone.
  const Ticket ticket = NewTicket();
  if (Result<> changed = backend_->ChangePassword(ctx, asked.current_password, asked.new_password);
      !changed) {
    return AccountError(changed.error()).ToError();
  }
  // The account API signs out every other device.
  Changed(ctx, ticket, [](proto::Account& account) {
    std::erase_if(account.devices,
                  [](const proto::AccountDevice& device) { return !device.current; });
  });
  return Nothing();
}

// With a code, it confirms the email, then links this computer if the cached account does not list
// it. With an empty code the cached account stays as it is.
Result<json::Value> Service::VerifyEmail(const Context& ctx, const json::Value& params) {
  ASSIGN_OR_RETURN(const auto asked, DecodeParams<proto::VerifyEmailParams>(params));
  const SessionTicket first = TakeSessionTicket();
  if (Result<> verified = backend::AccountSession(*backend_, first.token)
                              .VerifyEmail(ctx, asked.code, asked.remember);
      !verified) {
    return AccountError(verified.error()).ToError();
  }
  // Link needs this later ticket. If the first was 3 and a read with ticket 4 was cached during
  // the request, Show would drop an answer under 3 but accepts one under 5.
  const Ticket second = NewTicket();
  // The same account signed in again has a new epoch, so the comparison catches that as well as a
  // switch of accounts.
  if (second.epoch != first.ticket.epoch || first.token.empty() ||
      first.token != backend_->Session().token()) {
    return Refuse("not_signed_in", "the account session changed");
  }
  if (asked.code.empty()) return Nothing();

  const auto [account, known] = CachedAccount();
  const bool listed =
      account && std::ranges::any_of(account->devices, [](const proto::AccountDevice& device) {
        return device.current;
      });
  // With no cached account it is not known whether this computer is linked, so linking is skipped
  // and Changed reads the account instead.
  if (account && !listed) {
    Result<json::Value> linked = Link(ctx, second, first.token);
    // Link has already cached and announced the backend's newer account, so no change is applied
    // on top.
    if (linked) return Nothing();
    const proto::Error failure = backend::ProtoError(linked.error());
    // Only a lost session fails the request. After any other failure the email is still confirmed,
    // so it is logged and the client is told of success.
    if (failure.code == "not_signed_in") return linked.error();
    log_.Warn("account: this PC was not linked after the email was confirmed", "code",
              failure.code);
  }
  // The first ticket will do, since Changed compares only the epoch and takes a new number itself.
  Changed(ctx, first.ticket, [](proto::Account& changed) {
    changed.email_verified = true;
    changed.verification_purpose.clear();
  });
  return Nothing();
}

Result<json::Value> Service::DeleteAccount(const Context& ctx, const json::Value& params) {
  ASSIGN_OR_RETURN(const auto asked, DecodeParams<proto::PasswordParams>(params));
  // Read before the request, so that Leave does nothing if another sign-in has replaced the
  // deleted account meanwhile.
  const uint64_t generation = Generation();
  if (Result<> deleted = backend_->DeleteAccount(ctx, asked.password); !deleted) {
    return AccountError(deleted.error()).ToError();
  }
  // Not by the user, so the local session ends without a logout notice to the backend.
  if (std::optional<proto::Error> failed = Leave(generation, /*by_user=*/false)) {
    return failed->ToError();
  }
  return Nothing();
}

Result<json::Value> Service::ForgotPassword(const Context& ctx, const json::Value& params) {
  ASSIGN_OR_RETURN(const auto asked, DecodeParams<proto::EmailParams>(params));
  if (Result<> sent = backend_->ForgotPassword(ctx, asked.email); !sent) {
    return backend::ProtoError(sent.error()).ToError();
  }
  return Nothing();
}

Result<json::Value> Service::ResetPassword(const Context& ctx, const json::Value& params) {
  ASSIGN_OR_RETURN(const auto asked, DecodeParams<proto::ResetPasswordParams>(params));
  if (Result<> reset = backend_->ResetPassword(ctx, asked.email, asked.code, asked.new_password);
      !reset) {
    return backend::ProtoError(reset.error()).ToError();
  }
  // The password is already reset, so the outcome of this read is ignored. It refreshes the cache
  // and, if the backend no longer accepts the session, signs out here too.
  ReadAccount(ctx, false);
  return Nothing();
}

Result<json::Value> Service::RemoveDevice(const Context& ctx, const json::Value& params) {
  ASSIGN_OR_RETURN(const auto asked, DecodeParams<proto::RemoveDeviceParams>(params));
  if (asked.device_id.empty()) return Refuse("internal", "deviceId is missing");
  const uint64_t generation = Generation();
  // Looked up before the removal, while the cached list still has the device. Without a cached
  // account this counts as another device, and the read at the end shows where things stand.
  const auto [account, known] = CachedAccount();
  const bool this_computer =
      account && std::ranges::any_of(account->devices, [&](const proto::AccountDevice& device) {
        return device.current && device.id == asked.device_id;
      });

  if (Result<> removed = backend_->RemoveDevice(ctx, asked.device_id); !removed) {
    return AccountError(removed.error()).ToError();
  }
  if (this_computer) {
    if (std::optional<proto::Error> failed = Leave(generation, /*by_user=*/false)) {
      return failed->ToError();
    }
    // The removal succeeded, but it ended this computer's own session, so there is no account to
    // return and the client is told that it is signed out.
    return Refuse("not_signed_in", "signed out");
  }
  // Forced, so that every client gets the list even when the cached one already matches it.
  const AccountRead read = ReadAccount(ctx, /*force=*/true);
  if (read.error) return read.error->ToError();
  if (!read.account) return Refuse("not_signed_in", "signed out");
  return json::Encode(*read.account);
}

Result<json::Value> Service::Plans(const Context& ctx, const json::Value& /*params*/) {
  Result<std::vector<proto::Plan>> plans = backend_->Plans(ctx);
  if (!plans) return backend::ProtoError(plans.error()).ToError();
  return json::Encode(proto::PlansResult{.plans = *std::move(plans)});
}

Result<json::Value> Service::Checkout(const Context& ctx, const json::Value& params) {
  ASSIGN_OR_RETURN(const auto asked, DecodeParams<proto::CheckoutParams>(params));
  // Taken before the request, so that WatchPlan can tell whether the page still belongs to the
  // current identity.
  const Ticket ticket = NewTicket();
  return BrowserURL(ticket, backend_->Checkout(ctx, asked.plan_id));
}

Result<json::Value> Service::Portal(const Context& ctx, const json::Value& /*params*/) {
  const Ticket ticket = NewTicket();
  return BrowserURL(ticket, backend_->Portal(ctx));
}

// The page is opened in the user's browser, so nothing but an https address leaves here.
Result<json::Value> Service::BrowserURL(Ticket ticket, const Result<std::string>& page) {
  if (!page) return AccountError(page.error()).ToError();
  const Result<http::Url> url = http::ParseUrl(*page);
  // The text is checked as well as its parsed form because the text is what the client receives.
  // The prefix is compared exactly, so a page starting with HTTPS: in capitals is refused.
  if (!page->starts_with("https:") || !url || url->scheme != "https" || url->host.empty()) {
    return Refuse("billing_unavailable", "the backend sent no usable page");
  }
  // Starts only once the page is accepted, and replaces any watch left from an earlier page.
  WatchPlan(ticket);
  return json::Encode(proto::URLResult{.url = *page});
}

}  // namespace brindlex::service
