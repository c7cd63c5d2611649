#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "os/pipe.h"

namespace brindlex::bridge {

inline const Error kErrNotOwnedBySystem{"the service address is not owned by the system"};

// Where the service listens. Opening proves that the system owns the other end, so that no
// ordinary user can pose as the service.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  virtual Result<std::unique_ptr<os::Connection>> Open(const Context& ctx) = 0;
};

// The service's own pipe. `clock` times the pauses while it is busy, and must outlive it.
std::unique_ptr<Endpoint> ServiceEndpoint(Clock& clock);

// A pipe of that name, whose owner must be one of the system's accounts.
std::unique_ptr<Endpoint> PipeEndpoint(std::string name, Clock& clock);

// While every instance of the pipe is busy, the service is handing them out: `dial` is tried
// again after each pause, a bounded number of times, and the last busy error is the answer.
struct BusyRetries {
  static constexpr int kMore = 40;
  static constexpr Duration kPause = 50ms;
};
using Dialer = std::function<Result<std::unique_ptr<os::Connection>>()>;
Result<std::unique_ptr<os::Connection>> DialWhileBusy(const Context& ctx, Clock& clock,
                                                      const Dialer& dial);

// Whether a pipe whose server runs as `owner` may be the service: the system or, on Windows, the
// administrators. `owner` is what the platform reports for the other end of a dialed pipe.
Result<> CheckOwner(const std::string& owner);

}  // namespace brindlex::bridge
