#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/log.h"
#include "brindlewg/tun/driver.h"
#include "desktop/service/internal/platform/firewall.h"
#include "desktop/service/internal/platform/platform.h"
#include "os/network/ip_helper.h"

// The one implementation of Platform, over the seams of the machine: IP Helper, the filtering
// engine and the adapter driver.
namespace brindlex::platform {

// The interface that carries a family's default traffic, the tunnel left out; zeros for none.
struct Chosen {
  os::Luid luid = 0;
  uint32_t index = 0;
};

// Whether the adapter driver is there; the message names where it is looked for.
Result<> DriverPresent();

class NetworkPlatform final : public Platform {
  struct Key {
    explicit Key() = default;
  };

 public:
  // Watches the network at once. Each seam must outlive the platform. `driver_present` tells
  // whether an adapter can be made at all.
  static Result<std::unique_ptr<NetworkPlatform>> Open(
      Logger log, os::IpHelper& ip, os::FilterEngine& engine, tun::Driver& driver,
      std::function<Result<>()> driver_present = DriverPresent);
  // Made by Open.
  NetworkPlatform(Key, Logger log, os::IpHelper& ip, os::FilterEngine& engine, tun::Driver& driver,
                  std::function<Result<>()> driver_present)
      : log_(std::move(log)),
        ip_(ip),
        driver_(driver),
        driver_present_(std::move(driver_present)),
        firewall_(engine, log_) {}
  ~NetworkPlatform() override { Close(); }

  Result<> BindOutside(std::string_view network, std::string_view address,
                       http::NativeSocket socket) override;
  Notifier& Changes() override { return changes_; }
  void Close() override;
  Result<http::Socket> DialOutside(const Context& ctx, std::string_view network,
                                   std::string_view address) override;
  Result<platform::FirewallStatus> FirewallStatus() override;
  bool Local(const IpAddr& addr) override;
  std::string NetworkID() override;
  Result<std::unique_ptr<Tunnel>> OpenTunnel(int mtu) override;
  Result<std::unique_ptr<Tunnel>> OpenTunnelWith(int mtu, const CreateAdapter& create) override;
  Result<> SetFirewall(const firewall::Policy& policy, const Tunnel* tunnel) override;
  bool Supported() override { return true; }

  // The LAN networks the machine is attached to, on interfaces other than the one named `skip`.
  std::vector<Prefix> Attached(std::string_view skip);

  Chosen DefaultInterface(os::Family family, os::Luid skip);
  os::Luid CurrentTunnel();

 private:
  friend class PlatformTunnel;

  // Called with mu_ held, or before the object is shared.
  std::string Fingerprint();
  bool ToThisMachine(std::string_view address);
  void RouteChanged(const Prefix& destination);
  void AddressChanged(os::Luid luid, os::Change change);
  Result<std::unique_ptr<Tunnel>> Adopt(os::Luid luid, std::shared_ptr<tun::Device> device);
  void TunnelClosed(os::Luid luid);

  const Logger log_;
  os::IpHelper& ip_;
  tun::Driver& driver_;
  const std::function<Result<>()> driver_present_;
  Notifier changes_;
  std::unique_ptr<os::Watch> routes_;
  std::unique_ptr<os::Watch> addresses_;

  std::mutex mu_;  // guards all below
  Firewall firewall_;
  os::Luid tunnel_ = 0;
  std::string last_seen_;
};

}  // namespace brindlex::platform
