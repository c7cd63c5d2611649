#include "brindlewg/conn/windows/ring_bind.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <mutex>
#include <numeric>
#include <vector>

#include "brindlewg/conn/socket_bind.h"
#include "brindlewg/sync/spin.h"

namespace brindlex::conn {
namespace {

constexpr size_t kSlotsPerRing = 1024;

// How often a receiver looks for a completion before it pays for a notification.
constexpr int kReceiveSpins = 15;

const Error kErrShortBuffer{"short buffer"};
const Error kErrNoProgress{"multiple Read calls return no data or error"};

struct Slot {
  SocketAddress address;
  alignas(32) std::array<uint8_t, kMaxDatagramSize> data;
};
static_assert(sizeof(Slot) == 2048 && offsetof(Slot, data) == 32);

// The registered slots of one direction, and the queue on which their requests complete.
class Ring {
 public:
  explicit Ring(const winrio::Functions& rio) : rio_(rio), completions_(std::in_place, rio) {}
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  ~Ring() {
    completions_.reset();
    if (id_) rio_.deregister_buffer(*id_);
    if (slots_) VirtualFree(slots_, 0, MEM_RELEASE);
  }

  Result<> Open() {
    constexpr DWORD kSize = kSlotsPerRing * sizeof(Slot);
    void* memory = VirtualAlloc(nullptr, kSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (!memory) return SocketError("VirtualAlloc");
    slots_ = static_cast<Slot*>(memory);

    const winrio::BufferId id = rio_.register_buffer(static_cast<char*>(memory), kSize);
    if (reinterpret_cast<uintptr_t>(id) == winrio::kInvalidBufferId) {
      return SocketError("RIORegisterBuffer");
    }
    id_ = id;
    return completions_->Open(kSlotsPerRing);
  }

  // Hands `length` bytes of a slot to the system. The completion carries the slot's index.
  bool Submit(winrio::Functions::Submit submit, winrio::Rq rq, size_t index, size_t length) {
    const auto start = static_cast<ULONG>(index * sizeof(Slot));
    constexpr ULONG kDataOffset = offsetof(Slot, data);
    winrio::Buffer address{*id_, start, kDataOffset};
    winrio::Buffer data{*id_, start + kDataOffset, static_cast<ULONG>(length)};
    return submit(rq, &data, 1, nullptr, &address, nullptr, nullptr, 0,
                  std::bit_cast<void*>(index));
  }

  Slot& operator[](size_t index) { return std::span(slots_, kSlotsPerRing)[index]; }
  winrio::CompletionQueue& completions() { return *completions_; }

 private:
  const winrio::Functions& rio_;
  Slot* slots_ = nullptr;
  std::optional<winrio::BufferId> id_;
  std::optional<winrio::CompletionQueue> completions_;
};

// The indices of the slots that the system does not have. A slot leaves the list only once its
// submission has succeeded, so a failure costs none.
std::vector<size_t> AllSlots() {
  std::vector<size_t> indices(kSlotsPerRing);
  std::iota(indices.rbegin(), indices.rend(), 0);
  return indices;
}

class RingSocket final : public UdpSocket {
 public:
  explicit RingSocket(const winrio::Functions& rio) : rio_(rio), rx_(rio), tx_(rio) {}

  Result<> Open(Family family, uint16_t port) {
    ASSIGN_OR_RETURN(socket_, Winsock::Create(family, winrio::kSocketFlags));
    RETURN_IF_ERROR(rx_.Open());
    RETURN_IF_ERROR(tx_.Open());
    ASSIGN_OR_RETURN(rq_, winrio::CreateRequestQueue(rio_, *socket_, kSlotsPerRing,
                                                     rx_.completions(), tx_.completions()));
    ASSIGN_OR_RETURN(port_, socket_->BindTo(port));
    return PostReceives();
  }

  uint16_t port() const override { return port_; }

