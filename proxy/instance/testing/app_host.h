#pragma once

#include <future>
#include <memory>
#include <thread>

#include "base/bytes.h"
#include "base/channel.h"
#include "base/ip.h"
#include "brindlewg/tun/testing/fake_driver.h"
#include "proxy/instance/loop.h"

struct netif;

// The machine's side of the engine's adapter: a host with its own TCP/IP stack (a second lwIP
// interface on the engine's loop) whose packets go into the adapter through the fake driver, and
// which takes the packets the engine writes.
namespace brindlex::proxy::testing {

inline const IpAddr kHostAddress = IpAddr::MustParse("172.19.0.2");

class AppHost {
 public:
  explicit AppHost(tun::FakeDriver& driver);
  ~AppHost();

  struct Transfer {
    ByteVector received;
    bool reset = false;  // the connection was reset instead of closed
  };
  // Connects, sends `data` and ends its sending (unless not to `end`), and reads until the other
  // side ends. With a `read_step`, it takes that many bytes each millisecond and no more, keeping
  // its window small.
  std::future<Transfer> Connect(AddrPort to, ByteVector data, size_t read_step = 0,
                                bool end = true);

  // Sends one datagram from `source_port`, and gives the first one that comes back.
  std::future<ByteVector> Exchange(AddrPort to, ByteVector datagram, uint16_t source_port);
  // Sends a datagram and expects nothing.
  void Send(AddrPort to, ByteVector datagram, uint16_t source_port);

 private:
  tun::FakeDriver& driver_;
  std::unique_ptr<netif> netif_;
  // The host's packets wait here for the adapter, so that the loop never waits for the adapter's
  // reader, which may be waiting for the loop. It holds every window's worth of the host's
  // connections, so that a slow loop costs no retransmissions, whose backoff would stall a test.
  Channel<ByteVector> outgoing_{1 << 16};
  std::jthread forwarder_;
  std::jthread injector_;
};

}  // namespace brindlex::proxy::testing
