#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "brindlewg/conn/bind.h"
#include "brindlewg/device/device.h"
#include "brindlewg/tun/device.h"
#include "desktop/service/internal/engine/engine.h"
#include "desktop/service/internal/session/params.h"

namespace brindlex::engine {

// What StartWireGuard needs. What is pointed to must outlive the engine.
struct Options {
  // The adapter's packet device. The engine owns it from the call on, also when starting fails.
  std::shared_ptr<tun::Device> device = {};

  session::TunnelParams params = {};

  // Ties the bind's sockets to the physical network whenever they are opened; null leaves them.
  std::function<Result<>(conn::BindSocketToInterface& bind)> pin = {};

  Logger log = {};

  // Also logs the data plane's verbose lines, at DEBUG.
  bool verbose = false;

  // The sockets to the node; the fastest the machine offers when null.
  std::shared_ptr<conn::Bind> bind = {};

  // The system's when null.
  Clock* clock = nullptr;
};

// A WireGuard or brindlewg tunnel to one node, on a data-plane device of its own.
class WireGuard final : public Engine {
 public:
  ~WireGuard() override { Close(); }

  void Close() override;
  Result<> Rebind() override;
  Result<engine::Stats> Stats() override;
  Result<> Update(const session::TunnelParams& params) override;

 private:
  friend Result<std::unique_ptr<WireGuard>> StartWireGuard(Options options);

  WireGuard(std::unique_ptr<device::Device> device, Options options);

  Result<> PinSockets();

  const Options options_;

  std::mutex mutex_;  // serialises the operations
  std::unique_ptr<device::Device> device_;
  bool closed_ = false;
};

// Configures a device, lets it read the adapter only then, brings it up and ties its sockets. On
// failure nothing is left running and the packet device is closed.
Result<std::unique_ptr<WireGuard>> StartWireGuard(Options options);

}  // namespace brindlex::engine
