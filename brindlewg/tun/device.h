#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "base/channel.h"
#include "base/error.h"

namespace brindlex::tun {

inline constexpr int kDefaultMTU = 1420;

// What the adapter asks of the tunnel, as a set of bits.
using Event = uint32_t;
inline constexpr Event kEventUp = 1;
inline constexpr Event kEventDown = 2;
inline constexpr Event kEventMTUUpdate = 4;

inline const Error kErrClosed{"file already closed"};
inline const Error kErrPacketTooLarge{"packet does not fit the buffer"};

// A layer-3 adapter: the IP packets that the machine sends into the tunnel are read from it, and
// those that come out of the tunnel are written to it. One thread reads; the rest is safe on any.
class Device {
 public:
  virtual ~Device() = default;

  // Waits for one packet and returns its size. A packet larger than `buffer` is dropped and
  // reported as kErrPacketTooLarge, after which reading can go on.
  virtual Result<size_t> Read(MutableBytes buffer) = 0;

  // Never waits: a packet for which there is no room is dropped, and counts as written.
  virtual Result<> Write(Bytes packet) = 0;

  virtual Result<int> MTU() = 0;
  virtual std::string Name() = 0;

  // Closed along with the device.
  virtual Channel<Event>& Events() = 0;

  // Makes Read and Write fail with kErrClosed, a Read that waits included. Later calls do nothing.
  virtual void Close() = 0;
};

}  // namespace brindlex::tun
