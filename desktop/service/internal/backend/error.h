#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "desktop/service/internal/proto/proto.h"

namespace brindlex::backend {

// A successful status with a body that the API would not send, as from a captive portal.
inline const Error kErrNotTheBackend{"the answer is not the backend's"};

// The codes that callers act on.
inline constexpr std::string_view kCodeUnknownDevice = "1000";
inline constexpr std::string_view kCodeInvalidToken = "1101";
inline constexpr std::string_view kCodeInvalidCredentials = "INVALID_CREDENTIALS";

// An answer of the API with a status outside 2xx. Find it with `error.As<ApiError>()`.
struct ApiError {
  int status = 0;
  std::string code = {};  // a known code's name, an unknown one's digits, or empty
  std::string message = {};

  Error ToError() const;
};

// Reads a failed answer, whatever its body. A known code counts only under its own status.
ApiError ParseError(int status, std::string_view body);

// Whether `error` is an answer of the API with that code.
bool HasCode(const Error& error, std::string_view code);

// What the pipe's clients are told about any failure of the account API's client.
proto::Error ProtoError(const Error& error);

// A refusal that never reached the API, which ProtoError passes on as not_signed_in.
Error NotSignedIn(std::string message);

}  // namespace brindlex::backend
