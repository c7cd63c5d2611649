#pragma once

#include <functional>
#include <memory>

#include "brindlewg/conn/bind.h"
#include "brindlewg/conn/udp_socket.h"

namespace brindlex::conn {

// All that tells one real bind from the other.
struct SocketKind {
  std::function<Result<std::unique_ptr<UdpSocket>>(Family family, uint16_t port)> listen;

  // What a send and a tie fail with while the bind is closed.
  Error closed_send = kErrClosed;
  Error closed_tie = kErrClosed;
};

// A closed bind over two sockets of that kind.
std::unique_ptr<Bind> NewSocketBind(SocketKind kind);

}  // namespace brindlex::conn
