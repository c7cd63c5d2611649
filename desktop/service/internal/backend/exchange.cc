// One HTTP exchange with the account API: headers, limits and the envelope.

#include "base/codec.h"
#include "desktop/service/internal/backend/client.h"
#include "desktop/service/internal/backend/path.h"
#include "desktop/service/internal/backend/verification.h"

namespace brindlex::backend {
namespace {

constexpr std::string_view kApiPrefix = "/api/v2";
constexpr size_t kMaxAnswerSize = size_t{8} << 20;

struct Envelope {
  bool success = false;
  json::Value data;

  void Describe(json::Fields& field) {
    field("success", success);
    field("data", data);
  }
};

std::string EncodeQuery(const std::map<std::string, std::string>& query) {
  std::string text;
  for (const auto& [key, value] : query) {
    text += fmt::format("{}{}={}", text.empty() ? '?' : '&', QueryEscape(key), QueryEscape(value));
  }
  return text;
}

}  // namespace

http::Request Client::BuildRequest(const Call& call, const secret::String& token) const {
  http::Request request{
      .method = std::string(call.method),
      .url = fmt::format("{}{}{}{}", options_.base_url, kApiPrefix, call.path,
                         EncodeQuery(call.query)),
      .headers = {{"Accept", "application/json"}, {"Accept-Language", options_.language}},
      .max_body_size = kMaxAnswerSize,
  };
  std::vector<http::Header>& headers = request.headers;

  if (call.body.present()) {
    request.body = json::Write(call.body);
    headers.push_back({"Content-Type", "application/json"});
  }

  const bool connected = options_.vpn_connected && options_.vpn_connected();
  headers.push_back({"app-platform", options_.platform});
  headers.push_back({"app-version", options_.version});
  headers.push_back({"app-env", options_.environment});
  headers.push_back({"app-bundle-identifier", options_.bundle_id});
  headers.push_back({"app-vpn-connected", connected ? "true" : "false"});

  const auto verification =
      ClientVerification(options_.verification_key, options_.clock->WallNow());
  if (verification) {
    headers.push_back({"dorq-57", *verification});
  } else {
    options_.log.Warn("backend: no client verification", "err", verification);
  }

  if (!token.empty()) headers.push_back({"Authorization", "Bearer " + std::string(token.Reveal())});
  return request;
}

Result<json::Value> Client::Send(const Context& ctx, const Call& call,
                                 const secret::String& token) {
  const http::Request request = BuildRequest(call, token);

  if (!call.bound.empty() && (credentials_.Read().account_session != call.bound ||
                              (call.auth == Auth::kAccount && token != call.bound))) {
    return NotSignedIn("the account session changed");
  }

  const std::string path = LogPath(call.path);
  const Instant start = options_.clock->Now();
  const Result<http::Response> response = options_.http->Do(ctx, request);
  if (!response) {
    options_.log.Warn("backend: request failed", "method", call.method, "path", path, "err",
                      response);
    return response.error();
  }
  if (response->truncated) {
    return Errorf("backend: {} {}: answer over {} bytes", call.method, call.path, kMaxAnswerSize);
  }
  options_.log.Debug("backend: request", "method", call.method, "path", path, "status",
                     response->status, "ms", Millis(options_.clock->Since(start)));

  if (!response->ok()) return ParseError(response->status, response->body).ToError();

  Result<Envelope> envelope = json::Unmarshal<Envelope>(response->body);
  if (!envelope || !envelope->success) return Foreign(call, "");
  return std::move(envelope->data);
}

Error Client::Foreign(const Call& call, std::string_view fault) {
  return kErrNotTheBackend.Reword(fmt::format("backend: {} {}: {}{}", call.method,
                                              LogPath(call.path), fault, kErrNotTheBackend));
}

Result<> Client::DecodeNothing(const Call& call, const json::Value& data) {
  if (!data.present() || !data.is_null()) return Foreign(call, "answer has an unexpected shape: ");
  return {};
}

}  // namespace brindlex::backend
