#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

// The adapter driver's eleven operations, with closing an adapter and ending a session as
// destructors. Wintun provides them on Windows and a TUN device on Linux.
namespace brindlex::tun {

// As it lies in memory on Windows, where the first three fields are little-endian.
using Guid = std::array<uint8_t, 16>;

// The outcomes of the ring operations that mean something to the device.
inline const Error kErrNoMoreItems{"no more data is available"};
inline const Error kErrHandleEof{"reached the end of the file"};
inline const Error kErrInvalidData{"the data is invalid"};
inline const Error kErrBufferOverflow{"the ring has no room"};

// An adapter's two packet rings. One thread receives; the rest is safe on any.
class Session {
 public:
  virtual ~Session() = default;

  // The next packet, which stays valid until it is released; kErrNoMoreItems if there is none.
  virtual Result<Bytes> ReceivePacket() = 0;
  virtual void ReleaseReceivePacket(Bytes packet) = 0;

  // Room for a packet, to be filled and sent by the same thread; kErrBufferOverflow without any.
  virtual Result<MutableBytes> AllocateSendPacket(size_t size) = 0;
  virtual void SendPacket(MutableBytes packet) = 0;

  // The read-wait event, which the driver signals when packets have come.
  virtual void WaitForReadEvent() = 0;
  virtual void SignalReadEvent() = 0;
};

// A network adapter, which the machine has for as long as this object lives.
class Adapter {
 public:
  virtual ~Adapter() = default;

  virtual uint64_t LUID() = 0;

  // The session must end before the adapter does.
  virtual Result<std::unique_ptr<Session>> StartSession(uint32_t ring_capacity) = 0;
};

// Safe on any thread. It must outlive its adapters.
class Driver {
 public:
  // The machine's driver, which is loaded on first use and lives as long as the process.
  static Driver& System();

  virtual ~Driver() = default;

  virtual Result<std::unique_ptr<Adapter>> CreateAdapter(std::string_view name,
                                                         std::string_view tunnel_type,
                                                         const std::optional<Guid>& guid) = 0;
  virtual Result<uint32_t> RunningVersion() = 0;
};

}  // namespace brindlex::tun
