#pragma once

// The records of a VLESS link: the proxy engine seen as an engine::Engine, and the node session
// that the loop keeps beside it.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "brindlewg/tun/device.h"
#include "desktop/service/internal/engine/engine.h"
#include "desktop/service/internal/secret/string.h"
#include "desktop/service/internal/session/params.h"
#include "desktop/service/internal/session/records.h"
#include "desktop/service/internal/tunnel/vless_engine.h"

namespace brindlex::tunnel {

// Lets the controller drive a running proxy engine as it drives the WireGuard engine. The engine
// proves nothing by handshakes: the time of the last proof that traffic passes stands in for the
// last handshake. Safe on any thread.
class ProxyEngine final : public engine::Engine {
 public:
  explicit ProxyEngine(std::unique_ptr<VLESSEngine> engine) : engine_(std::move(engine)) {}
  ~ProxyEngine() override { Close(); }

  // The engine, then the packet device when there is one.
  void Close() override;
  // Ties the engine's sockets to the physical interface again, when that was asked for.
  Result<> Rebind() override;
  Result<engine::Stats> Stats() override;
  // New tunnel parameters never reach the proxy engine: a node that changes its settings ends the
  // link instead.
  Result<> Update(const session::TunnelParams& params) override;

  // Both are set once, before the adapter is shared.
  void SetDevice(std::shared_ptr<tun::Device> device);
  void SetRepin(std::function<Result<>()> repin);

  // A zero time clears the proof.
  void SetProved(WallTime proved);
  WallTime Proved();

  // Lives as long as this adapter.
  VLESSEngine& vless() { return *engine_; }

 private:
  const std::unique_ptr<VLESSEngine> engine_;
  std::shared_ptr<tun::Device> device_;
  std::function<Result<>()> repin_;

  std::mutex mutex_;
  WallTime proved_{};    // guarded by mutex_
  bool closed_ = false;  // guarded by mutex_
};

// The VLESS part of a link, which only the loop's thread touches.
struct VLESSLink {
  secret::String otp;  // of the server request, and of every renewal login
  secret::String id;   // the device's VLESS user id
  session::VLESSSession session;
  Duration keep_every{};  // keepalive interval, and the longest time without proof
  Instant last_keepalive{};
  int failures = 0;  // probes failed in a row
  uint64_t rx = 0;   // the engine's counts at the last look
  uint64_t tx = 0;
  bool unanswered = false;         // bytes went out and none came back since the last look
  ProxyEngine* adapter = nullptr;  // the link's engine, once started
};

// Where a VLESS attempt is proven: the connectivity-check pages, in the order tried.
std::vector<std::string> ProbeURLs();

}  // namespace brindlex::tunnel
