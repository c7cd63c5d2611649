#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/http/socket.h"
#include "base/log.h"
#include "base/time.h"
#include "brindlewg/tun/device.h"
#include "brindlewg/tun/driver.h"
#include "proxy/document/document.h"
#include "proxy/instance/node_link.h"
#include "proxy/reality/reality.h"

// One running proxy engine: the layer-3 inbound on its own adapter, whose TCP connections and UDP
// flows the document's rules send to the node, to the DNS outbound or nowhere.
namespace brindlex::proxy {

struct Core;

struct InstanceOptions {
  // Makes the inbound's adapter; the machine's driver when null.
  tun::Driver* driver = nullptr;
  // Judges a chain that is not the node's own.
  reality::ChainVerifier verify = reality::VerifyWithSystemRoots;
  SocketHook hook = nullptr;
  Logger log = {};
  // A UDP flow without traffic for this long is forgotten.
  Duration udp_idle = 60s;
  // How long a new connection waits for the application's first bytes before the request goes
  // alone.
  Duration header_wait = 500ms;
};

// Start, the counters and Close are safe on any thread.
class Instance {
 public:
  // Checks what the document needs that it can check before anything starts.
  static Result<std::unique_ptr<Instance>> Create(Document document, InstanceOptions options);

  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;
  ~Instance();

  // Makes the adapter and starts to serve it.
  Result<> Start();

  // Ends every flow and removes the adapter. Later calls do nothing.
  void Close();

  // A connection through the engine, as its rules route it, to "host:port" for `network` "tcp":
  // a socket of this machine's whose other end, on loopback, the engine relays.
  Result<http::Socket> Dial(const Context& ctx, std::string_view network, std::string_view address);

  // The statistics counter of that name: "outbound>>>TAG>>>traffic>>>uplink" or "downlink" for
  // an outbound whose traffic the document counts.
  std::optional<int64_t> Counter(std::string_view name) const;

 private:
  Instance(std::shared_ptr<Core> core, InstanceOptions options);
  void ReadAdapter();

  InstanceOptions options_;
  std::shared_ptr<Core> core_;
  std::unique_ptr<tun::Device> device_;
  std::jthread reader_;
  std::mutex close_mu_;
  bool started_ = false;
  bool closed_ = false;
};

}  // namespace brindlex::proxy
