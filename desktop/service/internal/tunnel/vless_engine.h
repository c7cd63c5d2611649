#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http/dialer.h"
#include "base/time.h"

namespace brindlex::tunnel {

// What the proxy engine moved through its outbound to the node.
struct Traffic {
  uint64_t rx_bytes = 0;
  uint64_t tx_bytes = 0;
};

// A running instance of the proxy engine, as the controller sees it. Safe on any thread: the
// controller's side tasks probe it while its loop may close it.
class VLESSEngine {
 public:
  virtual ~VLESSEngine() = default;

  // Later calls do nothing.
  virtual void Close() = 0;

  // Fetches `url` through the tunnel and gives how long the answer took.
  virtual Result<Duration> Probe(const Context& ctx, std::string_view url) = 0;

  // (0, 0) once closed.
  virtual tunnel::Traffic Traffic() = 0;
};

// Starts the proxy engine with a configuration document. Its outgoing sockets pass `control`,
// which may be null.
using StartVLESS = std::function<Result<std::unique_ptr<VLESSEngine>>(std::string config,
                                                                      http::SocketControl control)>;

}  // namespace brindlex::tunnel
