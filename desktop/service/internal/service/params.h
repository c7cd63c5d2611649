#pragma once

#include <string>

#include "base/error.h"
#include "base/json.h"
#include "desktop/service/internal/proto/proto.h"

namespace brindlex::service {

// A failure that the client sees as it is.
inline Error Refuse(std::string code, std::string message) {
  return proto::Error{std::move(code), std::move(message)}.ToError();
}

// A method's params: none or null give the empty record, and anything that does not fit it is
// refused before the method does anything.
template <typename Record>
Result<Record> DecodeParams(const json::Value& params) {
  Record record{};
  if (params.is_null()) return record;
  if (!json::DecodeInto(params, record)) return Refuse("internal", "bad params");
  return record;
}

}  // namespace brindlex::service
