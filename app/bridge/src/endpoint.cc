#include "app/bridge/src/endpoint.h"

namespace brindlex::bridge {
namespace {

class PipeEndpointImpl final : public Endpoint {
 public:
  explicit PipeEndpointImpl(std::string name) : name_(std::move(name)) {}

  Result<std::unique_ptr<os::Connection>> Open(const Context& ctx) override {
    ASSIGN_OR_RETURN(std::unique_ptr<os::Connection> connection, os::Dial(ctx, name_));
    RETURN_IF_ERROR(CheckOwner(connection->User()));
    return connection;
  }

 private:
  const std::string name_;
};

}  // namespace

std::unique_ptr<Endpoint> ServiceEndpoint() {
  return PipeEndpoint(os::ProtectedPipeName("Brindlex"));
}

std::unique_ptr<Endpoint> PipeEndpoint(std::string name) {
  return std::make_unique<PipeEndpointImpl>(std::move(name));
}

}  // namespace brindlex::bridge
