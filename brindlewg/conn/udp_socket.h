#pragma once

#include <cstdint>
#include <memory>

#include "base/bytes.h"
#include "base/error.h"
#include "brindlewg/conn/bind.h"

namespace brindlex::conn {

enum class Family { kIPv4, kIPv6 };

// The system's UDP socket of one family, bound on all local addresses and closed with the object.
// One thread receives; any number send.
class UdpSocket {
 public:
  // Asks for `buffer_size` bytes of buffer in each direction, and makes do with what it gets.
  static Result<std::unique_ptr<UdpSocket>> Listen(Family family, uint16_t port, int buffer_size);

  virtual ~UdpSocket() = default;

  virtual uint16_t port() const = 0;

  // As ReceiveFunc::receive.
  virtual Result<Received> Receive(MutableBytes buffer) = 0;

  virtual Result<> Send(Bytes datagram, const Endpoint& to) = 0;
  virtual Result<> SetUnicastInterface(uint32_t index) = 0;

  // From now on, a call that waits or would have to fails with kErrClosed.
  virtual void Interrupt() = 0;
};

}  // namespace brindlex::conn
