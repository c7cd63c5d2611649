/*
 * Turns a failure into an Error that can be read as text and still carries its parts. ToError
 * writes the text and attaches the NodeError itself, Failure does so for failures without an HTTP
 * answer, and KindOf gets the kind back from the attached detail.
 */
#include "desktop/service/internal/session/error.h"

namespace brindlex::session {
namespace {

std::string_view TextOf(Kind kind) {
  switch (kind) {
    case Kind::kLoginRejected:
      return "login rejected";
    case Kind::kKeyInUse:
      return "key in use by another account";
    case Kind::kTooManyLogins:
      return "too many logins";
    case Kind::kNodeNotAvailable:
      return "node not available";
    case Kind::kRequestRefused:
      return "request refused";
    case Kind::kNodeError:
      return "node error";
    case Kind::kUnexpectedAnswer:
      return "unexpected answer";
    case Kind::kCertificateNotTrusted:
      return "certificate not trusted";
    case Kind::kTimedOut:
      return "timed out";
    case Kind::kNodeNotReached:
      return "node not reached";
    case Kind::kInvalidConfiguration:
      return "invalid configuration";
  }
  // Reached only by a value outside the enum. With no default case, compilers can warn when a new
  // Kind has no text.
  return "";
}

}  // namespace

Error NodeError::ToError() const {
  std::string text = fmt::format("session: {}", TextOf(kind));
  // Status 401, code "7" and message "bad" give "session: login rejected (HTTP 401 7): bad"; a
  // bare timeout gives "session: timed out".
  if (status != 0) text += fmt::format(" (HTTP {} {})", status, code);
  if (!message.empty()) text += ": " + message;
  return Error::With(std::move(text), *this);
}

Error Failure(Kind kind, std::string message) {
  return NodeError{.kind = kind, .message = std::move(message)}.ToError();
}

std::optional<Kind> KindOf(const Error& error) {
  const auto* detail = error.As<NodeError>();
  return detail ? std::optional(detail->kind) : std::nullopt;
}

}  // namespace brindlex::session
