// A configuration text for a running device. Whatever it leaves in force, refused or not, the
// device can run its timers with, sends nothing too large under, and takes back as a text.

#include "base/testing/simulated_clock.h"
#include "base/text.h"
#include "brindlewg/conn/testing/fake_network.h"
#include "brindlewg/device/device.h"
#include "brindlewg/tun/testing/fake_device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace brindlex;

  SimulatedClock clock;
  conn::FakeNetwork network;
  network.SetFilter([](const conn::Datagram& sent) {
    CHECK(sent.bytes.size() <= conn::kMaxDatagramSize);
    return true;
  });
  device::Device tunnel(clock, std::make_shared<tun::FakeDevice>(),
                        std::make_shared<conn::FakeBind>(network, IpAddr::V4(192, 0, 2, 1)), {});
  CHECK(tunnel.Up().has_value());

  const Result<> applied = tunnel.IpcSet(AsText({bytes, size}));
  CHECK(applied || applied.error().As<device::IPCError>());
  clock.Advance(6s);

  std::string settings;
  const std::string dump = tunnel.IpcGet();
  for (const std::string_view line : Split(dump, "\n")) {
    const bool is_statistic = line.starts_with("last_handshake_") || line.starts_with("tx_bytes") ||
                              line.starts_with("rx_bytes");
    if (!is_statistic) settings.append(line).push_back('\n');
  }
  CHECK(tunnel.IpcSet(settings).has_value());
  return 0;
}
