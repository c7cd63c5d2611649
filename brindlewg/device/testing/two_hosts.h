#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>

#include "base/codec.h"
#include "base/crypto/x25519.h"
#include "base/testing/results.h"
#include "base/testing/simulated_clock.h"
#include "base/text.h"
#include "brindlewg/conn/testing/fake_network.h"
#include "brindlewg/device/device.h"
#include "brindlewg/tun/testing/fake_device.h"

namespace brindlex::device {

inline constexpr uint16_t kTestPort = 51820;

// Ends a wait for something that is not coming, however busy the machine.
inline auto Patience() { return WithTimeout({}, Clock::System(), 30s); }

// For a state that the device's threads reach without announcing it.
inline bool Eventually(const std::function<bool()>& condition) {
  for (const auto patience = Patience(); !condition(); std::this_thread::yield()) {
    if (patience.Done()) return false;
  }
  return true;
}

// An IP packet of either family whose payload is `size` copies of `fill`.
inline ByteVector IpPacket(std::string_view from, std::string_view to, size_t size, uint8_t fill) {
  const IpAddr source = IpAddr::MustParse(from);
  ByteVector packet(source.Is4() ? 12 : 8);
  Append(packet, source.bytes());
  Append(packet, IpAddr::MustParse(to).bytes());
  packet.resize(packet.size() + size, fill);

  packet[0] = source.Is4() ? 0x45 : 0x60;
  StoreBig(MutableBytes(packet).subspan(source.Is4() ? 2 : 4),
           static_cast<uint16_t>(source.Is4() ? packet.size() : size));
  return packet;
}

// A device on a fake network. Host N is 192.0.2.N outside the tunnel, and 10.0.0.N and fd00::N
// inside it.
struct TestHost {
  TestHost(Clock& clock, conn::FakeNetwork& network, uint8_t number)
      : number(number),
        bind(std::make_shared<conn::FakeBind>(network, IpAddr::V4(192, 0, 2, number))),
        device(clock, adapter, bind,
               {std::bind_front(&TestHost::Log, this), std::bind_front(&TestHost::Log, this)}) {}

  // The section of a configuration that makes this host a peer.
  std::string AsPeer() const {
    return fmt::format(
        "public_key={0}\nendpoint=192.0.2.{1}:{2}\nallowed_ip=10.0.0.{1}/32\n"
        "allowed_ip=fd00::{1}/128\n",
        HexEncode(public_key), number, kTestPort);
  }

  void Join(const TestHost& peer, std::string_view settings) {
    Must(device.IpcSet(fmt::format("private_key={}\nlisten_port={}\n{}{}", HexEncode(key),
                                   kTestPort, settings, peer.AsPeer())));
    Must(device.Up());
  }

  ByteVector PacketFor(const TestHost& peer, size_t size = 1) const {
    return IpPacket(fmt::format("10.0.0.{}", number), fmt::format("10.0.0.{}", peer.number), size,
                    number);
  }

  void Send(const ByteVector& packet) const { adapter->Inject(packet); }

  // Empty if nothing comes.
  ByteVector Receive() const {
    return adapter->written().Receive(Patience()).value_or(ByteVector());
  }

  // How often `part` occurs in the device's log.
  size_t Logged(std::string_view part) const {
    const std::lock_guard lock(log_mutex);
    return Split(log, part).size() - 1;
  }

  void Log(std::string_view line) {
    const std::lock_guard lock(log_mutex);
    log.append(line).push_back('\n');
  }

  const uint8_t number;
  const crypto::X25519Private key = crypto::NewX25519Key();
  const NoisePublicKey public_key = crypto::X25519PublicKey(key);

  // Holding it stops every thread of the device at its next line.
  mutable std::mutex log_mutex;
  std::string log;

  const std::shared_ptr<tun::FakeDevice> adapter = std::make_shared<tun::FakeDevice>();
  const std::shared_ptr<conn::FakeBind> bind;
  Device device;
};

// Two devices under simulated time, with a record of what each sends.
class TwoHosts : public testing::Test {
 protected:
  TwoHosts() {
    network_.SetFilter([this](const conn::Datagram& datagram) {
      const bool from_one = datagram.from.addr == IpAddr::V4(192, 0, 2, 1);
      const bool arrives = from_one ? !mute_one_ : !mute_two_;
      (from_one ? sent_by_one_ : sent_by_two_).TrySend(datagram);
      return arrives;
    });
  }

  void Connect(std::string_view settings = "") {
    one_.Join(two_, settings);
    two_.Join(one_, settings);
  }

  static void ExpectCarried(const TestHost& from, const TestHost& to, const ByteVector& packet) {
    from.Send(packet);
    ASSERT_EQ(to.Receive(), packet);
  }
  static void ExpectCarried(const TestHost& from, const TestHost& to) {
    ExpectCarried(from, to, from.PacketFor(to));
  }

  // Waits for the next datagram; it is empty if none comes.
  static conn::Datagram Next(Channel<conn::Datagram>& sent) {
    return sent.Receive(Patience()).value_or(conn::Datagram());
  }

  static std::vector<conn::Datagram> TakeAll(Channel<conn::Datagram>& sent) {
    std::vector<conn::Datagram> taken;
    while (auto datagram = sent.TryReceive()) taken.push_back(*std::move(datagram));
    return taken;
  }

  // Lets time pass until a timer of the host logs `part`, and returns how much. An hour is never.
  Duration TimeUntil(const TestHost& host, std::string_view part) {
    const Instant start = clock_.Now();
    const size_t before = host.Logged(part);
    clock_.AdvanceUntil([&] { return host.Logged(part) > before; }, 1h);
    return clock_.Since(start);
  }

  SimulatedClock clock_;
  Channel<conn::Datagram> sent_by_one_{4096};
  Channel<conn::Datagram> sent_by_two_{4096};

  // What a muted host sends is recorded, and lost.
  std::atomic<bool> mute_one_ = false;
  std::atomic<bool> mute_two_ = false;

  conn::FakeNetwork network_;
  TestHost one_{clock_, network_, 1};
  TestHost two_{clock_, network_, 2};
};

}  // namespace brindlex::device
