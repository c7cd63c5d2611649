#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "brindlewg/device/packet.h"
#include "brindlewg/device/transport_cipher.h"

namespace brindlex::device {

// The packets of all peers that wait to be sealed, or to be opened. It owns none of them: each also
// lies in its peer's queue, whose reader must Await it before touching it.
//
// Waking a worker costs more than sealing a packet. So a reader that would have to wait does the
// work itself, and workers are woken only for a backlog. Safe on any thread.
class CipherQueue {
 public:
  void Push(Packet& packet);

  // Returns once `packet` has been processed, by `cipher` if no worker has got to it.
  void Await(const Packet& packet, TransportCipher& cipher);

  // A worker's life: processes backlogs until the queue is closed.
  void Work(TransportCipher& cipher);

  void Close();

 private:
  // Processes up to `limit` of the oldest packets, with `lock` released meanwhile.
  void ProcessRun(std::unique_lock<std::mutex>& lock, size_t limit, TransportCipher& cipher);

  std::mutex mutex_;
  std::condition_variable backlog_;
  std::condition_variable run_finished_;
  Packet* first_ = nullptr;
  Packet* last_ = nullptr;
  size_t size_ = 0;
  bool closed_ = false;
};

}  // namespace brindlex::device
