/*
 * Replaces the tunnel driver with in-memory channels: a session receives what the test queued
 * through Inject, and what it sends waits in a channel for the test to read. Adapters and sessions
 * hold only a reference to their FakeDriver, so it must outlive them. Creating an adapter records
 * its request, and that record blocks a second adapter until the first is destroyed.
 */
#include "brindlewg/tun/testing/fake_driver.h"

namespace brindlex::tun {

class FakeDriver::FakeSession final : public Session {
 public:
  explicit FakeSession(FakeDriver& driver) : driver_(driver) {}

  Result<Bytes> ReceivePacket() override {
    std::optional<Result<ByteVector>> next = driver_.to_receive_.TryReceive();
    if (!next) return kErrNoMoreItems;
    // The packet moves into received_, so the returned view holds only until the next packet is
    // received. An injected failure returns from here instead.
    ASSIGN_OR_RETURN(received_, *std::move(next));
    return Bytes(received_);
  }

  void ReleaseReceivePacket(Bytes packet) override { CHECK(packet.data() == received_.data()); }

  Result<MutableBytes> AllocateSendPacket(size_t size) override {
    if (driver_.sent_.size() == kRingPackets) return kErrBufferOverflow;
    // Stays locked after the return, so that no other sender can resize to_send_ meanwhile.
    // SendPacket unlocks it, on the same thread, before that thread may allocate again.
    sending_.lock();
    to_send_.resize(size);
    return MutableBytes(to_send_);
  }

  void SendPacket(MutableBytes packet) override {
    const std::lock_guard sending(sending_, std::adopt_lock);
    driver_.sent_.TrySend(ToVector(packet));
  }

  void WaitForReadEvent() override { Select(driver_.read_event_); }
  void SignalReadEvent() override { driver_.read_event_.Notify(); }

 private:
  FakeDriver& driver_;
  ByteVector received_;
  std::mutex sending_;
  ByteVector to_send_;
};

class FakeDriver::FakeAdapter final : public Adapter {
 public:
  explicit FakeAdapter(FakeDriver& driver) : driver_(driver) {}
  ~FakeAdapter() override { driver_.SetAdapter(std::nullopt); }

  uint64_t LUID() override { return driver_.luid_; }

  Result<std::unique_ptr<Session>> StartSession(uint32_t /*ring_capacity*/) override {
    RETURN_IF_ERROR(driver_.Attempt(Step::kStartSession));
    return std::make_unique<FakeSession>(driver_);
  }

 private:
  FakeDriver& driver_;
};

Result<std::unique_ptr<Adapter>> FakeDriver::CreateAdapter(std::string_view name,
                                                           std::string_view tunnel_type,
                                                           const std::optional<Guid>& guid) {
  RETURN_IF_ERROR(Attempt(Step::kCreateAdapter));
  if (adapter()) return Error("the adapter already exists");

  SetAdapter(Request{std::string(name), std::string(tunnel_type), guid});
  return std::make_unique<FakeAdapter>(*this);
}

void FakeDriver::Fail(Step step, std::optional<Error> error) {
  const std::lock_guard lock(mutex_);
  failures_[static_cast<size_t>(step)] = std::move(error);
}

void FakeDriver::Inject(Result<ByteVector> packet) {
  to_receive_.Send(std::move(packet));
  // Notified only once the packet is queued, so that a session woken by it finds the packet.
  read_event_.Notify();
}

std::optional<FakeDriver::Request> FakeDriver::adapter() const {
  const std::lock_guard lock(mutex_);
  return adapter_;
}

Result<> FakeDriver::Attempt(Step step) const {
  const std::lock_guard lock(mutex_);
  const std::optional<Error>& failure = failures_[static_cast<size_t>(step)];
  return failure ? Result<>(*failure) : Result<>();
}

void FakeDriver::SetAdapter(std::optional<Request> request) {
  const bool present = request.has_value();
  {
    const std::lock_guard lock(mutex_);
    adapter_ = std::move(request);
  }
  // Called with the lock released, so that the callback may itself call adapter(), which takes
  // mutex_.
  if (presence_) presence_(present);
}

}  // namespace brindlex::tun
