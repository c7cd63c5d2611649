#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "base/bytes.h"
#include "brindlewg/conn/bind.h"
#include "brindlewg/device/keypair.h"
#include "brindlewg/device/messages.h"

namespace brindlex::device {

// One packet on its way through the device in either direction, sealed and opened in place.
struct Packet {
  // The part of the buffer that matters at the packet's present stage.
  MutableBytes bytes() { return MutableBytes(buffer).subspan(offset, size); }

  size_t offset = 0;
  size_t size = 0;
  std::shared_ptr<Keypair> keypair;
  uint64_t counter = 0;
  bool dropped = false;  // it could not be sealed or opened

  // Outbound only.
  bool is_keepalive = false;
  std::atomic<size_t>* udp_window = nullptr;  // its peer's

  // Inbound only.
  MessageKind kind = MessageKind::kTransport;
  conn::Endpoint source;

  // The CipherQueue's.
  Packet* next_job = nullptr;
  std::atomic<bool> ready = false;

  std::array<uint8_t, conn::kMaxDatagramSize> buffer;
};

// Owns packets. They pass from list to list by splicing, which neither copies nor allocates.
using PacketList = std::list<Packet>;

// Keeps used packets for reuse, so that steady traffic allocates nothing. A packet that is not
// given back is simply freed. Safe on any thread.
class PacketPool {
 public:
  // A list of one packet, whose buffer holds whatever it held last.
  PacketList Get() {
    PacketList one;
    {
      const std::lock_guard lock(mutex_);
      if (!free_.empty()) one.splice(one.end(), free_, free_.begin());
    }
    if (one.empty()) one.emplace_back();
    return one;
  }

  // Leaves `packets` empty.
  void Put(PacketList& packets) {
    for (Packet& packet : packets) {
      packet.keypair.reset();
      packet.dropped = false;
      packet.is_keepalive = false;
    }
    const std::lock_guard lock(mutex_);
    free_.splice(free_.begin(), packets);
  }

 private:
  std::mutex mutex_;
  PacketList free_;
};

}  // namespace brindlex::device
