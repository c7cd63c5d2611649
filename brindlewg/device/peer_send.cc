// A peer's outgoing packets: staged until there is a session, numbered, sealed and sent in order.

#include <algorithm>

#include "brindlewg/device/peer.h"

namespace brindlex::device {
namespace {

constexpr size_t kMaxStagedPackets = 128;

// The next counter of a keypair that may still be used for sending.
std::optional<uint64_t> TakeCounter(Keypair& keypair) {
  uint64_t counter = keypair.send_nonce;
  do {
    if (counter >= kRejectAfterMessages) return std::nullopt;
  } while (!keypair.send_nonce.compare_exchange_weak(counter, counter + 1));
  return counter;
}

}  // namespace

void Peer::StagePacket(PacketList& one) {
  const std::lock_guard lock(staged_mutex_);
  if (!is_running_) return;

  staged_.splice(staged_.end(), one);
  if (staged_.size() > kMaxStagedPackets) {
    PacketList oldest;
    oldest.splice(oldest.end(), staged_, staged_.begin());
    core_.pool.Put(oldest);
  }
}

void Peer::SendKeepalive() {
  if (const std::lock_guard lock(staged_mutex_); staged_.empty() && is_running_) {
    staged_ = core_.pool.Get();
    Packet& keepalive = staged_.front();
    keepalive.offset = 0;
    keepalive.size = 0;
    keepalive.is_keepalive = true;
    core_.log.Verbosef("{} - Sending keepalive packet", name_);
  }
  SendStagedPackets();
}

void Peer::SendStagedPackets() {
  if (!QueueStagedPackets()) SendHandshakeInitiation(/*is_retry=*/false);
}

// False if packets are left for want of a usable keypair.
bool Peer::QueueStagedPackets() {
  const std::lock_guard lock(staged_mutex_);
  if (staged_.empty() || !core_.IsUp()) return true;

  const std::shared_ptr<Keypair> keypair = keypairs_.Current();
  if (!keypair || core_.clock.Since(keypair->created) >= core_.timings.KeypairLifetime()) {
    return false;
  }

  while (!staged_.empty()) {
    const std::optional<uint64_t> counter = TakeCounter(*keypair);
    if (!counter) return false;

    Packet& packet = staged_.front();
    packet.keypair = keypair;
    packet.counter = *counter;
    packet.udp_window = &udp_window_;
    if (!outbound_.Push(staged_)) core_.pool.Put(staged_);
  }
  return true;
}

void Peer::FlushStagedPackets() {
  const std::lock_guard lock(staged_mutex_);
  core_.pool.Put(staged_);
}

void Peer::RoutineSequentialSender() {
  core_.log.Verbosef("{} - Routine: sequential sender - started", name_);
  Sealer sealer(core_.shaping, core_.mtu, core_.log);

  for (PacketList run = outbound_.PopRun(); !run.empty(); run = outbound_.PopRun()) {
    // Before sending, since the answer that clears a timer may come before the send returns.
    TimersAnyAuthenticatedPacketTraversal();
    TimersAnyAuthenticatedPacketSent();
    if (!std::ranges::all_of(run, &Packet::is_keepalive)) TimersDataSent();

    bool any_sent = false;
    for (Packet& packet : run) {
      core_.encryption.Await(packet, sealer);
      if (packet.dropped || !is_running_) continue;

      const Result<> sent = SendBuffers(std::array{Bytes(packet.bytes())});
      if (!sent) core_.log.Errorf("{} - Failed to send data packets: {}", name_, sent.error());
      any_sent = any_sent || sent;
    }

    core_.pool.Put(run);
    if (any_sent) KeepKeyFreshSending();
  }
  core_.log.Verbosef("{} - Routine: sequential sender - stopped", name_);
}

void Peer::KeepKeyFreshSending() {
  const std::shared_ptr<Keypair> keypair = keypairs_.Current();
  if (!keypair) return;

  const bool is_old = keypair->is_initiator && core_.clock.Since(keypair->created) >
                                                   core_.timings.KeyRefreshTimeoutSending();
  if (is_old || keypair->send_nonce > kRekeyAfterMessages) {
    SendHandshakeInitiation(/*is_retry=*/false);
  }
}

}  // namespace brindlex::device
