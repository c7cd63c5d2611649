#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/log.h"
#include "base/time.h"
#include "proxy/document/document.h"
#include "proxy/instance/loop.h"
#include "proxy/instance/node_link.h"
#include "proxy/stack/stack.h"

namespace brindlex::proxy {

class TcpRelay;
class UdpRelay;
class SocketRelay;
class Resolver;
struct Door;

// What an instance keeps on the loop: the document, the stack and every flow through it. Only
// the loop touches it, except `traffic`, which is atomic.
struct Core {
  Core(Loop& loop, Document document, NodeSettings node, Duration udp_idle);
  ~Core();

  // A packet from the adapter: routed, then ended in the stack or dropped.
  void Packet(Bytes packet);
  void Datagram(const stack::UdpKey& key, Bytes datagram);
  void Accepted(std::unique_ptr<stack::TcpFlow> flow);

  // Removes a flow later, outside the handlers of the stack that may still be running.
  void Finish(TcpRelay* relay);
  void Finish(SocketRelay* relay);

  // Ends every flow and the stack. Nothing runs on the core afterwards but handlers that find
  // their flow closed.
  void Shutdown();

  std::string RouteOf(bool udp, const IpAddr& destination, uint16_t port) const;

  Loop& loop;
  asio::io_context& io;
  const Document document;
  NodeSettings node;
  Traffic traffic;
  const Duration udp_idle;
  std::shared_ptr<NodeDials> dials;   // shared with the handlers of its timer
  std::function<void(Bytes)> output;  // to the adapter

  std::unique_ptr<stack::Stack> stack;
  std::map<TcpRelay*, std::shared_ptr<TcpRelay>> tcp;
  std::map<stack::UdpKey, std::shared_ptr<UdpRelay>> udp;
  std::map<SocketRelay*, std::shared_ptr<SocketRelay>> dialled;
  std::map<Door*, std::shared_ptr<Door>> doors;  // dialled connections not yet taken
  std::unique_ptr<Resolver> resolver;
  bool shut_down = false;
};

}  // namespace brindlex::proxy
