#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace brindlex::session {

// What went wrong with a node, which decides what the controller does next.
enum class Kind {
  kLoginRejected = 1,  // HTTP 401
  kKeyInUse,           // HTTP 409
  kTooManyLogins,      // HTTP 429
  kNodeNotAvailable,   // HTTP 503
  kRequestRefused,     // HTTP 400
  kNodeError,          // any other status outside 2xx
  kUnexpectedAnswer,
  kCertificateNotTrusted,
  kTimedOut,
  kNodeNotReached,
  kInvalidConfiguration,  // bad input from the caller or from the account API
};

// The detail of every error that this component makes. Find it with `error.As<NodeError>()`.
struct NodeError {
  Kind kind;
  int status = 0;         // 0 without an HTTP answer
  std::string code = {};  // the node's own
  std::string message = {};

  Error ToError() const;
};

// An error of that kind that is no HTTP answer.
Error Failure(Kind kind, std::string message = {});

// The kind of `error`, if this component made it.
std::optional<Kind> KindOf(const Error& error);

}  // namespace brindlex::session
