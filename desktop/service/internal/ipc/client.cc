/*
 * Turns outcomes into response lines and passes them through a bounded queue to the one thread
 * that writes.
 */
#include "desktop/service/internal/ipc/client.h"

namespace brindlex::ipc {
namespace {

constexpr Duration kWriteTimeout = 10s;

proto::Response ResponseFor(const json::Value& id, const Result<json::Value>& outcome) {
  if (outcome) return {.id = id, .result = *outcome};
  if (const auto* error = outcome.error().As<proto::Error>()) return {.id = id, .error = *error};
  return {.id = id, .error = proto::Error{"internal", outcome.error().text()}};
}

}  // namespace

void Client::Answer(const json::Value& id, const Result<json::Value>& outcome) {
  Respond(id, outcome, /*last=*/false);
}

void Client::Reject(const json::Value& id, const Error& refusal) {
  Respond(id, refusal, /*last=*/true);
  // The writer closes the client after a last line, which cancels the context and ends this sleep
  // early; otherwise it gives up after 10 seconds.
  clock_.Sleep(ctx_, kWriteTimeout).IgnoreError();
}

void Client::WriteUntilClosed() {
  while (const std::optional<OutLine> line = queue_.Receive(ctx_)) {
    const CancelContext deadline = WithTimeout(ctx_, clock_, kWriteTimeout);
    // Each write has its own 10 seconds, so a client that stops reading cannot hold the thread.
    if (!connection_->Write(deadline, AsBytes(*line->text)) || line->last) break;
  }
  Close();
}

void Client::Close() {
  ctx_.Cancel();
  connection_->Close();
}

void Client::Respond(const json::Value& id, const Result<json::Value>& outcome, bool last) {
  Result<std::string> line = proto::Encode(ResponseFor(id, outcome));
  if (!line) {
    line = proto::Encode(
        proto::Response{.id = id, .error = proto::Error{"internal", "answer not encodable"}});
  }

  // The id alone fills a line, so the client could never learn the outcome.
  if (!line) return Close();
  Enqueue({std::make_shared<const std::string>(*std::move(line)), last});
}

void Client::Enqueue(OutLine line) {
  // A full queue, 256 lines, closes the client rather than make the caller wait.
  if (!ctx_.Done() && !queue_.TrySend(std::move(line))) Close();
}

}  // namespace brindlex::ipc
