#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/http/dialer.h"
#include "desktop/service/internal/platform/platform.h"

// A platform in memory for the components above it. It changes nothing on the machine: it records
// what it was asked, answers what the test set, and fails where the test told it to.
namespace brindlex::platform {

class FakePlatform;

// A tunnel of a FakePlatform. Safe on any thread.
class FakeTunnel final : public Tunnel {
 public:
  FakeTunnel(FakePlatform& platform, uint64_t luid, std::shared_ptr<tun::Device> device);
  ~FakeTunnel() override { Close(); }

  Result<Health> Check() override;
  void Close() override;
  Result<> Configure(const Network& network) override;
  std::shared_ptr<tun::Device> Device() override { return device_; }
  std::string Name() override { return std::string(kAdapterName); }
  Result<> Pin(conn::BindSocketToInterface* bind) override;

  uint64_t luid() const { return luid_; }
  const FakePlatform* platform() const { return &platform_; }

  // What Configure was given, in order.
  std::vector<Network> configured();
  bool closed();
  int pins();

  // Check answers this until changed; by default a healthy tunnel without IPv6.
  void SetHealth(Result<Health> health);
  // The next Configure fails with this once.
  void FailNextConfigure(Error error);

 private:
  FakePlatform& platform_;
  const uint64_t luid_;
  const std::shared_ptr<tun::Device> device_;

  std::mutex mutex_;
  std::vector<Network> configured_;
  Result<Health> health_ = Health{};
  std::optional<Error> configure_failure_;
  bool closed_ = false;
  int pins_ = 0;
};

class FakePlatform final : public Platform {
 public:
  // One call of SetFirewall.
  struct FirewallCall {
    firewall::Policy policy;
    uint64_t tunnel = 0;  // the luid of the fake tunnel passed, 0 for none or another's
  };

  FakePlatform() = default;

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
  bool Supported() override;

  // Stands for a change of the physical network: sets the network id and signals.
  void ChangeNetwork(std::string id);

  void SetSupported(bool supported);
  void SetLocal(std::vector<IpAddr> addresses);

  // The next OpenTunnel or OpenTunnelWith fails with this once.
  void FailNextOpen(Error error);
  // Every SetFirewall fails with this, leaving the policy in force as it was, until cleared.
  void FailFirewall(std::optional<Error> error);
  // FirewallStatus answers this in place of what the last policy makes, until cleared.
  void SetFirewallStatus(std::optional<Result<platform::FirewallStatus>> status);

  // DialOutside calls this; without one it fails.
  void SetDial(http::DialFunc dial);

  // The policy in force, from the last SetFirewall that succeeded; mode off before any.
  firewall::Policy policy();
  std::vector<FirewallCall> firewall_calls();
  // The luid of the current tunnel, 0 for none.
  uint64_t current_tunnel();
  int tunnels_opened();
  // The addresses that BindOutside was asked about while a tunnel was current.
  std::vector<std::string> bound_outside();
  bool closed();

 private:
  friend class FakeTunnel;

  void TunnelClosed(uint64_t luid);

  Notifier changes_;
  std::mutex mutex_;
  bool supported_ = true;
  bool closed_ = false;
  std::string network_id_ = "1|192.168.1.1|192.168.1.0/24";
  std::vector<IpAddr> local_;
  std::optional<Error> open_failure_;
  std::optional<Error> firewall_failure_;
  std::optional<Result<platform::FirewallStatus>> status_;
  http::DialFunc dial_;
  firewall::Policy policy_;
  std::vector<FirewallCall> firewall_calls_;
  uint64_t current_tunnel_ = 0;
  uint64_t next_luid_ = 1000;
  int tunnels_opened_ = 0;
  std::vector<std::string> bound_outside_;
};

}  // namespace brindlex::platform
