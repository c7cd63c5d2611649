// The binding, run against testing/driver_library.cc.

#include <gtest/gtest.h>

#include "base/testing/results.h"
#include "base/text.h"
#include "base/thread.h"
#include "brindlewg/tun/native_tun.h"
#include "os/errors.h"

namespace brindlex::tun {
namespace {

Result<std::unique_ptr<NativeTun>> Create(std::string name) {
  // The first four bytes, read as a little-endian Data1, make 0x01020304, which the library gives
  // back as the LUID.
  constexpr Guid kGuid = {0x04, 0x03, 0x02, 0x01, 0xFF};
  return CreateTUNWithRequestedGUID(Driver::System(), std::move(name), "Test", kGuid, 0);
}

TEST(WindowsDriverTest, CarriesPacketsInOrderUntilClosed) {
  constexpr uint32_t kPackets = 2000;
  const auto device = Must(Create("loopback"));
  EXPECT_EQ(device->LUID(), 0x01020304U);
  EXPECT_EQ(Must(device->RunningVersion()), 0x10002U);

  brindlex::Event all_read;
  const Thread reader([&] {
    std::array<uint8_t, 1500> buffer{};
    for (uint32_t i = 0; i < kPackets; ++i) {
      // Sizes run from 4 to 1403 bytes and then start again: packet 1399 has 1403 bytes and packet
      // 1400 has 4. Each one has room for its index and fits the buffer.
      EXPECT_EQ(Must(device->Read(buffer)), 4 + i % 1400);
      EXPECT_EQ(LoadBig<uint32_t>(buffer), i);
    }
    all_read.Set();
    EXPECT_TRUE(device->Read(buffer).Is(kErrClosed));
  });

  for (uint32_t i = 0; i < kPackets; ++i) {
    ByteVector packet(4 + i % 1400);
    StoreBig(packet, i);
    EXPECT_OK(device->Write(packet));
  }
  // Closing earlier could cut off packets that are still queued. After this only the reader's last
  // Read remains, which must end with kErrClosed.
  Select(all_read);
  device->Close();
}

TEST(WindowsDriverTest, TellsTheLibrarysErrorsApart) {
  EXPECT_TRUE(Create("denied").Is(os::kErrPermission));

  struct Case {
    int code;
    std::string_view read;
    std::string_view write;
  };
  // Windows errors 38 (end of file), 13 (invalid data) and 111 (buffer overflow) have their own
  // cases in LastRingError, while 31 takes the default one. A write under 111, a full ring, is
  // expected to give no error text.
  const Case cases[] = {
      {38, "file already closed", "file already closed"},
      {13, "Send ring corrupt", "Write failed"},
      {111, "Read failed", ""},
      {31, "Read failed", "Write failed"},
  };
  const auto heading = [](const std::string& text) { return std::string(Split(text, ":")[0]); };
  for (const Case& row : cases) {
    const auto device = Must(Create(fmt::format("ring-error-{}", row.code)));
    std::array<uint8_t, 20> packet{};
    EXPECT_EQ(heading(ErrorText(device->Read(packet))), row.read) << row.code;
    EXPECT_EQ(heading(ErrorText(device->Write(packet))), row.write) << row.code;
  }
}

}  // namespace
}  // namespace brindlex::tun
