#pragma once

#include <memory>
#include <mutex>

#include "desktop/service/internal/platform/network_platform.h"

namespace brindlex::platform {

// The tunnel adapter "Brindlex": what the controller asks it to carry, put on and taken off.
class PlatformTunnel final : public Tunnel {
 public:
  PlatformTunnel(NetworkPlatform& platform, os::Luid luid, std::shared_ptr<tun::Device> device)
      : platform_(platform), luid_(luid), device_(std::move(device)) {}
  ~PlatformTunnel() override { Close(); }

  Result<Health> Check() override;
  void Close() override;
  Result<> Configure(const Network& network) override;
  std::shared_ptr<tun::Device> Device() override { return device_; }
  std::string Name() override { return std::string(kAdapterName); }
  Result<> Pin(conn::BindSocketToInterface* bind) override;

  const NetworkPlatform* owner() const { return &platform_; }
  os::Luid luid() const { return luid_; }

 private:
  Result<> ConfigureFamily(const Network& network, os::Family family, bool& ipv6);

  NetworkPlatform& platform_;
  const os::Luid luid_;
  const std::shared_ptr<tun::Device> device_;

  std::mutex mu_;  // guards the three below; never held with the platform's lock
  Network network_;
  bool ipv6_ = false;
  bool closed_ = false;
};

// Whether the lists name the same servers, in any order and with repeats; the placeholders that
// Windows lists for an adapter without IPv6 servers do not count.
bool SameServers(std::span<const IpAddr> a, std::span<const IpAddr> b);

// Fails unless `route` names `luid` for every address.
Result<> LeavesBy(os::Luid luid, std::span<const IpAddr> addresses,
                  const std::function<Result<os::Luid>(const IpAddr&)>& route);

}  // namespace brindlex::platform
