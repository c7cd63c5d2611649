// Datagrams from the bind, up to the point where they are known to be one peer's.

#include "brindlewg/device/device.h"

namespace brindlex::device {
namespace {

constexpr int kMaxReceiveRetries = 10;
constexpr Duration kReceiveRetryDelay = Duration(1s) / 3;

constexpr size_t kUnderLoadQueueSize = PacketQueue::kCapacity / 8;
constexpr Duration kUnderLoadAfterTime = 1s;

void SleepUnlessSet(Clock& clock, Duration duration, const Event& stop) {
  Alarm alarm(clock, duration);
  Select(stop, alarm);
}

}  // namespace

void Device::RoutineReceiveIncoming(const ReceiveStop& stop, const conn::ReceiveFunc& socket) {
  core_.log.Verbosef("Routine: receive incoming {} - started", socket.name);
  Shaper shaper(core_.shaping);
  PacketList one;

  int failures = 0;
  while (!stop.requested) {
    if (one.empty()) one = core_.pool.Get();
    Packet& packet = one.front();

    Result<conn::Received> received = socket.receive(packet.buffer);
    if (received) {
      failures = 0;
      packet.offset = 0;
      packet.size = received->size;
      packet.source = std::move(received->from);
      DispatchDatagram(one, shaper, stop);
      continue;
    }

    if (received.Is(conn::kErrClosed)) break;
    core_.log.Verbosef("Failed to receive {} packet: {}", socket.name, received.error());
    if (++failures > kMaxReceiveRetries) break;
    SleepUnlessSet(core_.clock, kReceiveRetryDelay, stop.event);
  }
  core_.log.Verbosef("Routine: receive incoming {} - stopped", socket.name);
}

// Leaves the packet in `one` if it is dropped.
void Device::DispatchDatagram(PacketList& one, Shaper& shaper, const ReceiveStop& stop) {
  Packet& packet = one.front();
  if (packet.size < kTransportOverhead) return;

  const std::optional<Unwrapped> message = shaper.Unwrap(packet.bytes());
  if (!message) return core_.log.Verbosef("Received message with unknown type");
  packet.kind = message->kind;
  packet.offset = message->offset;
  packet.size = message->size;

  if (packet.kind != MessageKind::kTransport) {
    handshakes_.TryPush(one);
    return;
  }

  const auto header = Decode<TransportHeader>(packet.bytes());
  auto [peer, keypair] = core_.index_table.Lookup(header.receiver);
  if (!keypair || core_.clock.Since(keypair->created) > core_.timings.KeypairLifetime()) return;

  packet.keypair = std::move(keypair);
  packet.counter = header.counter;
  peer->QueueInbound(one, stop.requested);
  if (!one.empty()) core_.pool.Put(one);
}

void Device::RoutineHandshake() {
  for (PacketList one = handshakes_.Pop(1); !one.empty(); one = handshakes_.Pop(1)) {
    Packet& packet = one.front();
    const Bytes message = packet.bytes();

    if (packet.kind == MessageKind::kCookieReply) {
      HandleCookieReply(message, packet.source);
    } else if (core_.IsUp() && AdmitHandshake(message, packet.source)) {
      if (packet.kind == MessageKind::kInitiation) {
        HandleInitiation(message, packet.source);
      } else {
        HandleResponse(message, packet.source);
      }
    }
    core_.pool.Put(one);
  }
}

bool Device::IsUnderLoad() {
  const Instant now = core_.clock.Now();
  if (handshakes_.size() < kUnderLoadQueueSize) return now < under_load_until_.load();

  under_load_until_ = now + kUnderLoadAfterTime;
  return true;
}

// The cheap checks that stand between a stranger and the key agreement.
bool Device::AdmitHandshake(Bytes message, const conn::Endpoint& source) {
  if (!cookie_checker_.CheckMAC1(message)) {
    core_.log.Verbosef("Received packet with invalid mac1");
    return false;
  }
  if (disable_cookies_ || !IsUnderLoad()) return true;

  if (!cookie_checker_.CheckMAC2(message, source.DstToBytes())) {
    SendHandshakeCookie(message, source);
    return false;
  }
  return limiter_.Allow(source.DstIP());
}

void Device::SendHandshakeCookie(Bytes message, const conn::Endpoint& source) {
  core_.log.Verbosef("Sending cookie response for denied handshake message for {}", source);
  const std::shared_ptr<const Shaping> shaping = core_.shaping.Load();

  MessageCookieReply reply = cookie_checker_.CreateReply(message, source.DstToBytes());
  reply.type = shaping->of(MessageKind::kCookieReply).type.PickOne();

  const ByteVector datagram =
      shaping->Frame(MessageKind::kCookieReply, WireBytes(reply), kDefaultUdpWindow);
  core_.Send(std::array{Bytes(datagram)}, source).IgnoreError();
}

void Device::HandleInitiation(Bytes message, const conn::Endpoint& source) {
  const auto initiation = OpenedInitiation::Open(identity(), Decode<MessageInitiation>(message));
  const std::shared_ptr<Peer> peer = initiation ? LookupPeer(initiation->sender_key) : nullptr;
  if (!peer || !peer->ReceiveInitiation(*initiation, source)) {
    core_.log.Verbosef("Received invalid initiation message from {}", source);
  }
}

void Device::HandleResponse(Bytes message, const conn::Endpoint& source) {
  const auto response = Decode<MessageResponse>(message);
  const std::shared_ptr<Peer> peer = core_.index_table.Lookup(response.receiver).peer;
  if (!peer || !peer->ReceiveResponse(response, source)) {
    core_.log.Verbosef("Received invalid response message from {}", source);
  }
}

void Device::HandleCookieReply(Bytes message, const conn::Endpoint& source) {
  const auto reply = Decode<MessageCookieReply>(message);
  const std::shared_ptr<Peer> peer = core_.index_table.Lookup(reply.receiver).peer;
  if (!peer || !peer->IsRunning()) return;

  core_.log.Verbosef("Receiving cookie response from {}", source);
  if (!peer->ReceiveCookie(reply)) core_.log.Verbosef("Could not decrypt invalid cookie response");
}

}  // namespace brindlex::device
