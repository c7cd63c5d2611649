#include "brindlewg/conn/windows/ring_bind.h"

#include <gtest/gtest.h>

#include "base/thread.h"
#include "brindlewg/conn/testing/bind_contract.h"
#include "brindlewg/conn/windows/testing/fake_rio.h"

namespace brindlex::conn {
namespace {

constexpr int kSlots = 1024;

std::unique_ptr<Bind> NewRingBind() { return NewWinRingBind(fake_rio::Table()); }

INSTANTIATE_TEST_SUITE_P(Ring, BindTest, testing::Values(NewRingBind));
INSTANTIATE_TEST_SUITE_P(Default, BindTest, testing::Values(NewDefaultBind));

class RingBindTest : public BindTest {
 protected:
  ~RingBindTest() override { fake_rio::HoldSendCompletions(false); }

  void FillSendRing() {
    fake_rio::HoldSendCompletions(true);
    for (int i = 0; i < kSlots; ++i) ASSERT_OK(Send("x", self6_));
  }
};
INSTANTIATE_TEST_SUITE_P(Ring, RingBindTest, testing::Values(NewRingBind));

TEST_P(RingBindTest, GoesRoundBothRingsAndRefusesWhatFitsNoSlot) {
  for (int i = 0; i < 2 * kSlots + 1; ++i) {
    ASSERT_OK(Send(std::to_string(i), self4_));
    ASSERT_EQ(Receive(0), fmt::format("{} {}", i, self4_));
  }
  EXPECT_OK(Send(std::string(kMaxDatagramSize, 'x'), self4_));
  EXPECT_EQ(ErrorText(Send(std::string(kMaxDatagramSize + 1, 'x'), self4_)), "short buffer");
}

TEST_P(RingBindTest, AFailedSubmissionCostsNoSlotAndAFullRingWaits) {
  fake_rio::FailSends(kSlots + 1);
  for (int i = 0; i < kSlots + 1; ++i) ASSERT_FALSE(Send("refused", self6_));
  FillSendRing();

  const Thread sender([&] { EXPECT_OK(Send("one more", self6_)); });
  fake_rio::WaitForBlockedSender();
  fake_rio::HoldSendCompletions(false);
}

TEST_P(RingBindTest, ClosingReleasesEverySenderAtAFullRing) {
  FillSendRing();
  TaskGroup senders;
  for (int i = 0; i < 3; ++i) senders.Go([&] { EXPECT_TRUE(Send("x", self6_).Is(kErrClosed)); });

  fake_rio::WaitForBlockedSender();
  bind_->Close();
  EXPECT_EQ(fake_rio::LiveObjects(), 0U);
}

TEST(RingSetUpTest, AFailureAtAnyStepLeavesNothingBehind) {
  constexpr int kCreationsPerOpen = 10;
  const std::unique_ptr<Bind> bind = NewRingBind();
  for (int step = 0; step < kCreationsPerOpen; ++step) {
    fake_rio::FailCreationAfter(step);
    EXPECT_FALSE(bind->Open(0)) << step;
    EXPECT_EQ(fake_rio::LiveObjects(), 0U) << step;
  }
}

TEST(RingSetUpTest, ATableThatCannotMakeARequestQueueFailsTheProbe) {
  const auto query = [](const Winsock&) { return Result<winrio::Functions>(fake_rio::Table()); };
  fake_rio::FailCreationAfter(1);
  EXPECT_EQ(ErrorText(winrio::Probe(query)), "not available");
  EXPECT_OK(winrio::Probe(query));
  EXPECT_EQ(fake_rio::LiveObjects(), 0U);
}

}  // namespace
}  // namespace brindlex::conn
