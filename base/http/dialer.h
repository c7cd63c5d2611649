#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/http/socket.h"
#include "base/ip.h"

namespace brindlex::http {

// Runs on each new socket before it connects, and can refuse it. `network` is "tcp4", "tcp6",
// "udp4" or "udp6", and `address` the address and port that the socket is about to use.
using SocketControl =
    std::function<Result<>(std::string_view network, std::string_view address, NativeSocket)>;

// Opens a connection to "host:port". `network` is "tcp".
using DialFunc = std::function<Result<Socket>(const Context&, std::string_view network,
                                              std::string_view address)>;

// A DialFunc whose every socket passes `control`, those to name servers included. Safe on any
// thread.
//
//   NewClient({.dial = Dialer{.control = bind_outside}});
struct Dialer {
  SocketControl control = nullptr;

  // For each address. Passing it is a kErrDeadlineExceeded.
  Duration timeout = 10s;

  // In place of the name servers of the system's network configuration.
  std::vector<AddrPort> name_servers = {};

  Clock* clock = &Clock::System();

  // Tries the host's addresses in turn, IPv4 first, and fails with the last one's error. An empty
  // host, as in ":443", is this machine's loopback.
  Result<Socket> operator()(const Context& ctx, std::string_view network,
                            std::string_view address) const;

  // The addresses of both families, from the hosts file or from this process's own queries, never
  // through the system's resolver service. An address literal stands for itself.
  Result<std::vector<IpAddr>> Lookup(const Context& ctx, std::string_view host) const;
};

}  // namespace brindlex::http
