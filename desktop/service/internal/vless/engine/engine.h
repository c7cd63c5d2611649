#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http/dialer.h"
#include "base/http/socket.h"
#include "base/time.h"
#include "brindlewg/tun/driver.h"
#include "desktop/service/internal/tunnel/vless_engine.h"
#include "proxy/instance/instance.h"
#include "proxy/reality/reality.h"

// The proxy engine as the VLESS road drives it: started from the configuration document, with a
// socket control that keeps its connections to the node outside the tunnel.
namespace brindlex::vless {

// One running instance. Safe on any thread: Dial, Probe and Traffic may run while another thread
// closes it; the lock guards only the instance reference, and the instance's own calls run
// outside it.
class Engine final : public tunnel::VLESSEngine {
 public:
  explicit Engine(std::shared_ptr<proxy::Instance> instance) : inst_(std::move(instance)) {}
  ~Engine() override { Close(); }

  void Close() override;

  // Fetches `url` through the engine, following redirects, and gives the time from sending the
  // request to the end of the answer (at most 64 KiB of its body). A status of 500 or more fails.
  Result<Duration> Probe(const Context& ctx, std::string_view url) override;

  tunnel::Traffic Traffic() override;

  // A connection through the engine's routing to "host:port"; `network` is "tcp".
  Result<http::Socket> Dial(const Context& ctx, std::string_view network, std::string_view address);

 private:
  std::shared_ptr<proxy::Instance> Instance();

  std::mutex mu_;
  std::shared_ptr<proxy::Instance> inst_;  // none once closed
};

// What tests change; the defaults are the machine's.
struct StartOptions {
  tun::Driver* driver = nullptr;
  reality::ChainVerifier verify = reality::VerifyWithSystemRoots;
  Logger log = {};
};

// Starts an instance from the document. Every socket the engine opens from now on passes
// `control`, which may be null.
Result<std::unique_ptr<Engine>> Start(std::string_view document, http::SocketControl control,
                                      StartOptions options = {});

// Makes `control` the engine's socket control: the one hook of the process, registered on first
// use, calls the latest control given, for every instance.
void SetPin(http::SocketControl control);

// Start, as the controller's option.
tunnel::StartVLESS StartVLESS();

}  // namespace brindlex::vless
