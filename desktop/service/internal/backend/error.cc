#include "desktop/service/internal/backend/error.h"

#include <algorithm>
#include <array>

#include "base/context.h"
#include "base/http/transport.h"
#include "base/json.h"
#include "base/text.h"

namespace brindlex::backend {
namespace {

constexpr size_t kMaxQuotedBody = 200;

struct KnownCode {
  std::string_view digits;
  int status;
  std::string_view name;
  std::string_view pipe_code;
};

constexpr auto kKnownCodes = std::to_array<KnownCode>({
    {"1000", 404, kCodeUnknownDevice, "permission_denied"},
    {"1001", 404, "1001", "server_unavailable"},
    {"1002", 401, "1002", "backend_unreachable"},
    {"1003", 403, "1003", "permission_denied"},
    {"1101", 401, kCodeInvalidToken, "permission_denied"},
    {"10010", 503, "10010", "backend_unreachable"},
    {"1500", 409, "ACCOUNT_EXISTS", "account_exists"},
    {"1501", 401, kCodeInvalidCredentials, "invalid_credentials"},
    {"1502", 400, "WEAK_PASSWORD", "weak_password"},
    {"1503", 400, "INVALID_CODE", "invalid_code"},
    {"1504", 429, "TOO_MANY_ATTEMPTS", "too_many_attempts"},
    {"1505", 403, "ACCOUNT_REQUIRED", "not_signed_in"},
    {"1506", 409, "SUBSCRIPTION_ACTIVE", "subscription_active"},
    {"1507", 409, "ALREADY_SUBSCRIBED", "already_subscribed"},
    {"1508", 503, "BILLING_UNAVAILABLE", "billing_unavailable"},
    {"1509", 403, "PREMIUM_REQUIRED", "premium_required"},
    {"1510", 403, "EMAIL_NOT_VERIFIED", "email_not_verified"},
});

struct ErrorBody {
  json::Value code;
  std::string message;

  void Describe(json::Fields& field) {
    field("code", code);
    field("message", message);
  }
};

// The code as it was written: a number, which may also stand in quotes. Empty if the body has none,
// and nothing if it has something else there.
std::optional<std::string> DigitsOf(const json::Value& code) {
  if (code.is_null()) return "";
  if (code.digits()) return *code.digits();
  if (code.string() && ParseInt<int64_t>(*code.string())) return *code.string();
  return std::nullopt;
}

std::string_view PipeCode(const ApiError& answer) {
  const auto* known = std::ranges::find(kKnownCodes, answer.code, &KnownCode::name);
  if (known != kKnownCodes.end()) return known->pipe_code;

  if (answer.status == 429) return "too_many_attempts";

  // Without a code of the API's, these come from something in front of it.
  if (answer.status == 401 || answer.status == 403 || answer.status >= 500) {
    return "backend_unreachable";
  }
  return "internal";
}

}  // namespace

Error ApiError::ToError() const {
  return Error::With(fmt::format("backend: HTTP {}, code {}: {}", status, Quote(code), message),
                     *this);
}

ApiError ParseError(int status, std::string_view body) {
  ApiError error{.status = status};

  const Result<ErrorBody> parsed = json::Unmarshal<ErrorBody>(body);
  if (const auto digits = parsed ? DigitsOf(parsed->code) : std::nullopt) {
    error.message = parsed->message;
    const auto* known = std::ranges::find(kKnownCodes, *digits, &KnownCode::digits);
    if (known == kKnownCodes.end()) {
      error.code = *digits;
    } else if (known->status == status) {
      error.code = known->name;
    }
  }

  if (error.message.empty()) error.message = TrimSpace(body.substr(0, kMaxQuotedBody));
  return error;
}

bool HasCode(const Error& error, std::string_view code) {
  const auto* answer = error.As<ApiError>();
  return answer && answer->code == code;
}

proto::Error ProtoError(const Error& error) {
  if (const auto* refusal = error.As<proto::Error>()) return *refusal;
  if (const auto* answer = error.As<ApiError>()) {
    return {std::string(PipeCode(*answer)), answer->ToError().text()};
  }
  if (error.Is(kErrCanceled) || error.Is(kErrDeadlineExceeded)) {
    return {"backend_unreachable", "the backend did not answer in time"};
  }
  if (error.Is(http::kErrTransport) || error.Is(kErrNotTheBackend)) {
    return {"backend_unreachable", "the backend cannot be reached"};
  }
  return {"internal", error.text()};
}

Error NotSignedIn(std::string message) {
  return proto::Error{"not_signed_in", std::move(message)}.ToError();
}

}  // namespace brindlex::backend
