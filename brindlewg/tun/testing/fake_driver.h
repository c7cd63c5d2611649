#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/channel.h"
#include "brindlewg/tun/driver.h"

namespace brindlex::tun {

// A driver for one adapter at a time, whose other side is the test. Safe on any thread.
class FakeDriver final : public Driver {
 public:
  // What an adapter was created with.
  struct Request {
    std::string name;
    std::string tunnel_type;
    std::optional<Guid> guid;
  };

  enum class Step { kCreateAdapter, kStartSession };

  // `presence` hears when the adapter appears and disappears, so that a fake network can follow.
  explicit FakeDriver(uint64_t luid = 1, std::function<void(bool present)> presence = {})
      : luid_(luid), presence_(std::move(presence)) {}

  // Makes that step fail with `error`, until called with none.
  void Fail(Step step, std::optional<Error> error);

  // Queues a packet, or a failure, for the session to receive.
  void Inject(Result<ByteVector> packet);

  // What the session has sent. While it is full, the ring has no room.
  Channel<ByteVector>& sent() { return sent_; }

  // Nothing while there is no adapter.
  std::optional<Request> adapter() const;

  Result<std::unique_ptr<Adapter>> CreateAdapter(std::string_view name,
                                                 std::string_view tunnel_type,
                                                 const std::optional<Guid>& guid) override;
  Result<uint32_t> RunningVersion() override { return 1; }

  static constexpr size_t kRingPackets = 4096;

 private:
  class FakeAdapter;
  class FakeSession;

  Result<> Attempt(Step step) const;
  void SetAdapter(std::optional<Request> request);

  const uint64_t luid_;
  const std::function<void(bool)> presence_;

  mutable std::mutex mutex_;
  std::array<std::optional<Error>, 2> failures_;
  std::optional<Request> adapter_;

  Channel<Result<ByteVector>> to_receive_{kRingPackets};
  Channel<ByteVector> sent_{kRingPackets};
  Notifier read_event_;
};

}  // namespace brindlex::tun
