#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>

#include "base/clock.h"
#include "brindlewg/conn/bind.h"
#include "brindlewg/device/allowed_ips.h"
#include "brindlewg/device/cipher_queue.h"
#include "brindlewg/device/index_table.h"
#include "brindlewg/device/logger.h"
#include "brindlewg/device/packet.h"
#include "brindlewg/device/shaping.h"
#include "brindlewg/device/timings.h"
#include "brindlewg/tun/device.h"

namespace brindlex::device {

enum class DeviceState { kDown, kUp, kClosed };

// What a device shares with its peers. Every member is safe on any thread.
struct Core {
  Core(Clock& time, std::shared_ptr<tun::Device> adapter, std::shared_ptr<conn::Bind> sockets,
       Logger logger)
      : clock(time), tun(std::move(adapter)), bind(std::move(sockets)), log(std::move(logger)) {}

  bool IsUp() const { return state == DeviceState::kUp; }
  bool IsClosed() const { return state == DeviceState::kClosed; }

  // Sends through the bind. A send that runs into a rebind is repeated on the new sockets.
  Result<> Send(std::span<const Bytes> datagrams, const conn::Endpoint& to) {
    const uint64_t generation = bind_generation;
    Result<> sent = bind->Send(datagrams, to);
    if (sent) return sent;

    std::unique_lock no_rebind(rebind_mutex);
    if (generation == bind_generation) return sent;
    no_rebind.unlock();
    return IsUp() ? Send(datagrams, to) : Result<>();
  }

  Clock& clock;
  const std::shared_ptr<tun::Device> tun;
  const std::shared_ptr<conn::Bind> bind;
  const Logger log;

  std::atomic<DeviceState> state = DeviceState::kDown;
  std::atomic<size_t> mtu = tun::kDefaultMTU;
  ShapingStore shaping;
  Timings timings;

  // Held while the sockets are closed and reopened, at the end of which the generation changes.
  std::mutex rebind_mutex;
  std::atomic<uint64_t> bind_generation = 0;

  // How many peers have been made, so that each has a number of its own.
  std::atomic<uint64_t> peers_made = 0;

  PacketPool pool;
  CipherQueue encryption;
  CipherQueue decryption;
  IndexTable index_table;
  AllowedIPs allowed_ips;
};

}  // namespace brindlex::device
