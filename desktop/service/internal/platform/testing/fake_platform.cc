/*
 * An in-memory Platform and Tunnel for tests: they record what they are asked to do and answer
 * with what the test has set. Opening a tunnel gives it a fresh luid and makes it the current one;
 * closing it reports back to the platform, which therefore must outlive its tunnels. Each object
 * guards its state with its own mutex, and the callbacks a test supplies run with that mutex
 * released.
 */
#include "desktop/service/internal/platform/testing/fake_platform.h"

#include <algorithm>
#include <utility>

#include "brindlewg/tun/testing/fake_device.h"

namespace brindlex::platform {

FakeTunnel::FakeTunnel(FakePlatform& platform, uint64_t luid, std::shared_ptr<tun::Device> device)
    : platform_(platform), luid_(luid), device_(std::move(device)) {}

Result<Health> FakeTunnel::Check() {
  const std::scoped_lock lock(mutex_);
  // Being closed outweighs any health the test has set.
  if (closed_) return Error("platform: the adapter is gone");
  return health_;
}

void FakeTunnel::Close() {
  {
    const std::scoped_lock lock(mutex_);
    // Only the first call goes on, so the platform hears of each tunnel's closing once.
    if (std::exchange(closed_, true)) return;
  }
  // Called after the tunnel's lock is released, as the platform takes its own.
  platform_.TunnelClosed(luid_);
}

Result<> FakeTunnel::Configure(const Network& network) {
  const std::scoped_lock lock(mutex_);
  // Recorded before the failure is looked at, so a failed attempt shows up in configured() too.
  configured_.push_back(network);
  // The exchange uses the failure up: the next Configure succeeds.
  if (configure_failure_) return *std::exchange(configure_failure_, std::nullopt);
  return {};
}

Result<> FakeTunnel::Pin(conn::BindSocketToInterface* bind) {
  const std::scoped_lock lock(mutex_);
  if (bind != nullptr) ++pins_;
  return {};
}

std::vector<Network> FakeTunnel::configured() {
  const std::scoped_lock lock(mutex_);
  return configured_;
}

bool FakeTunnel::closed() {
  const std::scoped_lock lock(mutex_);
  return closed_;
}

int FakeTunnel::pins() {
  const std::scoped_lock lock(mutex_);
  return pins_;
}

void FakeTunnel::SetHealth(Result<Health> health) {
  const std::scoped_lock lock(mutex_);
  health_ = std::move(health);
}

void FakeTunnel::FailNextConfigure(Error error) {
  const std::scoped_lock lock(mutex_);
  configure_failure_ = std::move(error);
}

Result<> FakePlatform::BindOutside(std::string_view /*network*/, std::string_view address,
                                   http::NativeSocket /*socket*/) {
  const std::scoped_lock lock(mutex_);
  // Recorded only while a tunnel is current. Addresses of this machine are recorded as well, since
  // local_ is not consulted.
  if (current_tunnel_ != 0) bound_outside_.emplace_back(address);
  return {};
}

void FakePlatform::Close() {
  const std::scoped_lock lock(mutex_);
  closed_ = true;
  // Dynamic filters end with the platform; persistent ones stay.
  if (!policy_.persistent) policy_ = {};
}

Result<http::Socket> FakePlatform::DialOutside(const Context& ctx, std::string_view network,
                                               std::string_view address) {
  // Copied out under the lock and called without it, so a dial may block or call back into the
  // platform.
  http::DialFunc dial;
  {
    const std::scoped_lock lock(mutex_);
    dial = dial_;
  }
  if (!dial) return Error("platform: the fake platform dials nowhere");
  return dial(ctx, network, address);
}

Result<platform::FirewallStatus> FakePlatform::FirewallStatus() {
  const std::scoped_lock lock(mutex_);
  // A status set by the test wins, errors included; otherwise it is worked out from the last
  // policy that was accepted.
  if (status_) return *status_;
  return platform::FirewallStatus{
      .blocked = policy_.mode == firewall::Mode::kBlock,
      .persistent = policy_.mode != firewall::Mode::kOff && policy_.persistent,
  };
}

bool FakePlatform::Local(const IpAddr& addr) {
  const IpAddr unmapped = addr.Unmap();
  if (unmapped.IsLoopback()) return true;
  const std::scoped_lock lock(mutex_);
  return std::ranges::find(local_, unmapped) != local_.end();
}

std::string FakePlatform::NetworkID() {
  const std::scoped_lock lock(mutex_);
  return network_id_;
}

Result<std::unique_ptr<Tunnel>> FakePlatform::OpenTunnel(int mtu) {
  return OpenTunnelWith(mtu, nullptr);
}

Result<std::unique_ptr<Tunnel>> FakePlatform::OpenTunnelWith(int mtu, const CreateAdapter& create) {
  {
    const std::scoped_lock lock(mutex_);
    // Checked first, so an unsupported platform leaves a pending open failure unused for a later
    // call.
    if (!supported_) return kErrUnsupported;
    if (open_failure_) return *std::exchange(open_failure_, std::nullopt);
  }
  // Runs without the lock. If it fails, no luid is used and the current tunnel stays as it was.
  if (create) RETURN_IF_ERROR(create(kAdapterName));

  std::shared_ptr<tun::Device> device;
  // Only a tunnel made without a callback has a device; an adopted one returns null. An mtu of 0
  // becomes the default, 1380 stays 1380.
  if (!create) device = std::make_shared<tun::FakeDevice>(mtu > 0 ? mtu : tun::kDefaultMTU);
  const std::scoped_lock lock(mutex_);
  // Luids are not reused, so a late close of an old tunnel cannot match a newer one.
  const uint64_t luid = next_luid_++;
  current_tunnel_ = luid;
  ++tunnels_opened_;
  return std::make_unique<FakeTunnel>(*this, luid, std::move(device));
}

Result<> FakePlatform::SetFirewall(const firewall::Policy& policy, const Tunnel* tunnel) {
  const auto* fake = dynamic_cast<const FakeTunnel*>(tunnel);
  const std::scoped_lock lock(mutex_);
  // A null tunnel, one of another type or one of another platform is recorded as 0.
  const uint64_t luid = fake != nullptr && fake->platform() == this ? fake->luid() : 0;
  firewall_calls_.push_back({.policy = policy, .tunnel = luid});
  // Unlike the open and configure failures, this one stays until FailFirewall(std::nullopt). The
  // call is already recorded, but policy_ keeps the last accepted policy.
  if (firewall_failure_) return *firewall_failure_;
  policy_ = policy;
  return {};
}

bool FakePlatform::Supported() {
  const std::scoped_lock lock(mutex_);
  return supported_;
}

void FakePlatform::ChangeNetwork(std::string id) {
  {
    const std::scoped_lock lock(mutex_);
    network_id_ = std::move(id);
  }
  // Comes after the new id is stored, so a listener that wakes reads the new one.
  changes_.Notify();
}

void FakePlatform::SetSupported(bool supported) {
  const std::scoped_lock lock(mutex_);
  supported_ = supported;
}

void FakePlatform::SetLocal(std::vector<IpAddr> addresses) {
  for (IpAddr& addr : addresses) addr = addr.Unmap();
  const std::scoped_lock lock(mutex_);
  local_ = std::move(addresses);
}

void FakePlatform::FailNextOpen(Error error) {
  const std::scoped_lock lock(mutex_);
  open_failure_ = std::move(error);
}

void FakePlatform::FailFirewall(std::optional<Error> error) {
  const std::scoped_lock lock(mutex_);
  firewall_failure_ = std::move(error);
}

void FakePlatform::SetFirewallStatus(std::optional<Result<platform::FirewallStatus>> status) {
  const std::scoped_lock lock(mutex_);
  status_ = std::move(status);
}

void FakePlatform::SetDial(http::DialFunc dial) {
  const std::scoped_lock lock(mutex_);
  dial_ = std::move(dial);
}

firewall::Policy FakePlatform::policy() {
  const std::scoped_lock lock(mutex_);
  return policy_;
}

std::vector<FakePlatform::FirewallCall> FakePlatform::firewall_calls() {
  const std::scoped_lock lock(mutex_);
  return firewall_calls_;
}

uint64_t FakePlatform::current_tunnel() {
  const std::scoped_lock lock(mutex_);
  return current_tunnel_;
}

int FakePlatform::tunnels_opened() {
  const std::scoped_lock lock(mutex_);
  return tunnels_opened_;
}

std::vector<std::string> FakePlatform::bound_outside() {
  const std::scoped_lock lock(mutex_);
  return bound_outside_;
}

bool FakePlatform::closed() {
  const std::scoped_lock lock(mutex_);
  return closed_;
}

void FakePlatform::TunnelClosed(uint64_t luid) {
  const std::scoped_lock lock(mutex_);
  // A tunnel that has since been replaced leaves the current one alone.
  if (current_tunnel_ == luid) current_tunnel_ = 0;
}

}  // namespace brindlex::platform
