/*
 * Turns a "host:port" text into a connected socket by trying the host's addresses one after
 * another. The call operator parses the text, gathers and orders the candidates, and hands each to
 * Connect, which starts one attempt and waits on a Poller between checks. The first socket to
 * connect is returned.
 */
#include "base/http/dialer.h"

#include <algorithm>

#include "base/http/poller.h"
#include "base/text.h"

namespace brindlex::http {
namespace {

// Bounds the wait should the system announce a failed connect to nobody.
constexpr Duration kRecheckInterval = 250ms;

Result<Socket> Connect(const Dialer& dialer, const Context& caller, const AddrPort& target) {
  // The timeout covers one address, so three silent ones can take 30 seconds at the default of 10.
  const CancelContext ctx = WithTimeout(caller, *dialer.clock, dialer.timeout);
  RETURN_IF_ERROR(ctx.Check());

  Poller poller;
  ASSIGN_OR_RETURN(Socket socket, Socket::Open(target.addr.Is6()));
  // Asked before StartConnect, so a refusal ends the attempt with nothing sent.
  if (dialer.control) {
    RETURN_IF_ERROR(
        dialer.control(target.addr.Is6() ? "tcp6" : "tcp4", target.String(), socket.native()));
  }
  RETURN_IF_ERROR(socket.StartConnect(target.addr.String(), target.port));

  while (true) {
    // Looked at before the context, so a connection that completes just as time runs out still
    // counts.
    ASSIGN_OR_RETURN(const bool connected, socket.Connected());
    if (connected) return socket;
    RETURN_IF_ERROR(ctx.Check());

    curl_waitfd writable{static_cast<curl_socket_t>(socket.native()), CURL_WAIT_POLLOUT, 0};
    poller.Wait(ctx, kRecheckInterval, {&writable, 1});
  }
}

}  // namespace

Result<Socket> Dialer::operator()(const Context& ctx, std::string_view network,
                                  std::string_view address) const {
  ASSIGN_OR_RETURN(const HostPort where, SplitHostPort(address));
  const std::optional<uint16_t> port = ParseInt<uint16_t>(where.port);
  if (!port) return Errorf("dial {}: invalid port {}", network, Quote(where.port));

  // As for a listener, no host stands for this machine.
  std::vector<IpAddr> candidates = {IpAddr::MustParse("127.0.0.1"), IpAddr::MustParse("::1")};
  if (!where.host.empty()) {
    ASSIGN_OR_RETURN(candidates, Lookup(ctx, where.host));
  }
  for (IpAddr& candidate : candidates) candidate = candidate.Unmap();
  std::ranges::stable_partition(candidates, &IpAddr::Is4);

  Error last("no address");
  for (const IpAddr& candidate : candidates) {
    const AddrPort target{candidate, *port};
    Result<Socket> socket = Connect(*this, ctx, target);
    if (socket) return socket;

    last = socket.error().Wrap(fmt::format("dial {} {}", network, target));
    // Connect's own timeout does not end `ctx`, so a slow address still lets the next one have its
    // turn.
    if (ctx.Done()) break;
  }
  return last;
}

}  // namespace brindlex::http
