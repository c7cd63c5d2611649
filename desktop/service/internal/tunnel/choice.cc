/*
 * Decides what a connect attempt tries and what its failure is called. Usable asks Protocols
 * whether "auto" leaves anything to run, and PickServer builds on Usable, so a server that is
 * picked automatically has at least one candidate. Classify turns an error into a coded record,
 * and Final and EndsTheCandidates read that code to say when to stop.
 */
#include "desktop/service/internal/tunnel/choice.h"

#include <algorithm>
#include <random>

#include "base/random.h"
#include "desktop/service/internal/backend/error.h"
#include "desktop/service/internal/platform/platform.h"
#include "desktop/service/internal/session/error.h"

namespace brindlex::tunnel {
namespace {

bool Offers(const backend::Server& server, const proto::Protocol& protocol) {
  return std::ranges::count(server.protocols, protocol.String()) > 0;
}

}  // namespace

std::vector<proto::Protocol> Protocols(const proto::Protocol& preferred,
                                       const backend::Server& server,
                                       std::span<const proto::Protocol> engines) {
  // A named protocol is checked against neither the server nor the engines: "vless" on a server
  // with only "wireguard" still gives {"vless"}, and the attempt has to show whether it works.
  if (!preferred.empty() && preferred != proto::kProtocolAuto) return {preferred};

  std::vector<proto::Protocol> order;
  const proto::Protocol default_protocol(server.default_protocol);
  if (std::ranges::count(engines, default_protocol) > 0 && Offers(server, default_protocol)) {
    order.push_back(default_protocol);
  }
  for (const proto::Protocol& protocol : engines) {
    // The count in `order` keeps the default from being listed twice.
    if (Offers(server, protocol) && std::ranges::count(order, protocol) == 0) {
      order.push_back(protocol);
    }
  }
  return order;
}

bool Usable(const backend::Server& server, std::span<const proto::Protocol> engines) {
  return !server.beta && !Protocols(proto::kProtocolAuto, server, engines).empty();
}

std::optional<backend::Server> PickServer(const std::vector<backend::Server>& servers,
                                          std::string_view id, std::string_view last,
                                          const ServerFilter& filter, const PickFunc& pick,
                                          std::span<const proto::Protocol> engines) {
  // An explicit id passes over both the filter and the beta check, so a caller that cares about
  // either must look at the result itself.
  if (!id.empty() && id != "auto") {
    const auto found = std::ranges::find(servers, id, &backend::Server::id);
    if (found == servers.end()) return std::nullopt;
    return *found;
  }

  const auto runnable = [&](const backend::Server& server) {
    return Usable(server, engines) && (!filter || filter(server));
  };
  if (!last.empty()) {
    const auto found = std::ranges::find(servers, last, &backend::Server::id);
    if (found != servers.end() && runnable(*found)) return *found;
  }

  std::vector<const backend::Server*> collected;
  for (const backend::Server& server : servers) {
    if (runnable(server)) collected.push_back(&server);
  }
  // The filter is dropped but Usable is not, so a list of nothing but premium servers still gives
  // one, and the caller can say why it is refused.
  if (collected.empty()) {
    for (const backend::Server& server : servers) {
      if (Usable(server, engines)) collected.push_back(&server);
    }
  }
  if (collected.empty()) return std::nullopt;

  size_t index = 0;
  if (pick) {
    index = pick(collected.size());
    // `pick` must return less than the count it was given.
    CHECK(index < collected.size());
  } else {
    index = static_cast<size_t>(RandomBelow(collected.size()));
  }
  return *collected[index];
}

proto::Error Classify(const Error& error, const std::function<bool()>& online) {
  // A record found inside the error was named where the failure happened, so it goes first and is
  // passed on without the text wrapped around it.
  if (const auto* record = error.As<proto::Error>()) return *record;
  if (error.Is(kErrCanceled)) return {"internal", "cancelled"};
  if (error.Is(platform::kErrUnsupported)) return {"unsupported", platform::kErrUnsupported.text()};
  if (const auto kind = session::KindOf(error)) {
    std::string code = "server_unavailable";
    if (*kind == session::Kind::kLoginRejected) {
      code = "login_rejected";
    } else if ((*kind == session::Kind::kTimedOut || *kind == session::Kind::kNodeNotReached) &&
               !online()) {
      code = "no_network";
    }
    const auto* node = error.As<session::NodeError>();
    return {code, node ? node->ToError().text() : error.text()};
  }
  if (error.As<backend::ApiError>()) return backend::ProtoError(error);

  proto::Error mapped = backend::ProtoError(error);
  if (mapped.code == "backend_unreachable") {
    if (!online()) mapped.code = "no_network";
    return mapped;
  }
  return {"internal", error.text()};
}

bool EndsTheCandidates(const std::string& code) {
  // These two extra codes end the round of protocols but are not final, so a kept target is still
  // tried again later.
  return Final(code) || code == "backend_unreachable" || code == "no_network";
}

bool Final(const std::string& code) {
  static constexpr std::string_view kFinal[] = {"unsupported", "device_limit", "not_signed_in",
                                                "premium_required", "permission_denied"};
  return std::ranges::count(kFinal, code) > 0;
}

}  // namespace brindlex::tunnel