  Result<Received> Receive(MutableBytes buffer) override {
    while (true) {
      ASSIGN_OR_RETURN(const winrio::Completion done, NextReceive());
      const Slot& slot = rx_[done.request_context];

      std::optional<Received> received;
      if (done.status == 0 && done.bytes_transferred <= buffer.size()) {
        std::copy_n(slot.data.begin(), done.bytes_transferred, buffer.begin());
        received = {done.bytes_transferred, slot.address.ToEndpoint()};
      }
      rx_idle_.push_back(done.request_context);
      RETURN_IF_ERROR(PostReceives());

      if (received) return *std::move(received);
      if (done.status != 0 && !IsAboutOneDatagram(done.status)) {
        return SocketError("RIOReceiveEx", done.status);
      }
    }
  }

  Result<> Send(Bytes datagram, const Endpoint& to) override {
    if (datagram.size() > kMaxDatagramSize) return kErrShortBuffer;

    const std::lock_guard one_sender(tx_mutex_);
    RETURN_IF_ERROR(ReclaimSendSlots());
    Slot& slot = tx_[tx_idle_.back()];
    slot.address = SocketAddress(socket_->family(), to);
    std::ranges::copy(datagram, slot.data.begin());

    const std::lock_guard submitting(rq_mutex_);
    if (!tx_.Submit(rio_.send_ex, rq_, tx_idle_.back(), datagram.size())) {
      return SocketError("RIOSendEx");
    }
    tx_idle_.pop_back();
    return {};
  }

  Result<> SetUnicastInterface(uint32_t index) override {
    return socket_->SetUnicastInterface(index);
  }

  void Interrupt() override {
    interrupted_ = true;
    rx_.completions().Wake();
    tx_.completions().Wake();
  }

 private:
  Result<> PostReceives() {
    const std::lock_guard submitting(rq_mutex_);
    for (; !rx_idle_.empty(); rx_idle_.pop_back()) {
      if (!rx_.Submit(rio_.receive_ex, rq_, rx_idle_.back(), kMaxDatagramSize)) {
        return SocketError("RIOReceiveEx");
      }
    }
    return {};
  }

  Result<winrio::Completion> NextReceive() {
    std::array<winrio::Completion, 1> done{};
    for (int spin = 0; spin < kReceiveSpins && !interrupted_; ++spin) {
      if (rx_.completions().Dequeue(done) != 0) return done[0];
      sync::Pause();
    }
    RETURN_IF_ERROR(Await(rx_.completions(), done));
    return done[0];
  }

  // Leaves at least one slot idle, and waits only if there is none.
  Result<> ReclaimSendSlots() {
    size_t count = tx_.completions().Dequeue(tx_done_);
    if (count == 0 && tx_idle_.empty()) {
      ASSIGN_OR_RETURN(count, Await(tx_.completions(), tx_done_));
    }
    for (const winrio::Completion& done : std::span(tx_done_).first(count)) {
      tx_idle_.push_back(done.request_context);
    }
    return {};
  }

  // Interrupt wakes one wait on each queue, so a sender that comes later must not begin another.
  Result<size_t> Await(winrio::CompletionQueue& queue, std::span<winrio::Completion> out) {
    if (!interrupted_) RETURN_IF_ERROR(queue.Wait());
    if (interrupted_) return kErrClosed;

    const size_t count = queue.Dequeue(out);
    if (count == 0) return kErrNoProgress;
    return count;
  }

  const winrio::Functions& rio_;
  uint16_t port_ = 0;
  std::atomic<bool> interrupted_ = false;

  Ring rx_;
  std::vector<size_t> rx_idle_ = AllSlots();

  std::mutex tx_mutex_;
  Ring tx_;
  std::vector<size_t> tx_idle_ = AllSlots();
  std::array<winrio::Completion, kSlotsPerRing> tx_done_;

  std::mutex rq_mutex_;  // the receiver and the senders share the request queue
  winrio::Rq rq_ = nullptr;

  // Last, so that closing it ends the outstanding requests before their slots are freed.
  std::unique_ptr<Winsock> socket_;
};

}  // namespace

std::unique_ptr<Bind> NewWinRingBind(const winrio::Functions& rio) {
  const auto listen = [&rio](Family family, uint16_t port) -> Result<std::unique_ptr<UdpSocket>> {
    auto socket = std::make_unique<RingSocket>(rio);
    RETURN_IF_ERROR(socket->Open(family, port));
    return socket;
  };
  return NewSocketBind({.listen = listen});
}

}  // namespace brindlex::conn
