#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "base/bytes.h"
#include "base/ip.h"

struct netif;
struct pbuf;
struct tcp_pcb;
struct udp_pcb;

// The TCP/IP stack that ends the adapter's TCP connections and UDP flows, whatever address they
// were sent to: lwIP on one network interface. lwIP keeps its state in the process, so every call
// here, and every handler it makes, runs on the one thread that owns lwIP: the engine's loop.
namespace brindlex::stack {

// One TCP connection of an application, ended here. The window towards the application opens
// only by what Read takes, so a reader that stops reading stops the application's sending.
class TcpFlow {
 public:
  struct Handlers {
    std::function<void()> readable;  // bytes or the application's end of sending arrived
    std::function<void()> writable;  // the application acknowledged bytes: room to write
    std::function<void()> reset;     // the connection is gone: only the destructor is left
  };

  explicit TcpFlow(tcp_pcb* pcb);
  TcpFlow(const TcpFlow&) = delete;
  TcpFlow& operator=(const TcpFlow&) = delete;
  // Resets a connection that is still open.
  ~TcpFlow();

  void SetHandlers(Handlers handlers) { handlers_ = std::move(handlers); }

  // Where the application sent its connection, and from where.
  const AddrPort& destination() const { return destination_; }
  const AddrPort& source() const { return source_; }

  // Takes up to `limit` received bytes.
  ByteVector Read(size_t limit);
  bool Buffered() const { return !held_.empty(); }
  // The application has ended its sending, and everything it sent has been read.
  bool Finished() const { return finished_ && held_.empty(); }

  // How many bytes Write takes now.
  size_t Room() const;
  // Queues as much of `data` as there is room for and gives how much that was.
  size_t Write(Bytes data);
  // Ends our sending once the queued bytes are out.
  void CloseWrite();

 private:
  friend struct Callbacks;
  void Detach();

  tcp_pcb* pcb_;
  AddrPort destination_;
  AddrPort source_;
  Handlers handlers_;
  std::deque<pbuf*> held_;  // each a chain lwIP gave, whose lengths fit its 16 bits
  size_t offset_ = 0;       // into the first
  bool finished_ = false;
  bool write_closed_ = false;
};

// A UDP flow: the application's address and port, and the destination it sends to.
struct UdpKey {
  AddrPort source;
  AddrPort destination;
  auto operator<=>(const UdpKey&) const = default;
};

// The longest IPv4 payload that fragments are joined into: multiplexed UDP's longest datagram with
// its UDP header fits, and nothing longer can be carried.
inline constexpr size_t kLargestReassembled = 8192;

class Stack {
 public:
  struct Handlers {
    std::function<void(Bytes packet)> output;  // for the adapter
    std::function<void(std::unique_ptr<TcpFlow>)> accepted;
    std::function<void(const UdpKey&, Bytes datagram)> datagram;
  };

  Stack(int mtu, Handlers handlers);
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;
  // Resets the connections still open.
  ~Stack();

  // Takes an IPv4 packet from the adapter. Other packets are dropped.
  void Input(Bytes packet);

  // Whether `packet` is a fragment of an IPv4 packet, which only Reassemble takes.
  static bool IsFragment(Bytes packet);
  // Takes a fragment and gives the whole packet once the last one missing has come, in whatever
  // order they came. A fragment that reaches past kLargestReassembled is dropped; the others wait
  // with lwIP, within the bounds of its options.
  std::optional<ByteVector> Reassemble(Bytes fragment);

  // Sends a datagram of `key`'s flow to its application, from the destination.
  void Reply(const UdpKey& key, Bytes datagram);
  // Forgets a flow; its next datagram starts it again.
  void Forget(const UdpKey& key);
  size_t Flows() const { return flows_.size(); }

  // Runs lwIP's timers that are due. Call every kTickMillis.
  static void Tick();
  static constexpr int kTickMillis = 250;

 private:
  struct PcbDeleter {
    void operator()(udp_pcb* pcb) const;
  };
  using UdpPcb = std::unique_ptr<udp_pcb, PcbDeleter>;

  friend struct Callbacks;
  udp_pcb* FlowFor(const UdpKey& key);
  void ListenOn(uint16_t port);

  Handlers handlers_;
  std::unique_ptr<netif> netif_;
  // lwIP listens on one port at a time: one listener for each port a connection was opened to.
  std::map<uint16_t, tcp_pcb*> listeners_;
  std::map<UdpKey, UdpPcb> flows_;
  bool delivered_ = false;  // whether the packet being taken gave a datagram
};

}  // namespace brindlex::stack
