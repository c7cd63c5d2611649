// A peer's handshake messages, in and out. Timers are set before a message leaves, because its
// answer may be handled before the send returns.

#include <vector>

#include "brindlewg/device/peer.h"

namespace brindlex::device {

template <typename Message>
ByteVector Peer::Frame(const Shaping& shaping, MessageKind kind, Message message) {
  message.type = shaping.of(kind).type.PickOne();
  cookies_.AddMacs(WireBytes(message));
  return shaping.Frame(kind, WireBytes(message), udp_window_);
}

void Peer::SendHandshakeInitiation(bool is_retry) {
  if (!is_retry) BeginHandshakeSeries();

  const std::optional<MessageInitiation> initiation = CreateInitiationIfDue();
  if (!initiation) return;

  const std::shared_ptr<const Shaping> shaping = core_.shaping.Load();
  std::vector<ByteVector> datagrams = shaping->Preamble(core_.clock.WallNow());
  datagrams.push_back(Frame(*shaping, MessageKind::kInitiation, *initiation));

  TimersAnyAuthenticatedPacketTraversal();
  TimersAnyAuthenticatedPacketSent();
  TimersHandshakeInitiated();

  const std::vector<Bytes> views(datagrams.begin(), datagrams.end());
  if (const Result<> sent = SendBuffers(views); !sent) {
    core_.log.Errorf("{} - Failed to send handshake initiation: {}", name_, sent.error());
  }
}

std::optional<MessageInitiation> Peer::CreateInitiationIfDue() {
  const std::lock_guard lock(handshake_mutex_);
  if (!is_running_) return std::nullopt;

  const Instant now = core_.clock.Now();
  if (last_sent_handshake_ && now - *last_sent_handshake_ < core_.timings.MinHandshakeInterval()) {
    return std::nullopt;
  }
  last_sent_handshake_ = now;

  core_.log.Verbosef("{} - Sending handshake initiation", name_);
  const auto message =
      handshake_.CreateInitiation(NewHandshakeIndexLocked(), core_.clock.WallNow());
  if (!message) {
    core_.log.Errorf("{} - Failed to create initiation message: {}", name_, message.error());
    return std::nullopt;
  }
  return *message;
}

bool Peer::ReceiveInitiation(const OpenedInitiation& initiation, const conn::Endpoint& source) {
  std::unique_lock lock(handshake_mutex_);
  if (!is_running_) return false;

  const Instant now = core_.clock.Now();
  if (const Result<> consumed = handshake_.ConsumeInitiation(initiation, now); !consumed) {
    if (!consumed.Is(kErrNotAuthentic)) {
      core_.log.Verbosef("{} - ConsumeMessageInitiation: {}", name_, consumed.error());
    }
    return false;
  }

  TimersAnyAuthenticatedPacketTraversal();
  TimersAnyAuthenticatedPacketReceived();
  SetEndpointFromPacket(source);
  core_.log.Verbosef("{} - Received handshake initiation", name_);
  rx_bytes_ += sizeof(MessageInitiation);

  last_sent_handshake_ = now;
  core_.log.Verbosef("{} - Sending handshake response", name_);
  const Result<MessageResponse> response = handshake_.CreateResponse(NewHandshakeIndexLocked());
  if (!response) {
    core_.log.Errorf("{} - Failed to create response message: {}", name_, response.error());
  } else if (BeginSymmetricSessionLocked()) {
    lock.unlock();
    SendHandshakeResponse(*response);
  }
  return true;
}

void Peer::SendHandshakeResponse(MessageResponse response) {
  const ByteVector datagram = Frame(*core_.shaping.Load(), MessageKind::kResponse, response);
  TimersAnyAuthenticatedPacketSent();

  if (const Result<> sent = SendBuffers(std::array{Bytes(datagram)}); !sent) {
    core_.log.Errorf("{} - Failed to send handshake response: {}", name_, sent.error());
  }
}

bool Peer::ReceiveResponse(const MessageResponse& response, const conn::Endpoint& source) {
  std::unique_lock lock(handshake_mutex_);
  if (!is_running_ || !handshake_.ConsumeResponse(response)) return false;

  SetEndpointFromPacket(source);
  core_.log.Verbosef("{} - Received handshake response", name_);
  rx_bytes_ += sizeof(MessageResponse);
  TimersAnyAuthenticatedPacketTraversal();
  TimersAnyAuthenticatedPacketReceived();

  if (BeginSymmetricSessionLocked()) {
    TimersHandshakeComplete();
    lock.unlock();
    // The responder may not use the session until something has arrived under it.
    SendKeepalive();
  }
  return true;
}

uint32_t Peer::NewHandshakeIndexLocked() {
  core_.index_table.Delete(handshake_index_);
  handshake_index_ = core_.index_table.NewIndexForHandshake(shared_from_this());
  return handshake_index_;
}

bool Peer::BeginSymmetricSessionLocked() {
  const auto keypair = handshake_.BeginSymmetricSession(core_.clock.Now());
  if (!keypair) {
    core_.log.Errorf("{} - Failed to derive keypair: {}", name_, keypair.error());
    return false;
  }

  core_.index_table.SwapIndexForKeypair(std::exchange(handshake_index_, 0), *keypair);
  keypairs_.Add(*keypair);
  TimersSessionDerived();
  return true;
}

void Peer::ClearHandshakeLocked() {
  core_.index_table.Delete(std::exchange(handshake_index_, 0));
  handshake_.Clear();
}

}  // namespace brindlex::device
