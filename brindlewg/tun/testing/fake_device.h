#pragma once

#include <algorithm>
#include <atomic>
#include <optional>

#include "brindlewg/tun/device.h"

namespace brindlex::tun {

// An adapter whose other side is the test. Safe on any thread.
class FakeDevice final : public Device {
 public:
  explicit FakeDevice(int mtu = kDefaultMTU) : mtu_(mtu) {}

  // Gives Read a packet, or a failure, to return. Waits for room; false once closed.
  bool Inject(Result<ByteVector> packet) { return to_read_.Send(std::move(packet)); }

  // What Write was given.
  Channel<ByteVector>& written() { return written_; }

  void SetMTU(int mtu) {
    mtu_ = mtu;
    events_.Send(kEventMTUUpdate);
  }

  bool closed() const { return closed_; }

  Result<size_t> Read(MutableBytes buffer) override {
    std::optional<Result<ByteVector>> next = to_read_.Receive();
    if (!next || closed_) return kErrClosed;

    ASSIGN_OR_RETURN(const ByteVector packet, *std::move(next));
    if (packet.size() > buffer.size()) return kErrPacketTooLarge;
    std::ranges::copy(packet, buffer.begin());
    return packet.size();
  }

  Result<> Write(Bytes packet) override {
    if (closed_) return kErrClosed;
    written_.TrySend(ToVector(packet));
    return {};
  }

  Result<int> MTU() override { return mtu_.load(); }
  std::string Name() override { return "fake"; }
  Channel<Event>& Events() override { return events_; }

  void Close() override {
    closed_ = true;
    to_read_.Close();
    written_.Close();
    events_.Close();
  }

 private:
  static constexpr size_t kCapacity = 4096;

  std::atomic<int> mtu_;
  std::atomic<bool> closed_ = false;
  Channel<Result<ByteVector>> to_read_{kCapacity};
  Channel<ByteVector> written_{kCapacity};
  Channel<Event> events_{kCapacity};
};

}  // namespace brindlex::tun
