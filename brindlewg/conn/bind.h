#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "brindlewg/conn/endpoint.h"

namespace brindlex::conn {

// The largest datagram that every bind can carry.
inline constexpr size_t kMaxDatagramSize = 2016;

inline const Error kErrBindAlreadyOpen{"bind is already open"};
inline const Error kErrClosed{"use of closed network connection"};

// A datagram that a ReceiveFunc has put into its caller's buffer.
struct Received {
  size_t size = 0;
  Endpoint from;
};

// The receiving end of one socket, for one thread. It must not outlive its bind.
struct ReceiveFunc {
  std::string name;  // "v4" or "v6"

  // Waits for one datagram, and fails with kErrClosed once the bind closes. Datagrams that are too
  // large and ICMP errors are passed over: nothing the network sends makes it fail.
  std::function<Result<Received>(MutableBytes buffer)> receive;
};

struct Opened {
  std::vector<ReceiveFunc> receivers;  // IPv4 first
  uint16_t port = 0;
};

// Ties the open socket of one family to an interface, so that the tunnel's own datagrams leave
// outside the tunnel. Index 0 unties it. With `blackhole`, that family's datagrams are dropped and
// count as sent. Both last until the bind closes. Safe on any thread.
class BindSocketToInterface {
 public:
  virtual ~BindSocketToInterface() = default;

  virtual Result<> BindSocketToInterface4(uint32_t interface_index, bool blackhole) = 0;
  virtual Result<> BindSocketToInterface6(uint32_t interface_index, bool blackhole) = 0;
};

// One UDP socket for each address family, on one port. Safe on any thread.
class Bind : public BindSocketToInterface {
 public:
  // Opens both sockets or neither. Port 0 lets the system choose.
  virtual Result<Opened> Open(uint16_t port) = 0;

  // Wakes every call that waits and releases the port. A closed bind can be opened again.
  virtual void Close() = 0;

  // Sends the datagrams in order, and stops at the first that fails.
  virtual Result<> Send(std::span<const Bytes> datagrams, const Endpoint& to) = 0;

  // Windows has no socket marks, so the real binds accept any and do nothing.
  virtual Result<> SetMark(uint32_t /*mark*/) { return {}; }
};

// A closed bind over plain sockets.
std::unique_ptr<Bind> NewStdNetBind();

// A closed bind of the fastest kind that the machine offers: over Registered I/O where Windows has
// it, and over plain sockets otherwise.
std::unique_ptr<Bind> NewDefaultBind();

}  // namespace brindlex::conn
