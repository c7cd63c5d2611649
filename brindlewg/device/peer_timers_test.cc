#include <gtest/gtest.h>

#include "brindlewg/device/testing/two_hosts.h"

namespace brindlex::device {
namespace {

constexpr Duration kJitter = 333ms;
constexpr std::string_view kInitiation = "Sending handshake initiation";
constexpr std::string_view kKeepalive = "Sending keepalive packet";
constexpr std::string_view kWipe = "Removing all keys";

testing::AssertionResult Between(Duration value, Duration low, Duration high) {
  if (value >= low && value <= high) return testing::AssertionSuccess();
  return testing::AssertionFailure() << FormatDuration(value);
}

class PeerTimersTest : public TwoHosts {
 protected:
  // Lets time pass until `from` sends a keepalive, and returns how much once `to` has acted on it.
  Duration TimeUntilKeepalive(const TestHost& from, const TestHost& to) {
    const std::shared_ptr<Peer> sender = to.device.LookupPeer(from.public_key);
    const uint64_t received = sender->rx_bytes();
    const Duration passed = TimeUntil(from, kKeepalive);
    EXPECT_TRUE(Eventually([&] { return sender->rx_bytes() > received; }));
    return passed;
  }

  // Leaves a session that the first host began, with only the timers that wipe it still running.
  void ConnectAndFallSilent(std::string_view settings = "") {
    Connect(settings);
    born_ = clock_.Now();
    ExpectCarried(one_, two_);
    TimeUntilKeepalive(two_, one_);
  }

  void AgeTo(Duration age) { clock_.Advance(age - clock_.Since(born_)); }

  // Gives the first host a packet for a peer that never hears it, and checks each retry.
  void ExpectRetries(int retries, Duration shortest, Duration longest) {
    mute_one_ = true;
    one_.Send(one_.PacketFor(two_));
    Next(sent_by_one_);

    for (int i = 0; i < retries; ++i) {
      ASSERT_TRUE(Between(TimeUntil(one_, kInitiation), shortest, longest + kJitter)) << i;
    }
    const std::string last_words = fmt::format("after {} attempts, giving up", retries + 1);
    EXPECT_TRUE(Between(TimeUntil(one_, last_words), shortest, longest + kJitter));
  }

  Instant born_;
};

TEST_F(PeerTimersTest, AnUnansweredHandshakeIsTriedTwentyTimesAndItsPacketsDropped) {
  Connect();
  ExpectRetries(19, 5s, 5s);

  mute_one_ = false;
  ExpectCarried(one_, two_, one_.PacketFor(two_, 2));
}

TEST_F(PeerTimersTest, RetriesAndTheWipeFollowTheConfiguredRanges) {
  Connect("rekey_timeout=3-7\nmax_handshake_attempts=2\nreject_after_time=100-200\n");
  ExpectRetries(3, 3s, 7s);
  EXPECT_EQ(TimeUntil(one_, kWipe), 600s);
}

TEST_F(PeerTimersTest, DataIsAnsweredByOneKeepaliveAndThenAllIsQuietUntilTheWipe) {
  Connect();
  ExpectCarried(one_, two_);
  EXPECT_EQ(TimeUntilKeepalive(two_, one_), 10s);

  EXPECT_EQ(TimeUntil(one_, kWipe), 530s);
  EXPECT_EQ(one_.Logged(kInitiation) + two_.Logged(kInitiation), 1U);
  EXPECT_EQ(one_.Logged(kKeepalive) + two_.Logged(kKeepalive), 1U);
}

TEST_F(PeerTimersTest, DataThatGoesUnansweredStartsANewHandshake) {
  Connect();
  ExpectCarried(one_, two_);
  mute_two_ = true;
  EXPECT_TRUE(Between(TimeUntil(one_, kInitiation), 15s, 15s + kJitter));
}

TEST_F(PeerTimersTest, PersistentKeepalivesStartAtOnceAndKeepTheirInterval) {
  ConnectAndFallSilent();
  const std::shared_ptr<Peer> sender = two_.device.LookupPeer(one_.public_key);
  const uint64_t received = sender->rx_bytes();

  ASSERT_OK(one_.device.IpcSet(two_.AsPeer() + "persistent_keepalive_interval=20-30\n"));
  ASSERT_TRUE(Eventually([&] { return sender->rx_bytes() > received; }));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Between(TimeUntilKeepalive(one_, two_), 20s, 30s));
}

TEST_F(PeerTimersTest, TheInitiatorRekeysWhenItSendsAfterTwoMinutes) {
  ConnectAndFallSilent();
  AgeTo(120s);

  // The age is looked at after each send, so the second packet shows what the first led to.
  for (int i = 0; i < 2; ++i) ExpectCarried(one_, two_);
  EXPECT_EQ(one_.Logged(kInitiation), 1U);

  AgeTo(121s);
  ExpectCarried(one_, two_);
  EXPECT_TRUE(Eventually([&] { return one_.Logged("Received handshake response") == 2; }));
}

TEST_F(PeerTimersTest, AnInitiatorThatOnlyReceivesRekeysInTheLastMinuteAndTheResponderNever) {
  ConnectAndFallSilent();
  AgeTo(165s);
  for (int i = 0; i < 2; ++i) ExpectCarried(two_, one_);
  EXPECT_EQ(one_.Logged(kInitiation), 1U);

  AgeTo(166s);
  ExpectCarried(two_, one_);
  EXPECT_EQ(one_.Logged(kInitiation), 2U);
  EXPECT_EQ(two_.Logged(kInitiation), 0U);
}

TEST_F(PeerTimersTest, AKeyThatRanOutDuringSleepIsUsedInNeitherDirection) {
  ConnectAndFallSilent();
  AgeTo(175s);
  TakeAll(sent_by_one_);
  TakeAll(sent_by_two_);

  mute_two_ = true;
  two_.Send(two_.PacketFor(one_, 2));
  const conn::Datagram delayed = Next(sent_by_two_);
  mute_two_ = false;

  clock_.Suspend(6s);
  network_.Deliver(delayed);
  ExpectCarried(one_, two_);
  EXPECT_EQ(Next(sent_by_one_).bytes.size(), sizeof(MessageInitiation));
  ExpectCarried(two_, one_);
}

TEST_F(PeerTimersTest, ALongSleepWipesTheKeysOnWaking) {
  ConnectAndFallSilent();
  clock_.Suspend(8h);
  EXPECT_EQ(one_.Logged(kWipe), 1U);
  EXPECT_EQ(two_.Logged(kWipe), 1U);
  ExpectCarried(two_, one_);
}

}  // namespace
}  // namespace brindlex::device
