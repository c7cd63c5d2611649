// The VLESS road: the proxy engine in place of the WireGuard engine, proven by probes through it
// and kept by keepalives and renewal logins at the node. On the loop's thread.

#include "desktop/service/internal/tunnel/loop.h"

namespace brindlex::tunnel {

Result<std::unique_ptr<Link>> Controller::Loop::EstablishVLESS(const Context& /*ctx*/,
                                                               Duration /*wait*/,
                                                               const backend::Server& /*server*/) {
  // This build starts no proxy engine, so the protocol is never a candidate unless a test gives
  // one; the road itself comes with the engine.
  return proto::Error{"unsupported", "this build has no vless engine yet"}.ToError();
}

bool Controller::Loop::InDoubtVLESS(Instant /*now*/) { return false; }

void Controller::Loop::MaintainVLESS(bool /*doubt*/) {}

void Controller::Loop::AdmitVLESS(const std::shared_ptr<session::Api>& client,
                                  const backend::ConnectServer& /*answer*/,
                                  const backend::SessionEndpoint& /*endpoint*/,
                                  const std::string& /*host*/, WallTime /*when*/) {
  NotReplaced(client, {"unsupported", "this build has no vless engine yet"});
}

}  // namespace brindlex::tunnel
