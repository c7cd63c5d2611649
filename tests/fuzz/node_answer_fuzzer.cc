// A node's login answer, as the session client reads it. Whatever it holds, parameters that pass
// the checks are within the data plane's limits and hold no text that could start another line of
// its configuration.

#include <algorithm>

#include "base/bytes.h"
#include "base/json.h"
#include "desktop/service/internal/session/params.h"

namespace brindlex::session {
namespace {

constexpr const char* kPrivateKey = "YFw8JXNfJnZqeFx3RRxXkGxZsB0+Y7yZ6A0qw1cCAnc=";

bool IsOneLine(std::string_view text) {
  return std::ranges::none_of(text, [](char c) { return static_cast<unsigned char>(c) < ' '; });
}

void Check(const TunnelParams& params, bool brindlewg) {
  CHECK(params.mtu == 0 || (params.mtu >= 576 && params.mtu <= 1500));
  CHECK(params.keepalive >= 0 && params.keepalive <= 65535);
  CHECK(params.endpoint.port != 0 && IsOneLine(params.endpoint.String()));
  CHECK(!params.addresses.empty() && !params.allowed_ips.empty());
  for (const Prefix& prefix : params.addresses) CHECK(IsOneLine(prefix.String()));
  for (const IpAddr& server : params.dns) CHECK(IsOneLine(server.String()));
  for (const Prefix& range : params.allowed_ips) CHECK(range == range.Masked());
  CHECK(params.shaping.has_value() == brindlewg);
  if (params.shaping) CHECK(params.shaping->Validate().has_value());
  CHECK(!params.NeedsUpdate(params));
}

void Fuzz(Bytes input) {
  const std::string_view text = AsText(input);
  json::Unmarshal<VLESSSession>(text).IgnoreError();

  const Result<Session> session = json::Unmarshal<Session>(text);
  if (!session) return;
  for (const bool brindlewg : {false, true}) {
    const auto params = Params(secret::String(kPrivateKey), {}, "", brindlewg, *session);
    if (params) Check(*params, brindlewg);
  }
}

}  // namespace
}  // namespace brindlex::session

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  brindlex::session::Fuzz({data, size});
  return 0;
}
