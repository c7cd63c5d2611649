// The device's life cycle, its bind, its identity and its table of peers.

#include "brindlewg/device/device.h"

#include <array>

#include "base/cleanup.h"
#include "base/thread_name.h"

namespace brindlex::device {
namespace {

constexpr size_t kMaxPeers = 1 << 16;

std::string_view Name(DeviceState state) {
  constexpr std::array kNames = {"Down", "Up", "Closed"};
  return kNames[static_cast<size_t>(state)];
}

}  // namespace

Device::Device(Clock& clock, std::shared_ptr<tun::Device> adapter, std::shared_ptr<conn::Bind> bind,
               Logger logger)
    : core_(clock, std::move(adapter), std::move(bind), std::move(logger)),
      cookie_checker_(clock),
      limiter_(clock) {
  if (const Result<int> mtu = core_.tun->MTU()) {
    core_.mtu = static_cast<size_t>(std::max(*mtu, 0));
  } else {
    core_.log.Errorf("Trouble determining MTU, assuming default: {}", mtu.error());
  }

  // An adapter that fails at once closes the device, which must not happen half-way through this.
  const std::lock_guard lock(control_mutex_);
  StartWorkers();
}

Device::~Device() { Close(); }

Result<> Device::Up() { return ChangeState(DeviceState::kUp); }

void Device::Down() { ChangeState(DeviceState::kDown).IgnoreError(); }

Result<> Device::ChangeState(DeviceState wanted) {
  const std::lock_guard lock(control_mutex_);
  const DeviceState old = state();
  if (old == DeviceState::kClosed) {
    core_.log.Verbosef("Interface closed, ignored requested state {}", Name(wanted));
    return {};
  }
  if (old == wanted) return {};

  core_.state = wanted;
  Result<> result = wanted == DeviceState::kUp ? UpLocked() : Result<>();
  if (!result) core_.state = DeviceState::kDown;
  if (!core_.IsUp()) DownLocked();

  core_.log.Verbosef("Interface state was {}, requested {}, now {}", Name(old), Name(wanted),
                     Name(state()));
  return result;
}

Result<> Device::UpLocked() {
  if (Result<> bound = BindUpdateLocked(); !bound) {
    core_.log.Errorf("Unable to update bind: {}", bound.error());
    return bound;
  }

  for (const std::shared_ptr<Peer>& peer : Peers()) {
    peer->Start();
    if (!peer->persistent_keepalive_interval().IsZero()) peer->SendKeepalive();
  }
  return {};
}

void Device::DownLocked() {
  // The device is not up, so this only closes the bind, which cannot fail.
  BindUpdateLocked().IgnoreError();
  for (const std::shared_ptr<Peer>& peer : Peers()) peer->Stop();
}

void Device::Close() {
  const std::lock_guard lock(control_mutex_);
  if (core_.state.exchange(DeviceState::kClosed) == DeviceState::kClosed) return;
  core_.log.Verbosef("Device closing");

  core_.tun->Close();
  DownLocked();
  RemoveAllPeersLocked();

  core_.encryption.Close();
  core_.decryption.Close();
  handshakes_.Close();
  workers_.clear();

  core_.log.Verbosef("Device closed");
  closed_.Set();
}

Result<> Device::BindUpdate() {
  const std::lock_guard lock(control_mutex_);
  return BindUpdateLocked();
}

Result<> Device::BindUpdateLocked() {
  const std::lock_guard rebinding(core_.rebind_mutex);
  const Cleanup next_generation([this] { ++core_.bind_generation; });

  core_.bind->Close();
  StopReceiversLocked();
  return core_.IsUp() ? OpenBindLocked() : Result<>();
}

Result<> Device::OpenBindLocked() {
  ASSIGN_OR_RETURN(conn::Opened opened, core_.bind->Open(std::exchange(port_, 0)));
  port_ = opened.port;
  if (fwmark_ != 0) RETURN_IF_ERROR(core_.bind->SetMark(fwmark_));

  stop_receiving_ = std::make_unique<ReceiveStop>();
  for (conn::ReceiveFunc& socket : opened.receivers) {
    receivers_.emplace_back([this, &stop = *stop_receiving_, socket = std::move(socket)] {
      NameThisThread("wg.recv." + socket.name);
      RoutineReceiveIncoming(stop, socket);
    });
  }
  core_.log.Verbosef("UDP bind has been updated");
  return {};
}

// A receive task may be waiting for room in a peer's queue, which the peer's own traffic frees only
// while it flows.
void Device::StopReceiversLocked() {
  if (!stop_receiving_) return;
  stop_receiving_->requested = true;
  stop_receiving_->event.Set();
  for (const std::shared_ptr<Peer>& peer : Peers()) peer->WakeInbound();
  receivers_.clear();
  stop_receiving_.reset();
}

Result<> Device::BindSetMarkLocked(uint32_t mark) {
  if (std::exchange(fwmark_, mark) == mark || !core_.IsUp()) return {};
  return core_.bind->SetMark(mark);
}

void Device::SetPrivateKeyLocked(const NoisePrivateKey& key) {
  if (key == identity().private_key) return;

  const Identity own = Identity::Of(key);
  RemovePeerLocked(own.public_key);
  {
    const std::lock_guard lock(directory_mutex_);
    identity_ = own;
  }
  cookie_checker_.Init(own.public_key);
  for (const std::shared_ptr<Peer>& peer : Peers()) peer->SetIdentity(own);
}

Identity Device::identity() const {
  const std::lock_guard lock(directory_mutex_);
  return identity_;
}

Result<std::shared_ptr<Peer>> Device::NewPeerLocked(const NoisePublicKey& key) {
  if (core_.IsClosed()) return Error("device closed");
  auto peer = std::make_shared<Peer>(core_, identity(), key);

  const std::lock_guard lock(directory_mutex_);
  if (peers_.size() >= kMaxPeers) return Error("too many peers");
  if (!peers_.try_emplace(key, peer).second) return Error("adding existing peer");
  return peer;
}

std::shared_ptr<Peer> Device::LookupPeer(const NoisePublicKey& key) const {
  const std::lock_guard lock(directory_mutex_);
  const auto found = peers_.find(key);
  return found != peers_.end() ? found->second : nullptr;
}

std::vector<std::shared_ptr<Peer>> Device::Peers() const {
  const std::lock_guard lock(directory_mutex_);
  std::vector<std::shared_ptr<Peer>> peers;
  peers.reserve(peers_.size());
  for (const auto& [key, peer] : peers_) peers.push_back(peer);
  return peers;
}

void Device::RemovePeerLocked(const NoisePublicKey& key) {
  const std::shared_ptr<Peer> peer = LookupPeer(key);
  if (!peer) return;

  core_.allowed_ips.RemoveByPeer(*peer);
  peer->Stop();

  const std::lock_guard lock(directory_mutex_);
  peers_.erase(key);
}

void Device::RemoveAllPeersLocked() {
  for (const std::shared_ptr<Peer>& peer : Peers()) RemovePeerLocked(peer->public_key());
}

void Device::SendKeepalivesToPeersWithCurrentKeypair() {
  if (!core_.IsUp()) return;
  for (const std::shared_ptr<Peer>& peer : Peers()) {
    if (peer->HasLiveKeypair()) peer->SendKeepalive();
  }
}

void Device::DisableSomeRoamingForBrokenMobileSemantics() {
  const std::lock_guard lock(control_mutex_);
  broken_roaming_ = true;
  for (const std::shared_ptr<Peer>& peer : Peers()) peer->DisableRoaming();
}

}  // namespace brindlex::device
