#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "desktop/service/internal/backend/records.h"
#include "desktop/service/internal/proto/proto.h"

// Which server a connect request means, which protocols are tried on it, and what a failure is
// called when the user is shown it. Plain functions without state.
namespace brindlex::tunnel {

// The protocols that a build with a proxy engine runs, in the order of preference after a server's
// own default.
inline const std::array<proto::Protocol, 3> kEngines{
    proto::kProtocolWireGuard, proto::kProtocolBrindlewg, proto::kProtocolVless};

// The candidates to try on `server`, in order: the one `preferred` alone, or for "auto" (or empty)
// the server's default and then the others it offers. `engines` are the protocols that can run.
std::vector<proto::Protocol> Protocols(const proto::Protocol& preferred,
                                       const backend::Server& server,
                                       std::span<const proto::Protocol> engines = kEngines);

// Whether the automatic choice may take the server: no test server, and a protocol to run.
bool Usable(const backend::Server& server, std::span<const proto::Protocol> engines = kEngines);

using ServerFilter = std::function<bool(const backend::Server&)>;
using PickFunc = std::function<size_t(size_t count)>;

// The server with `id`, or for "auto" (or empty) the last one used if it still runs and passes
// `filter`, else a random runnable one; when no server passes the filter, a random usable one.
std::optional<backend::Server> PickServer(const std::vector<backend::Server>& servers,
                                          std::string_view id, std::string_view last,
                                          const ServerFilter& filter, const PickFunc& pick,
                                          std::span<const proto::Protocol> engines = kEngines);

// Whether an interface other than loopback is up with an address. True when that is unknown.
bool Online();

// What to tell the user of a failed step. `online` tells a node out of reach from no network.
proto::Error Classify(const Error& error, const std::function<bool()>& online = Online);

// The codes after which trying another protocol, or trying again later, is pointless.
bool EndsTheCandidates(const std::string& code);
bool Final(const std::string& code);

}  // namespace brindlex::tunnel
