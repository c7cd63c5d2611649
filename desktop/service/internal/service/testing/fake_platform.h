/*
 * Stands in for the operating system's networking in service tests: a test sets the firewall
 * status and the tunnel support, and the service reads them back through the Platform interface.
 * One mutex guards both settings and the count of reads. Opening a tunnel or dialing outside fails
 * with kErrUnsupported.
 */
#pragma once

#include <mutex>

#include "desktop/service/internal/platform/platform.h"

namespace brindlex::service {

// A platform that cannot make tunnels, and reports the firewall it is told to. Safe on any
// thread.
class FakePlatform final : public platform::Platform {
 public:
  // Changes what FirewallStatus reports from the next read on. The override of the same name that
  // takes a policy accepts it and leaves this status alone.
  void SetFirewall(Result<platform::FirewallStatus> status) {
    const std::lock_guard lock(mutex_);
    firewall_ = std::move(status);
  }
  void SetSupported(bool supported) {
    const std::lock_guard lock(mutex_);
    supported_ = supported;
  }
  int firewall_reads() const {
    const std::lock_guard lock(mutex_);
    return firewall_reads_;
  }

  Result<> BindOutside(std::string_view, std::string_view, http::NativeSocket) override {
    return {};
  }
  Notifier& Changes() override { return changes_; }
  void Close() override {}
  Result<http::Socket> DialOutside(const Context&, std::string_view, std::string_view) override {
    return platform::kErrUnsupported;
  }
  Result<platform::FirewallStatus> FirewallStatus() override {
    const std::lock_guard lock(mutex_);
    // Counted even when the status is an error, so a test can tell how often it was asked for.
    ++firewall_reads_;
    return firewall_;
  }
  bool Local(const IpAddr&) override { return false; }
  std::string NetworkID() override { return ""; }
  Result<std::unique_ptr<platform::Tunnel>> OpenTunnel(int) override {
    return platform::kErrUnsupported;
  }
  Result<std::unique_ptr<platform::Tunnel>> OpenTunnelWith(int, const CreateAdapter&) override {
    return platform::kErrUnsupported;
  }
  Result<> SetFirewall(const firewall::Policy&, const platform::Tunnel*) override { return {}; }
  bool Supported() override {
    const std::lock_guard lock(mutex_);
    return supported_;
  }

 private:
  mutable std::mutex mutex_;
  // Until a test sets something else, a read succeeds with a default status.
  Result<platform::FirewallStatus> firewall_ = platform::FirewallStatus{};
  int firewall_reads_ = 0;
  bool supported_ = false;
  Notifier changes_;
};

}  // namespace brindlex::service
