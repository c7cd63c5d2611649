/*
 * Dials a named pipe and returns the connection only after CheckOwner accepts its user.
 * ServiceEndpoint is PipeEndpoint with a fixed protected name. Dialing goes through DialWhileBusy,
 * so the owner is checked once, after the busy waits.
 */
#include "app/bridge/src/endpoint.h"

namespace brindlex::bridge {
namespace {

class PipeEndpointImpl final : public Endpoint {
 public:
  PipeEndpointImpl(std::string name, Clock& clock) : name_(std::move(name)), clock_(clock) {}

  Result<std::unique_ptr<os::Connection>> Open(const Context& ctx) override {
    ASSIGN_OR_RETURN(std::unique_ptr<os::Connection> connection,
                     DialWhileBusy(ctx, clock_, [this] { return os::DialOnce(name_); }));
    RETURN_IF_ERROR(CheckOwner(connection->User()));
    return connection;
  }

 private:
  const std::string name_;
  Clock& clock_;
};

}  // namespace

std::unique_ptr<Endpoint> ServiceEndpoint(Clock& clock) {
  return PipeEndpoint(os::ProtectedPipeName("Brindlex"), clock);
}

std::unique_ptr<Endpoint> PipeEndpoint(std::string name, Clock& clock) {
  return std::make_unique<PipeEndpointImpl>(std::move(name), clock);
}

Result<std::unique_ptr<os::Connection>> DialWhileBusy(const Context& ctx, Clock& clock,
                                                      const Dialer& dial) {
  Result<std::unique_ptr<os::Connection>> connection = dial();
  // The first dial is not counted, so 41 dials and 40 pauses of 50 ms, 2 s in all, are the most;
  // an error other than busy ends the loop at once.
  for (int retry = 0; retry < BusyRetries::kMore && connection.Is(os::kErrBusy); ++retry) {
    // If the pause fails, for example at the context's deadline, that error is returned in place
    // of the busy one.
    RETURN_IF_ERROR(clock.Sleep(ctx, BusyRetries::kPause));
    connection = dial();
  }
  return connection;
}

}  // namespace brindlex::bridge
