/*
 * Runs a real connection task against an in-memory pipe, with a small scripted service at the
 * other end. One thread runs the task, which dials through Endpoint, while the other accepts the
 * connection and answers its lines in Serve. Link events come back through OnBridgeEvent, which
 * forwards them and wakes Up.
 */
#include "app/src/testing/fake_service.h"

#include <fmt/format.h>

#include "base/json.h"

namespace brindlex::app {

class FakeService::Endpoint final : public bridge::Endpoint {
 public:
  explicit Endpoint(os::FakeListener& pipe) : pipe_(pipe) {}
  Result<std::unique_ptr<os::Connection>> Open(const Context& ctx) override {
    return pipe_.Dial(ctx, "app");
  }

 private:
  os::FakeListener& pipe_;
};

FakeService::FakeService(bridge::PipeClient& client, bridge::BridgeListener& listener,
                         Answerer answer, std::string hello_state)
    : listener_(listener),
      answer_(std::move(answer)),
      hello_state_(std::move(hello_state)),
      endpoint_(std::make_unique<Endpoint>(pipe_)),
      task_(
          Clock::System(), *endpoint_, client, *this,
          [](Level, std::string_view, std::string_view) {}, "app/0.1.8") {
  // The threads start in the body, once the members they use through `this` are built.
  service_ = Thread([this] { Serve(); });
  runner_ = Thread([this] { task_.Run(running_); });
}

FakeService::~FakeService() {
  // Cancel and Close come before the joins, which would otherwise wait for a task still running
  // and a Serve still in Accept.
  running_.Cancel();
  pipe_.Close();
  runner_.Join();
  service_.Join();
}

void FakeService::OnBridgeEvent(bridge::BridgeEvent event) {
  // `status` points into `event`, so `up` is worked out before the move. It is signalled after
  // forwarding, so the listener has handled the link-up by the time Up returns true.
  const auto* status = std::get_if<bridge::LinkStatus>(&event);
  const bool up = status && std::holds_alternative<bridge::LinkUp>(*status);
  listener_.OnBridgeEvent(std::move(event));
  if (up) up_.Set();
}

bool FakeService::Up() {
  const CancelContext limit = WithTimeout({}, Clock::System(), 20s);
  return !Select(limit, up_).Is(limit);
}

std::vector<std::string> FakeService::requests() const {
  const std::lock_guard lock(mutex_);
  return requests_;
}

void FakeService::Serve() {
  // One connection is served; when it ends, Serve returns.
  Result<std::unique_ptr<os::Connection>> accepted = pipe_.Accept();
  if (!accepted) return;
  os::Connection& connection = **accepted;
  bridge::FrameReader reader;
  while (true) {
    Result<std::optional<std::string>> line = bridge::ReadFrameLine(connection, reader, {});
    if (!line || !*line) return;
    const json::Value request = json::Parse(**line).value_or(json::Value());
    const std::string method = request["method"].string() ? *request["method"].string() : "";
    std::string body;
    if (method == "hello") {
      body = fmt::format(R"({{"result":{{"protocol":1,"state":{},"settings":{{}},)"
                         R"("account":{{"email":"a@example.com"}}}}}})",
                         hello_state_);
    } else {
      {
        const std::lock_guard lock(mutex_);
        // Recorded before the answer is made, so whoever has an answer finds its request here.
        // Hello is left out.
        requests_.push_back(**line);
      }
      body = answer_(method, request["params"]);
    }
    // The id is spliced in by dropping the body's first brace: id 3 with {"result":{}} becomes
    // {"id":3,"result":{}}. The body must therefore start with a brace.
    const std::string answer =
        fmt::format(R"({{"id":{},{})", json::Write(request["id"]), body.substr(1)) + "\n";
    if (!connection.Write({}, AsBytes(answer))) return;
  }
}

}  // namespace brindlex::app
