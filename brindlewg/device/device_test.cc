#include "brindlewg/device/device.h"

#include <gtest/gtest.h>

#include "base/codec.h"
#include "base/crypto/x25519.h"
#include "base/testing/results.h"
#include "base/testing/simulated_clock.h"
#include "base/text.h"
#include "base/thread.h"
#include "brindlewg/conn/testing/fake_network.h"
#include "brindlewg/tun/testing/fake_device.h"

namespace brindlex::device {
namespace {

constexpr uint16_t kPort = 51820;
constexpr size_t kInitiationSize = 148;

const std::string kShaped =
    "jc=3\njmin=40\njmax=70\ns1=20\ns2=30\ns3=15\ns4=16\n"
    "h1=100-199\nh2=200-299\nh3=300-399\nh4=1000-4294967295\n"
    "i1=<b 0xc0ffee><r 16><t>\ncontent_padding_addition=1-64\nrandom_trailers=true\n"
    "header_protection_key=" +
    std::string(64, '7') + "\n";

// An IP packet of either family whose payload is `size` copies of `fill`.
ByteVector IpPacket(std::string_view from, std::string_view to, size_t size, uint8_t fill) {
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

// Host `number` is 192.0.2.N outside the tunnel, and 10.0.0.N and fd00::N inside it.
struct Host {
  Host(Clock& clock, conn::FakeNetwork& network, uint8_t number)
      : number(number),
        device(clock, adapter,
               std::make_shared<conn::FakeBind>(
                   network, IpAddr::V4(192, 0, 2, number),
                   IpAddr::MustParse(fmt::format("2001:db8::{}", number))),
               {}) {}

  void Join(const Host& peer, std::string_view shaping) {
    Must(device.IpcSet(fmt::format(
        "private_key={0}\nlisten_port={1}\n{2}public_key={3}\nendpoint=192.0.2.{4}:{1}\n"
        "allowed_ip=10.0.0.{4}/32\nallowed_ip=fd00::{4}/128\n",
        HexEncode(key), kPort, shaping, HexEncode(crypto::X25519PublicKey(peer.key)),
        peer.number)));
    Must(device.Up());
  }

  void Send(const ByteVector& packet) const { adapter->Inject(packet); }

  // Empty if nothing comes, however busy the machine.
  ByteVector Receive() const {
    return adapter->written().Receive(WithTimeout({}, Clock::System(), 30s)).value_or(ByteVector());
  }

  const uint8_t number;
  const crypto::X25519Private key = crypto::NewX25519Key();
  const std::shared_ptr<tun::FakeDevice> adapter = std::make_shared<tun::FakeDevice>();
  Device device;
};

class DeviceTest : public testing::Test {
 protected:
  void Connect(std::string_view shaping = "") {
    network_.SetFilter([this](const conn::Datagram& datagram) {
      if (datagram.from.addr == IpAddr::V4(192, 0, 2, 1)) sent_by_one_.TrySend(datagram);
      return true;
    });
    one_.Join(two_, shaping);
    two_.Join(one_, shaping);
  }

  static void ExpectCarried(const Host& from, const Host& to, const ByteVector& packet) {
    from.Send(packet);
    ASSERT_EQ(to.Receive(), packet);
  }

  void ExpectBothWays(size_t size) {
    ExpectCarried(one_, two_, IpPacket("10.0.0.1", "10.0.0.2", size, 1));
    ExpectCarried(two_, one_, IpPacket("10.0.0.2", "10.0.0.1", size, 2));
    ExpectCarried(one_, two_, IpPacket("fd00::1", "fd00::2", size, 3));
    ExpectCarried(two_, one_, IpPacket("fd00::2", "fd00::1", size, 4));
  }

  std::vector<conn::Datagram> TakeSentByOne() {
    std::vector<conn::Datagram> sent;
    while (auto datagram = sent_by_one_.TryReceive()) sent.push_back(*std::move(datagram));
    return sent;
  }

  SimulatedClock clock_;
  Channel<conn::Datagram> sent_by_one_{1024};
  conn::FakeNetwork network_;
  Host one_{clock_, network_, 1};
  Host two_{clock_, network_, 2};
};

TEST_F(DeviceTest, CarriesBothFamiliesAfterAStandardHandshake) {
  Connect();
  for (const size_t size : {0, 1, 1380}) ExpectBothWays(size);

  const ByteVector first = TakeSentByOne().at(0).bytes;
  EXPECT_EQ(first.size(), kInitiationSize);
  EXPECT_EQ(LoadLittle<uint32_t>(first), 1U);
}

TEST_F(DeviceTest, CarriesShapedTrafficBehindItsSpecialPacketAndJunk) {
  Connect(kShaped);
  for (const size_t size : {0, 1, 1380}) ExpectBothWays(size);

  const std::vector<conn::Datagram> sent = TakeSentByOne();
  EXPECT_EQ(sent.at(0).bytes.size(), 3U + 16 + 4);
  EXPECT_TRUE(HexEncode(sent.at(0).bytes).starts_with("c0ffee"));
  for (const size_t junk : {1, 2, 3}) EXPECT_NEAR(sent.at(junk).bytes.size(), 55, 15);
  EXPECT_GE(sent.at(4).bytes.size(), 20 + kInitiationSize);
}

TEST_F(DeviceTest, DeliversNoReplayedForgedOrSpoofedPacket) {
  Connect();
  ExpectBothWays(100);

  conn::Datagram datagram = TakeSentByOne().back();
  network_.Deliver(datagram);
  datagram.bytes.at(9) ^= 1;  // a counter that is still unused
  network_.Deliver(datagram);
  one_.Send(IpPacket("10.0.0.99", "10.0.0.2", 100, 0));

  // Order is kept, so any of those would come out ahead of these.
  ExpectBothWays(7);
}

TEST_F(DeviceTest, ShakesHandsAgainAfterSleepingPastTheKeysLifetime) {
  Connect();
  ExpectBothWays(1);
  TakeSentByOne();

  // The second host starts afresh, so that only the first one's keys are in question.
  two_.device.Down();
  clock_.Suspend(181s);
  Must(two_.device.Up());
  clock_.Advance(6s);
  ExpectBothWays(2);
  EXPECT_EQ(TakeSentByOne().at(0).bytes.size(), kInitiationSize);
}

TEST_F(DeviceTest, SurvivesReconfigurationAndClosingUnderTraffic) {
  Connect();
  ExpectBothWays(1);

  TaskGroup senders;
  senders.Go([&] {
    while (one_.adapter->Inject(IpPacket("10.0.0.1", "10.0.0.2", 1000, 0))) {
    }
  });
  senders.Go([&] {
    while (two_.adapter->Inject(IpPacket("10.0.0.2", "10.0.0.1", 1000, 0))) {
    }
  });
  for (int round = 0; round < 20; ++round) {
    EXPECT_OK(one_.device.BindUpdate());
    EXPECT_OK(one_.device.IpcSet(fmt::format("content_padding_addition=0-{}\n", round)));
    EXPECT_TRUE(Contains(one_.device.IpcGet(), "public_key="));
    two_.device.Down();
    clock_.Advance(6s);
    EXPECT_OK(two_.device.Up());
  }
  one_.device.Close();
  two_.device.Close();
  EXPECT_TRUE(one_.adapter->closed());
}

TEST_F(DeviceTest, RefusesSettingsThatCouldNotBeSent) {
  const std::string cases[] = {
      "jmin=50\njmax=40\n",
      "s4=2016\n",
      "jmax=70000\n",
      "i1=<r 4000000000>\n",
      "h1=1-5\n",
      "s5=1\n",
      "header_protection_key=" + std::string(64, '7') + "\n",
  };
  for (const std::string& text : cases) {
    const Result<> set = one_.device.IpcSet(text);
    ASSERT_FALSE(set) << text;
    EXPECT_TRUE(set.error().As<IPCError>()) << text;
  }

  Connect();
  ExpectBothWays(1);
}

}  // namespace
}  // namespace brindlex::device
