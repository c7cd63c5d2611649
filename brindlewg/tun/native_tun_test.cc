#include "brindlewg/tun/native_tun.h"

#include <gtest/gtest.h>

#include "base/testing/results.h"
#include "base/thread.h"
#include "brindlewg/tun/testing/fake_driver.h"

namespace brindlex::tun {
namespace {

class NativeTunTest : public testing::Test {
 protected:
  Result<std::unique_ptr<NativeTun>> Create(int mtu = 0) {
    return CreateTUNWithRequestedGUID(driver_, "Name", "Type", std::nullopt, mtu);
  }

  FakeDriver driver_{/*luid=*/7};
  std::array<uint8_t, 4> buffer_{};
};

TEST_F(NativeTunTest, AFailedCreationLeavesNoAdapter) {
  driver_.Fail(FakeDriver::Step::kStartSession, Error("no memory"));
  EXPECT_EQ(ErrorText(Create()), "Error starting session: no memory");
  EXPECT_FALSE(driver_.adapter());

  driver_.Fail(FakeDriver::Step::kCreateAdapter, Error("denied"));
  EXPECT_EQ(ErrorText(Create()), "Error creating interface: denied");
}

TEST_F(NativeTunTest, DropsWholePacketsThatFitNeitherTheBufferNorTheRing) {
  const auto device = Must(Create());
  driver_.Inject(ByteVector{1, 2, 3, 4, 5});
  driver_.Inject(ByteVector{6, 7, 8, 9});
  EXPECT_TRUE(device->Read(buffer_).Is(kErrPacketTooLarge));
  EXPECT_EQ(Must(device->Read(buffer_)), 4U);
  EXPECT_EQ(buffer_[0], 6);

  for (size_t i = 0; i <= FakeDriver::kRingPackets; ++i) ASSERT_OK(device->Write(buffer_));
  EXPECT_EQ(driver_.sent().size(), FakeDriver::kRingPackets);
}

TEST_F(NativeTunTest, ClosingWakesTheReaderAndRemovesTheAdapter) {
  const auto device = Must(Create());
  EXPECT_EQ(device->LUID(), 7U);

  Thread reader([&] { EXPECT_TRUE(device->Read(buffer_).Is(kErrClosed)); });
  device->Close();
  reader.Join();

  EXPECT_FALSE(driver_.adapter());
  EXPECT_TRUE(device->Write(buffer_).Is(kErrClosed));
  EXPECT_EQ(device->LUID(), 0U);
  EXPECT_FALSE(device->Events().Receive());
}

TEST_F(NativeTunTest, AnnouncesOnlyAChangedMtu) {
  const auto device = Must(Create());
  device->ForceMTU(kDefaultMTU);
  device->ForceMTU(1280);

  EXPECT_EQ(device->Events().TryReceive(), kEventMTUUpdate);
  EXPECT_FALSE(device->Events().TryReceive());
  EXPECT_EQ(Must(device->MTU()), 1280);
}

TEST(RateJugglerTest, IsBusyOnlyWhileAHighRateIsRecent) {
  RateJuggler rate;
  rate.Update(10s, 0);
  rate.Update(10500ms, 49'000'000);
  EXPECT_FALSE(rate.IsBusy(10500ms));

  rate.Update(11s, 50'000'000);
  EXPECT_TRUE(rate.IsBusy(12s));
  EXPECT_FALSE(rate.IsBusy(12001ms));
}

TEST(RateJugglerTest, MeasuresTheRateToTheNanosecond) {
  RateJuggler rate;
  rate.Update(10s, 0);
  rate.Update(10s + 500400us, 50'000'000);  // a little less than the busy rate
  EXPECT_FALSE(rate.IsBusy(10600ms));

  rate.Update(11s + 400us, 50'000'000);  // the busy rate, over a window exactly long enough
  EXPECT_TRUE(rate.IsBusy(11s + 400us));
}

}  // namespace
}  // namespace brindlex::tun
