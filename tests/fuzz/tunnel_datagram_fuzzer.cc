// Shaping settings, then bytes that pass through every stage that a stranger can reach. The same
// bytes are also sealed as a packet under those settings, and must come back whole.

#include <algorithm>

#include "base/testing/simulated_clock.h"
#include "brindlewg/device/cookie.h"
#include "brindlewg/device/handshake.h"
#include "brindlewg/device/ip_header.h"
#include "brindlewg/device/transport_cipher.h"

namespace brindlex::device {
namespace {

struct Settings {
  std::array<uint16_t, 4> prefixes;
  std::array<uint8_t, 4> type_range_bits;
  uint16_t content_padding;
  uint8_t masked;
  uint8_t random_trailers;
};

// Anything that the configuration would accept.
void Apply(const Settings& settings, Shaping& shaping) {
  const bool masked = settings.masked % 2 != 0;
  if (masked) shaping.header_key[0] = settings.masked;
  shaping.random_trailers = settings.random_trailers % 2 != 0;
  shaping.content_padding = {0, settings.content_padding};

  for (uint32_t i = 0; i < shaping.kinds.size(); ++i) {
    const size_t room = conn::kMaxDatagramSize - MessageSize(kMessageKinds[i]);
    const uint32_t lowest = i << 30;
    shaping.kinds[i].prefix =
        std::clamp<size_t>(settings.prefixes[i], masked ? kMinMaskedPrefix : 0, room);
    shaping.kinds[i].type = {lowest, lowest + (1U << settings.type_range_bits[i] % 31) - 1};
  }
}

void ReceiveHandshake(MessageKind kind, Bytes message) {
  static const Identity kOwn = Identity::Of(crypto::NewX25519Key());
  SimulatedClock clock;
  Handshake handshake(kOwn, kOwn.public_key);

  if (kind == MessageKind::kCookieReply) {
    CookieGenerator generator(clock, kOwn.public_key);
    MessageResponse sent;
    generator.AddMacs(WireBytes(sent));
    CHECK(!generator.ConsumeReply(Decode<MessageCookieReply>(message)));
    return;
  }

  CookieChecker checker(clock);
  checker.Init(kOwn.public_key);
  checker.CreateReply(message, AsBytes("source"));
  CHECK(!checker.CheckMAC1(message) && !checker.CheckMAC2(message, AsBytes("source")));

  if (kind == MessageKind::kInitiation) {
    CHECK(!OpenedInitiation::Open(kOwn, Decode<MessageInitiation>(message)));
  } else {
    const auto response = Decode<MessageResponse>(message);
    CHECK(handshake.CreateInitiation(response.receiver, clock.WallNow()).has_value());
    CHECK(!handshake.ConsumeResponse(response));
  }
}

// Returns whether the datagram was a transport message, which is then opened in place.
bool Receive(const ShapingStore& store, Packet& packet) {
  const std::optional<Unwrapped> message = Shaper(store).Unwrap(packet.bytes());
  if (!message) return false;
  CHECK(message->offset + message->size <= packet.size);
  packet.offset = message->offset;
  packet.size = message->size;

  if (message->kind != MessageKind::kTransport) {
    ReceiveHandshake(message->kind, packet.bytes());
    return false;
  }
  Opener().Process(packet);
  return true;
}

void Fuzz(const Settings& settings, Bytes input) {
  ShapingStore store;
  store.Update([&](Shaping& shaping) { Apply(settings, shaping); });
  IpHeader::Parse(input);

  // Its two keys are equal, so it opens what it seals.
  const auto keypair = std::make_shared<Keypair>();
  Packet foreign{.size = input.size(), .keypair = keypair};
  std::ranges::copy(input, foreign.buffer.begin());
  if (Receive(store, foreign)) CHECK(foreign.dropped);

  std::atomic<size_t> window = conn::kMaxDatagramSize;
  const std::atomic<size_t> mtu = 1420;
  const Logger log;
  Packet own{.size = input.size(), .keypair = keypair, .udp_window = &window};
  std::ranges::copy(input, own.buffer.begin());
  Sealer(store, mtu, log).Process(own);

  // With trailers and wide ranges, a transport datagram can pass for another kind.
  if (own.dropped || !Receive(store, own)) return;
  CHECK(!own.dropped && std::ranges::equal(own.bytes().first(input.size()), input));
}

}  // namespace
}  // namespace brindlex::device

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace brindlex;
  using device::Settings;

  if (size < sizeof(Settings) || size - sizeof(Settings) > conn::kMaxDatagramSize) return -1;
  const Bytes input(bytes, size);
  device::Fuzz(device::Decode<Settings>(input), input.subspan(sizeof(Settings)));
  return 0;
}
