#pragma once

#include "base/channel.h"
#include "os/pipe.h"

namespace brindlex::os {

// A listener in memory whose clients can be any user. It waits only in Selects, so it suits a
// clock in lockstep. Each direction of a connection holds one write that has not been read.
class FakeListener final : public Listener {
 public:
  // Waits until the connection is accepted.
  Result<std::unique_ptr<Connection>> Dial(const Context& ctx, std::string user);

  Result<std::unique_ptr<Connection>> Accept() override;
  void Close() override { arrivals_.Close(); }

 private:
  Channel<std::unique_ptr<Connection>> arrivals_;
};

}  // namespace brindlex::os
