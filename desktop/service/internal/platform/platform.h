#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/socket.h"
#include "base/http/transport.h"
#include "base/ip.h"
#include "base/log.h"
#include "brindlewg/conn/bind.h"
#include "brindlewg/tun/device.h"
#include "desktop/service/internal/firewall/policy.h"
#include "desktop/service/internal/platform/filters/firewall_status.h"

namespace brindlex::platform {

inline constexpr std::string_view kAdapterName = "Brindlex";

inline const Error kErrUnsupported{"platform: tunnels are not supported on this system yet"};
inline const Error kErrNoNetworkOutside{"platform: no network outside the tunnel"};

// What the tunnel adapter is to carry.
struct Network {
  std::vector<Prefix> addresses;
  std::vector<Prefix> routes;
  std::vector<IpAddr> dns;
  int mtu = 0;  // left as it is unless positive

  bool operator==(const Network&) const = default;
};

struct Health {
  bool ipv6 = false;  // IPv6 traffic can use the tunnel
};

// An open tunnel adapter. It must not outlive its platform, and closes when destroyed. Configure
// and Close are for one thread at a time; the rest is safe on any.
class Tunnel {
 public:
  virtual ~Tunnel() = default;

  // Fails unless the adapter still carries what Configure last asked for and IPv4 traffic leaves
  // through it. Only reads the system's tables.
  virtual Result<Health> Check() = 0;

  // Takes the routes and name servers off the adapter. The packet device stays open: whoever took
  // it closes it. Later calls do nothing.
  virtual void Close() = 0;

  // Replaces the adapter's routes, addresses and name servers. A failure undoes nothing.
  virtual Result<> Configure(const Network& network) = 0;

  // Null for an adapter that something else created.
  virtual std::shared_ptr<tun::Device> Device() = 0;

  virtual std::string Name() = 0;

  // Ties the open sockets of `bind`, if there is one, to the physical interfaces.
  virtual Result<> Pin(conn::BindSocketToInterface* bind) = 0;
};

// The service's one handle on the machine's network. Safe on any thread; it closes when destroyed.
class Platform {
 public:
  // Must leave an adapter of that name in place, or fail.
  using CreateAdapter = std::function<Result<>(std::string_view name)>;

  virtual ~Platform() = default;

  // An http::SocketControl that ties the socket to the physical interface. It does nothing while
  // there is no tunnel, or when `address` is on this machine.
  virtual Result<> BindOutside(std::string_view network, std::string_view address,
                               http::NativeSocket socket) = 0;

  // A hint, for one listener, that the physical network may have changed.
  virtual Notifier& Changes() = 0;

  // Stops watching the network and ends the filters that are not persistent.
  virtual void Close() = 0;

  // An http::DialFunc that connects outside the tunnel. A name is looked up outside it too, and its
  // IPv4 addresses are tried first, each for ten seconds.
  virtual Result<http::Socket> DialOutside(const Context& ctx, std::string_view network,
                                           std::string_view address) = 0;

  // Reads the filters back. If they are not as they were set, the next SetFirewall sets them all
  // again, even for the same policy.
  virtual Result<platform::FirewallStatus> FirewallStatus() = 0;

  // Whether `addr` is a loopback address or one of this machine's.
  virtual bool Local(const IpAddr& addr) = 0;

  // Names the physical IPv4 network by its interface, gateways and subnets; empty without one.
  virtual std::string NetworkID() = 0;

  // Creates the adapter and makes it the current tunnel.
  virtual Result<std::unique_ptr<Tunnel>> OpenTunnel(int mtu) = 0;

  // Adopts the adapter that `create` makes, which also chooses its MTU.
  virtual Result<std::unique_ptr<Tunnel>> OpenTunnelWith(int mtu, const CreateAdapter& create) = 0;

  // Puts `policy` in force without a gap. `tunnel` may be null. After a failure, the filters of the
  // last committed transaction hold.
  virtual Result<> SetFirewall(const firewall::Policy& policy, const Tunnel* tunnel) = 0;

  // Whether this system can make tunnels.
  virtual bool Supported() = 0;
};

// This machine's platform.
Result<std::unique_ptr<Platform>> New(Logger log);

// The account API's client, which goes outside the tunnel. `platform` must outlive it.
std::unique_ptr<http::Transport> HTTPClient(Platform& platform);

}  // namespace brindlex::platform
