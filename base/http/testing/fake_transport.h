#pragma once

#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/http/transport.h"

namespace brindlex::http {

// Answers requests with a function, on the requesting thread, and remembers them. A request counts
// as connected as soon as it is made. Safe on any thread.
class FakeTransport final : public Transport {
 public:
  using Handler = std::function<Result<Response>(const Context&, const Request&)>;

  // Without a handler, every exchange fails as if the server were down.
  explicit FakeTransport(Handler handler = nullptr) : handler_(std::move(handler)) {}

  void SetHandler(Handler handler);

  // Answers every request alike.
  void Answer(int status, std::string body);

  std::vector<Request> requests() const;

  // Counts the calls, as there are no connections to close.
  void CloseIdleConnections() override;
  int idle_closes() const;
  void ResetConnections() override;
  int resets() const;

  // A handler's failure becomes a kErrTransport, and its body is cut at the request's limit.
  Result<Response> Do(const Context& ctx, const Request& request) override;

 private:
  mutable std::mutex mutex_;
  Handler handler_;
  std::vector<Request> requests_;
  int idle_closes_ = 0;
  int resets_ = 0;
};

// The value of the header with exactly that name, if the request has it.
std::optional<std::string> HeaderOf(const Request& request, std::string_view name);

}  // namespace brindlex::http
