// A peer's life cycle, settings and endpoint.

#include "brindlewg/device/peer.h"

#include <functional>

#include "base/codec.h"
#include "base/thread_name.h"

namespace brindlex::device {
namespace {

std::string ShortName(const NoisePublicKey& key) {
  const std::string text = Base64Encode(key, Base64::kRawStandard);
  return fmt::format("peer({}…{})", text.substr(0, 4), text.substr(text.size() - 4));
}

}  // namespace

Peer::Peer(Core& core, const Identity& own, const NoisePublicKey& public_key)
    : core_(core),
      public_key_(public_key),
      name_(ShortName(public_key)),
      number_(++core.peers_made),
      handshake_(own, public_key),
      keypairs_(core.index_table),
      cookies_(core.clock, public_key),
      outbound_(&core.encryption),
      inbound_(&core.decryption),
      retransmit_handshake_(core.clock, std::bind_front(&Peer::ExpiredRetransmitHandshake, this)),
      send_keepalive_(core.clock, std::bind_front(&Peer::ExpiredSendKeepalive, this)),
      new_handshake_(core.clock, std::bind_front(&Peer::ExpiredNewHandshake, this)),
      zero_key_material_(core.clock, std::bind_front(&Peer::ExpiredZeroKeyMaterial, this)),
      persistent_keepalive_(core.clock, std::bind_front(&Peer::ExpiredPersistentKeepalive, this)) {}

void Peer::Start() {
  if (core_.IsClosed() || is_running_) return;
  core_.log.Verbosef("{} - Starting", name_);

  {
    const std::lock_guard lock(handshake_mutex_);
    last_sent_handshake_.reset();
  }
  TimersStart();

  outbound_.Open();
  inbound_.Open();
  sender_ = std::jthread([this] {
    NameThisThread(fmt::format("wg.peer.tx.{}", number_));
    RoutineSequentialSender();
  });
  receiver_ = std::jthread([this] {
    NameThisThread(fmt::format("wg.peer.rx.{}", number_));
    RoutineSequentialReceiver();
  });
  is_running_ = true;
}

void Peer::Stop() {
  if (!is_running_.exchange(false)) return;
  core_.log.Verbosef("{} - Stopping", name_);

  inbound_.Close();
  outbound_.Close();
  receiver_.join();
  sender_.join();

  TimersStop();
  ZeroAndFlushAll();
}

void Peer::ZeroAndFlushAll() {
  {
    const std::lock_guard lock(handshake_mutex_);
    ClearHandshakeLocked();
    keypairs_.Clear();
  }
  FlushStagedPackets();
}

bool Peer::HasLiveKeypair() const {
  const std::shared_ptr<Keypair> keypair = keypairs_.Current();
  return keypair && core_.clock.Since(keypair->created) <= core_.timings.KeypairLifetime();
}

void Peer::SetIdentity(const Identity& own) {
  const std::lock_guard lock(handshake_mutex_);
  ClearHandshakeLocked();
  handshake_.SetIdentity(own);
  last_sent_handshake_.reset();
  keypairs_.Expire();
}

void Peer::SetPresharedKey(const NoisePresharedKey& key) {
  const std::lock_guard lock(handshake_mutex_);
  handshake_.set_preshared_key(key);
}

NoisePresharedKey Peer::preshared_key() const {
  const std::lock_guard lock(handshake_mutex_);
  return handshake_.preshared_key();
}

void Peer::SetEndpoint(const conn::Endpoint& endpoint) {
  const std::lock_guard lock(endpoint_mutex_);
  endpoint_ = endpoint;
}

void Peer::SetEndpointFromPacket(const conn::Endpoint& source) {
  const std::lock_guard lock(endpoint_mutex_);
  if (disable_roaming_) return;

  // Every datagram counts as coming over a new path, even from the same address.
  udp_window_.store(kDefaultUdpWindow, std::memory_order_relaxed);
  endpoint_ = source;
}

void Peer::DisableRoaming() {
  const std::lock_guard lock(endpoint_mutex_);
  disable_roaming_ = endpoint_.has_value();
}

std::optional<conn::Endpoint> Peer::endpoint() const {
  const std::lock_guard lock(endpoint_mutex_);
  return endpoint_;
}

Result<> Peer::SendBuffers(std::span<const Bytes> datagrams) {
  if (core_.IsClosed()) return {};

  const std::optional<conn::Endpoint> destination = endpoint();
  if (!destination) return Error("no known endpoint for peer");
  RETURN_IF_ERROR(core_.Send(datagrams, *destination));

  for (const Bytes datagram : datagrams) tx_bytes_ += datagram.size();
  return {};
}

}  // namespace brindlex::device
