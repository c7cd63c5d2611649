#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "brindlewg/sync/read_write_lock.h"
#include "brindlewg/tun/device.h"
#include "brindlewg/tun/driver.h"
#include "brindlewg/tun/rate_juggler.h"

namespace brindlex::tun {

// The Device over a driver's adapter, which it owns and removes when closed.
class NativeTun final : public Device {
 public:
  NativeTun(Driver& driver, std::string name, int mtu, std::unique_ptr<Adapter> adapter,
            std::unique_ptr<Session> session);
  ~NativeTun() override { Close(); }

  Result<size_t> Read(MutableBytes buffer) override;
  Result<> Write(Bytes packet) override;
  Result<int> MTU() override { return forced_mtu_.load(); }
  std::string Name() override { return name_; }
  Channel<Event>& Events() override { return events_; }
  void Close() override;

  // Changes what MTU reports and tells the tunnel; the interface's own MTU is the platform's.
  void ForceMTU(int mtu);

  // 0 once closed.
  uint64_t LUID();

  Result<uint32_t> RunningVersion() { return driver_.RunningVersion(); }

 private:
  Result<Bytes> AwaitPacket();

  Driver& driver_;
  const std::string name_;
  std::atomic<int> forced_mtu_;
  Channel<Event> events_;
  RateJuggler rate_;

  std::atomic<bool> closing_ = false;
  std::mutex close_mutex_;
  sync::ReadWriteLock running_;  // held shared by every call that uses the two below
  std::unique_ptr<Adapter> adapter_;
  std::unique_ptr<Session> session_;
};

// Creates an adapter and starts its session, or leaves nothing behind. An `mtu` that is not
// positive stands for the default. `driver` must outlive the device.
Result<std::unique_ptr<NativeTun>> CreateTUNWithRequestedGUID(Driver& driver, std::string name,
                                                              std::string_view tunnel_type,
                                                              const std::optional<Guid>& guid,
                                                              int mtu);

}  // namespace brindlex::tun
