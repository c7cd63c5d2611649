/*
 * Stands in for a real transport in tests by passing requests to a replaceable function. Do
 * records the request, takes a copy of the handler, runs it and shapes its result as a transport
 * would. One mutex guards the handler, the log and the counters.
 */
#include "base/http/testing/fake_transport.h"

namespace brindlex::http {
namespace {

Error Failed(const Error& cause) { return kErrTransport.Because(cause).Reword(cause.text()); }

}  // namespace

void FakeTransport::SetHandler(Handler handler) {
  const std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void FakeTransport::Answer(int status, std::string body) {
  // The lambda hands out a copy for each request, so cutting the body in Do leaves the stored one
  // whole.
  SetHandler([response = Response{status, std::move(body)}](const Context&, const Request&) {
    return response;
  });
}

std::vector<Request> FakeTransport::requests() const {
  const std::lock_guard lock(mutex_);
  return requests_;
}

void FakeTransport::CloseIdleConnections() {
  const std::lock_guard lock(mutex_);
  ++idle_closes_;
}

int FakeTransport::idle_closes() const {
  const std::lock_guard lock(mutex_);
  return idle_closes_;
}

void FakeTransport::ResetConnections() {
  const std::lock_guard lock(mutex_);
  ++resets_;
}

int FakeTransport::resets() const {
  const std::lock_guard lock(mutex_);
  return resets_;
}

Result<Response> FakeTransport::Do(const Context& ctx, const Request& request) {
  // A request whose context has already ended is not recorded.
  if (ctx.Done()) return Failed(ctx.Err());

  Handler handler;
  {
    // The lock ends before the handler runs, so a handler may itself call requests() or SetHandler
    // without a deadlock.
    const std::lock_guard lock(mutex_);
    requests_.push_back(request);
    // The log would otherwise keep alive whatever the callback has captured.
    requests_.back().on_connection = nullptr;
    handler = handler_;
  }
  if (!handler) return Failed(Error("connection refused"));
  if (request.on_connection) request.on_connection();

  Result<Response> response = handler(ctx, request);
  if (!response) return Failed(response.error());
  // With a limit of 4, "abcdef" becomes "abcd" and counts as truncated, while "abcd" passes
  // unchanged.
  if (response->body.size() > request.max_body_size) {
    response->body.resize(request.max_body_size);
    response->truncated = true;
  }
  return response;
}

std::optional<std::string> HeaderOf(const Request& request, std::string_view name) {
  for (const Header& header : request.headers) {
    if (header.name == name) return header.value;
  }
  return std::nullopt;
}

}  // namespace brindlex::http
