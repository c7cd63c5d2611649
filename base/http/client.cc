#include "base/http/client.h"

#include <algorithm>
#include <list>
#include <mutex>
#include <vector>

#include "base/http/connection.h"
#include "base/http/url.h"

namespace brindlex::http {
namespace {

bool IsControl(char c) { return static_cast<unsigned char>(c) < ' ' || c == '\x7f'; }

bool IsToken(std::string_view text) {
  constexpr std::string_view kDelimiters = " \"(),/:;<=>?@[\\]{}";
  return !text.empty() && std::ranges::none_of(text, IsControl) &&
         text.find_first_of(kDelimiters) == std::string_view::npos;
}

// libcurl sends these texts as they stand, so a line break in one would start another header.
Result<> CheckLines(const Request& request) {
  if (!IsToken(request.method)) return Error("bad method");
  for (const auto& [name, value] : request.headers) {
    if (!IsToken(name)) return Error("bad header name");
    if (std::ranges::any_of(value, IsControl)) return Errorf("bad value for the header {}", name);
  }
  return {};
}

Result<Url> Validate(const Request& request) {
  RETURN_IF_ERROR(CheckLines(request));
  ASSIGN_OR_RETURN(Url url, ParseUrl(request.url));
  if (url.scheme != "https" && url.scheme != "http") return Error("unsupported scheme");
  return url;
}

// Methods whose request may be sent twice to the same effect as once.
bool Idempotent(std::string_view method) {
  constexpr std::string_view kIdempotent[] = {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"};
  return std::ranges::find(kIdempotent, method) != std::end(kIdempotent);
}

// Concurrent exchanges each take a connection of their own, so none waits for another's dial.
class Client final : public Transport {
 public:
  explicit Client(ClientOptions options) : options_(std::move(options)) {}

  Result<Response> Do(const Context& caller, const Request& request) override {
    const Result<Url> url = Validate(request);
    if (!url) return kErrInvalidRequest.Because(url.error());

    const CancelContext ctx = options_.timeout > 0s
                                  ? WithTimeout(caller, *options_.clock, options_.timeout)
                                  : WithCancel(caller);
    while (true) {
      const CancelContext attempt = WithCancel(ctx);
      auto [connection, generation] = Take(attempt);
      Result<Response> response = connection->Exchange(attempt, *url, request);
      Done(attempt);
      if (response) {
        if (!response->truncated) Keep(std::move(connection), generation);
        return response;
      }

      const bool reset = !ctx.Done() && attempt.Done() && attempt.Cause().Is(kErrConnectionReset);
      if (reset && Idempotent(request.method)) continue;
      const Error& why = reset ? kErrConnectionReset : response.error();
      return kErrTransport.Because(why).Reword(why.text());
    }
  }

  void ResetConnections() override {
    const std::lock_guard lock(mutex_);
    idle_.clear();
    ++generation_;
    for (const CancelContext* exchange : busy_) exchange->Cancel(kErrConnectionReset);
  }

  void CloseIdleConnections() override {
    const std::lock_guard lock(mutex_);
    idle_.clear();
    ++generation_;
  }

 private:
  struct Idle {
    std::unique_ptr<Connection> connection;
    Instant until;
  };

  // Takes a connection for the exchange that `attempt` ends, which ResetConnections can then end
  // until Done.
  std::pair<std::unique_ptr<Connection>, uint64_t> Take(const CancelContext& attempt) {
    const std::lock_guard lock(mutex_);
    busy_.push_back(&attempt);
    ExpireLocked();
    if (idle_.empty()) return {std::make_unique<Connection>(options_), generation_};

    std::unique_ptr<Connection> connection = std::move(idle_.back().connection);
    idle_.pop_back();
    return {std::move(connection), generation_};
  }

  void Done(const CancelContext& attempt) {
    const std::lock_guard lock(mutex_);
    std::erase(busy_, &attempt);
  }

  void Keep(std::unique_ptr<Connection> connection, uint64_t generation) {
    const std::lock_guard lock(mutex_);
    if (generation != generation_ || idle_.size() >= options_.max_idle_connections) return;
    idle_.push_back({std::move(connection), options_.clock->Now() + options_.idle_timeout});
    ExpireLocked();
  }

  void ExpireLocked() {
    const Instant now = options_.clock->Now();
    idle_.remove_if([now](const Idle& idle) { return idle.until <= now; });
    if (!idle_.empty()) expiry_.StartAt(idle_.front().until);
  }

  const ClientOptions options_;

  std::mutex mutex_;
  std::list<Idle> idle_;                    // oldest first
  std::vector<const CancelContext*> busy_;  // of the exchanges under way, which own them

  // Counts CloseIdleConnections and ResetConnections, which also apply to connections that were
  // busy at the time.
  uint64_t generation_ = 0;

  Timer expiry_{*options_.clock, [this] {
                  const std::lock_guard lock(mutex_);
                  ExpireLocked();
                }};
};

}  // namespace

std::unique_ptr<Transport> NewClient(ClientOptions options) {
  return std::make_unique<Client>(std::move(options));
}

}  // namespace brindlex::http
