#pragma once

#include <cstdint>

#include "base/error.h"
#include "base/time.h"
#include "desktop/service/internal/session/params.h"

namespace brindlex::engine {

// What an engine has carried since it started.
struct Stats {
  WallTime last_handshake = {};  // not set until a handshake has completed
  uint64_t rx_bytes = 0;
  uint64_t tx_bytes = 0;

  bool operator==(const Stats&) const = default;
};

// A running data path of one connection, as the connection controller drives it. The controller's
// loop and its side tasks call it from several threads, so every implementation is safe on any
// thread. Every operation but Close fails once it is closed.
class Engine {
 public:
  virtual ~Engine() = default;

  // Stops the data path and releases what it holds. Later calls do nothing.
  virtual void Close() = 0;

  // Opens the sockets again, after a change of network or a wake from sleep.
  virtual Result<> Rebind() = 0;

  virtual Result<engine::Stats> Stats() = 0;

  // Applies the parameters of a renewed or replaced session. The peer starts again from scratch.
  virtual Result<> Update(const session::TunnelParams& params) = 0;
};

}  // namespace brindlex::engine
