#include "brindlewg/device/device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <utility>

#include "base/cleanup.h"
#include "base/random.h"
#include "base/thread.h"
#include "brindlewg/device/testing/two_hosts.h"

namespace brindlex::device {
namespace {

constexpr size_t kInitiationSize = 148;

const std::string kShaped =
    "jc=3\njmin=40\njmax=70\ns1=20\ns2=30\ns3=15\ns4=16\n"
    "h1=100-199\nh2=200-299\nh3=300-399\nh4=1000-4294967295\n"
    "i1=<b 0xc0ffee><r 16><t>\ncontent_padding_addition=1-64\nrandom_trailers=true\n"
    "header_protection_key=" +
    std::string(64, '7') + "\n";

class DeviceTest : public TwoHosts {
 protected:
  void ExpectBothWays(size_t size) {
    ExpectCarried(one_, two_, IpPacket("10.0.0.1", "10.0.0.2", size, 1));
    ExpectCarried(two_, one_, IpPacket("10.0.0.2", "10.0.0.1", size, 2));
    ExpectCarried(one_, two_, IpPacket("fd00::1", "fd00::2", size, 3));
    ExpectCarried(two_, one_, IpPacket("fd00::2", "fd00::1", size, 4));
  }

  // Lets the first host's initiation arrive in the midst of a stranger's flood, and returns the
  // second host's answer to it.
  conn::Datagram AnswerUnderFlood(const conn::Datagram& initiation) {
    CookieGenerator stranger(clock_, two_.public_key);
    MessageInitiation forged{.type = 1, .ephemeral = RandomArray<32>()};
    stranger.AddMacs(WireBytes(forged));
    const conn::Datagram junk{AddrPort::MustParse("192.0.2.66:666"), initiation.to,
                              ToVector(WireBytes(forged))};
    // The thread that receives them logs as it starts, and must not be stalled with the workers.
    EXPECT_TRUE(Eventually([&] { return two_.Logged("receive incoming v4 - started") > 0; }));
    {
      const std::lock_guard workers_stalled(two_.log_mutex);
      for (size_t i = 0; i < 128 + std::thread::hardware_concurrency(); ++i) network_.Deliver(junk);
      EXPECT_TRUE(Eventually([&] { return two_.device.IsUnderLoad(); }));
      network_.Deliver(initiation);
    }

    conn::Datagram answer = Next(sent_by_two_);
    while (answer.to == junk.from) answer = Next(sent_by_two_);
    return answer;
  }
};

TEST_F(DeviceTest, CarriesBothFamiliesAfterAStandardHandshake) {
  Connect();
  for (const size_t size : {0, 1, 1380}) ExpectBothWays(size);

  const ByteVector first = Next(sent_by_one_).bytes;
  EXPECT_EQ(first.size(), kInitiationSize);
  EXPECT_EQ(LoadLittle<uint32_t>(first), 1U);
}

TEST_F(DeviceTest, CarriesShapedTrafficBehindItsSpecialPacketAndJunk) {
  Connect(kShaped);
  for (const size_t size : {0, 1, 1380}) ExpectBothWays(size);

  const std::vector<conn::Datagram> sent = TakeAll(sent_by_one_);
  EXPECT_EQ(sent.at(0).bytes.size(), 3U + 16 + 4);
  EXPECT_TRUE(HexEncode(sent.at(0).bytes).starts_with("c0ffee"));
  for (const size_t junk : {1, 2, 3}) EXPECT_NEAR(sent.at(junk).bytes.size(), 55, 15);
  EXPECT_GE(sent.at(4).bytes.size(), 20 + kInitiationSize);
}

TEST_F(DeviceTest, DeliversNoReplayedForgedOrSpoofedPacket) {
  Connect();
  ExpectBothWays(100);

  conn::Datagram datagram = TakeAll(sent_by_one_).back();
  datagram.from = AddrPort::MustParse("192.0.2.66:666");
  network_.Deliver(datagram);
  datagram.bytes.at(9) ^= 1;  // a counter that is still unused
  network_.Deliver(datagram);
  one_.Send(IpPacket("10.0.0.99", "10.0.0.2", 100, 0));

  // Order is kept, so any of those would come out ahead of these.
  ExpectBothWays(7);
}

// Numbered packets from the first host to the second.
ByteVector Numbered(uint16_t number) {
  ByteVector packet = IpPacket("10.0.0.1", "10.0.0.2", 8, 0);
  StoreBig(MutableBytes(packet).last(2), number);
  return packet;
}
uint16_t NumberOf(Bytes packet) {
  return packet.size() < 2 ? 0 : LoadBig<uint16_t>(packet.last(2));
}

TEST_F(DeviceTest, KeepsThePeersOrderWhileTheWorkersShareTheSealingAndOpening) {
  Connect();
  ExpectBothWays(1);

  // Far more than a thread that seals or opens alone takes at once, so that backlogs wake workers.
  constexpr uint16_t kCount = 3000;
  for (uint16_t i = 1; i <= kCount; ++i) one_.Send(Numbered(i));
  for (uint16_t i = 1; i <= kCount; ++i) ASSERT_EQ(NumberOf(two_.Receive()), i);
}

TEST_F(DeviceTest, UntilThereIsASessionTheNewestPacketsWaitAndThenLeaveInOrder) {
  // Nobody listens yet at the second host's address, so the first initiation is lost.
  one_.Join(two_, "");
  constexpr uint16_t kCount = 200;
  constexpr uint16_t kWaiting = 128;
  for (uint16_t i = 1; i <= kCount; ++i) one_.Send(Numbered(i));
  // The adapter is read in order, so once this has been passed over all the others wait.
  one_.Send(ByteVector{0});
  ASSERT_TRUE(Eventually([&] { return one_.Logged("unknown IP version") == 1; }));

  two_.Join(one_, "");
  TimeUntil(one_, "retrying (try 2)");
  for (uint16_t i = kCount - kWaiting + 1; i <= kCount; ++i) {
    ASSERT_EQ(NumberOf(two_.Receive()), i);
  }
  ExpectCarried(one_, two_);
}

TEST_F(DeviceTest, AnswersNoReplayedInitiation) {
  Connect();
  ExpectCarried(one_, two_);
  clock_.Advance(1s);

  network_.Deliver(Next(sent_by_one_));
  ASSERT_TRUE(Eventually([&] { return two_.Logged("Received invalid initiation") == 1; }));
  EXPECT_EQ(two_.Logged("handshake replay"), 1U);
}

TEST_F(DeviceTest, BehindALongPrefixPaddingShrinksAndAPacketGoesWholeOrNotAtAll) {
  constexpr size_t kRoom = conn::kMaxDatagramSize - 601 - 32;
  Connect("s4=601\n");

  // The first is read to where the old prefix put it, and the last to where the new one does.
  one_.Send(one_.PacketFor(two_, kRoom - 20 + 1));
  ExpectCarried(one_, two_, one_.PacketFor(two_, kRoom - 20));
  EXPECT_EQ(TakeAll(sent_by_one_).back().bytes.size(), conn::kMaxDatagramSize);

  // Far enough apart that each drop is logged in full.
  clock_.Advance(2min);
  one_.Send(one_.PacketFor(two_, kRoom - 20 + 1));
  ExpectCarried(one_, two_);
  EXPECT_EQ(one_.Logged("packet dropped"), 2U);
}

TEST_F(DeviceTest, LogsTheFirstOversizedPacketThenAtMostACountAMinute) {
  Connect();
  const ByteVector oversized = one_.PacketFor(two_, conn::kMaxDatagramSize);
  constexpr std::string_view kFirst = "does not fit a datagram - packet dropped";

  // After each step: how often a drop was logged in full, how many counts were, and the last.
  struct Step {
    Duration wait;
    int packets;
    size_t in_full;
    size_t counts;
    std::string_view last_count;
  };
  const Step steps[] = {
      {0s, 1, 1, 0, ""},
      {0s, 500, 1, 0, ""},
      {59s, 1, 1, 0, ""},
      {1s, 1, 1, 1, "502 more packets"},
      {61s, 1, 2, 1, "502 more packets"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::Message() << step.packets << " after " << step.wait);
    clock_.Advance(step.wait);
    for (int i = 0; i < step.packets; ++i) one_.Send(oversized);
    // The adapter is read in order, so once this arrives the others have been dropped.
    ExpectCarried(one_, two_);
    EXPECT_EQ(one_.Logged(kFirst), step.in_full);
    EXPECT_EQ(one_.Logged("more packets"), step.counts);
    if (step.counts != 0) {
      EXPECT_EQ(one_.Logged(step.last_count), 1U);
    }
  }
}

TEST_F(DeviceTest, TellsTheOversizedPacketsNotYetCountedWhenItCloses) {
  Connect();
  const ByteVector oversized = one_.PacketFor(two_, conn::kMaxDatagramSize);
  for (int i = 0; i < 4; ++i) one_.Send(oversized);
  ExpectCarried(one_, two_);
  EXPECT_EQ(one_.Logged("more packets"), 0U);

  one_.device.Close();
  EXPECT_EQ(one_.Logged("3 more packets"), 1U);
}

TEST_F(DeviceTest, UnderAFloodARealPeerGetsInThroughTheCookie) {
  Connect();
  mute_one_ = true;
  one_.Send(one_.PacketFor(two_));
  conn::Datagram answer = AnswerUnderFlood(Next(sent_by_one_));
  ASSERT_EQ(answer.bytes.size(), sizeof(MessageCookieReply));

  // A retry can overtake the cookie, and is then given another.
  while (answer.bytes.size() == sizeof(MessageCookieReply)) {
    ASSERT_LT(TimeUntil(one_, "retrying"), 6s);
    answer = AnswerUnderFlood(Next(sent_by_one_));
  }
  EXPECT_EQ(answer.bytes.size(), sizeof(MessageResponse));

  network_.Deliver(Next(sent_by_one_));
  EXPECT_EQ(two_.Receive(), one_.PacketFor(two_));
}

TEST_F(DeviceTest, WithCookiesDisabledAFloodChangesNothing) {
  Connect("disable_cookies=true\n");
  mute_one_ = true;
  one_.Send(one_.PacketFor(two_));
  EXPECT_EQ(AnswerUnderFlood(Next(sent_by_one_)).bytes.size(), sizeof(MessageResponse));
}

TEST_F(DeviceTest, StaysDownIfTheBindFailsAndClosesIfTheAdapterDoes) {
  one_.bind->FailOpen(Error("port in use"));
  EXPECT_EQ(ErrorText(one_.device.Up()), "port in use");
  EXPECT_EQ(one_.device.state(), DeviceState::kDown);

  one_.adapter->Inject(Error("driver gone"));
  const auto patience = Patience();
  EXPECT_FALSE(Select(patience, one_.device.Wait()).Is(patience));
  EXPECT_OK(one_.device.Up());
  EXPECT_EQ(one_.device.state(), DeviceState::kClosed);
}

TEST_F(DeviceTest, RecoversFromEveryKindOfChangeAndClosesUnderFullTraffic) {
  Connect();
  ExpectBothWays(1);

  // While nothing arrives, both ends hold their traffic back, and one end sends a single packet
  // before each step of time. Traffic that never stops makes both ends start a handshake the moment
  // the same interval has passed, and on a clock shared by both their handshakes would cross every
  // time; real ends, or a retry's jitter, keep them apart.
  std::atomic<bool> held = false;
  const auto release = [&held] {
    if (held.exchange(false)) held.notify_all();
  };
  TaskGroup traffic;
  const Cleanup close_under_traffic([&] {
    release();
    one_.device.Close();
    two_.device.Close();
  });
  for (const auto& [from, to] : {std::pair(&one_, &two_), std::pair(&two_, &one_)}) {
    traffic.Go([from, to, &held] {
      const ByteVector packet = from->PacketFor(*to, 1000);
      do {
        held.wait(true);
      } while (from->adapter->Inject(packet));
    });
  }

  const auto set = [](TestHost& host, std::string_view text) { Must(host.device.IpcSet(text)); };
  const std::function<void()> changes[] = {
      [&] { Must(one_.device.BindUpdate()); },
      [&] { two_.device.Down(), Must(two_.device.Up()); },
      [&] { set(one_, kShaped), set(two_, kShaped); },
      [&] { set(one_, "replace_peers=true\n" + two_.AsPeer()); },
      [&] {
        set(one_, "private_key=" + std::string(64, '1'));
        set(one_, "private_key=" + HexEncode(one_.key));
      },
      [&] { set(one_, "s4=100"), set(two_, "s4=100"); },
      [&] { one_.adapter->SetMTU(1280), one_.device.SendKeepalivesToPeersWithCurrentKeypair(); },
  };
  for (size_t index = 0; index < std::size(changes); ++index) {
    SCOPED_TRACE(testing::Message() << "after change " << index);
    changes[index]();
    EXPECT_TRUE(Contains(one_.device.IpcGet(), "public_key="));

    // More than the queues on the way could have held from before. Time moves only during a
    // stall, and only to the next timer. Each stall waits twice as long as the one before for a
    // packet, so that a handshake whose answer is slow to come (a loaded machine, a sanitizer) is
    // not always overtaken by its own retry. Only a wait without any packet fails: how long the
    // whole count takes depends on the machine.
    Instant last_arrival = Clock::System().Now();
    Duration quiet = 50ms;
    for (int arrived = 0; arrived < 12'000;) {
      ASSERT_LT(Clock::System().Since(last_arrival), 30s) << arrived << " packets arrived";
      if (two_.adapter->written().Receive(WithTimeout({}, Clock::System(), quiet))) {
        ++arrived;
        last_arrival = Clock::System().Now();
        quiet = 50ms;
        release();
      } else {
        held = true;
        one_.Send(one_.PacketFor(two_, 1000));
        clock_.AdvanceUntil([first = true]() mutable { return !std::exchange(first, false); }, 6s);
        quiet = std::min<Duration>(quiet * 2, 3s);
      }
    }
  }
}

}  // namespace
}  // namespace brindlex::device
