// A peer's incoming transport messages: opened, checked and handed to the adapter in order.

#include "brindlewg/device/ip_header.h"
#include "brindlewg/device/peer.h"

namespace brindlex::device {
namespace {

// A padded keepalive is all zeros, and no IP packet begins with one.
bool IsKeepalive(Bytes content) { return content.empty() || content[0] == 0; }

}  // namespace

void Peer::RoutineSequentialReceiver() {
  core_.log.Verbosef("{} - Routine: sequential receiver - started", name_);
  Opener opener;

  for (PacketList run = inbound_.PopRun(); !run.empty(); run = inbound_.PopRun()) {
    AccountForReceived(run, opener);
    for (Packet& packet : run) {
      if (!packet.dropped && !IsKeepalive(packet.bytes())) Deliver(packet.bytes());
    }
    core_.pool.Put(run);
  }
  core_.log.Verbosef("{} - Routine: sequential receiver - stopped", name_);
}

// Drops what is forged or replayed, and lets the rest move the keys, the endpoint and the timers.
// This comes before any delivery, which may be answered at once.
void Peer::AccountForReceived(PacketList& run, Opener& opener) {
  const Packet* last_valid = nullptr;
  uint64_t received_bytes = 0;
  bool data_received = false;

  for (Packet& packet : run) {
    core_.decryption.Await(packet, opener);
    if (packet.dropped ||
        !packet.keypair->replay_filter.ValidateCounter(packet.counter, kRejectAfterMessages)) {
      packet.dropped = true;
      continue;
    }
    last_valid = &packet;

    if (keypairs_.ReceivedWith(*packet.keypair)) {
      SetEndpointFromPacket(packet.source);
      TimersHandshakeComplete();
      SendStagedPackets();
    }

    RaiseUdpWindow(udp_window_, packet.offset + packet.size);
    received_bytes += packet.size + kTransportOverhead;
    if (IsKeepalive(packet.bytes())) {
      core_.log.Verbosef("{} - Receiving keepalive packet", name_);
    } else {
      data_received = true;
    }
  }
  if (!last_valid) return;

  SetEndpointFromPacket(last_valid->source);
  KeepKeyFreshReceiving();
  TimersAnyAuthenticatedPacketTraversal();
  TimersAnyAuthenticatedPacketReceived();
  if (data_received) TimersDataReceived();
  rx_bytes_ += received_bytes;
}

void Peer::Deliver(Bytes content) {
  const int version = IpHeader::Version(content);
  if (version != 4 && version != 6) {
    return core_.log.Verbosef("Packet with invalid IP version from {}", name_);
  }

  const std::optional<IpHeader> header = IpHeader::Parse(content);
  if (!header || header->total_size < header->header_size || header->total_size > content.size()) {
    return;
  }
  if (!core_.allowed_ips.BelongsTo(header->source, *this)) {
    return core_.log.Verbosef("IPv{} packet with disallowed source address from {}", version,
                              name_);
  }

  const Result<> written = core_.tun->Write(content.first(header->total_size));
  if (!written && !core_.IsClosed()) {
    core_.log.Errorf("Failed to write packets to TUN device: {}", written.error());
  }
}

// A side that only receives would otherwise let its keypair run out unnoticed.
void Peer::KeepKeyFreshReceiving() {
  if (sent_last_minute_handshake_) return;

  const std::shared_ptr<Keypair> keypair = keypairs_.Current();
  if (keypair && keypair->is_initiator &&
      core_.clock.Since(keypair->created) > core_.timings.KeyRefreshTimeoutReceiving()) {
    sent_last_minute_handshake_ = true;
    SendHandshakeInitiation(/*is_retry=*/false);
  }
}

}  // namespace brindlex::device
