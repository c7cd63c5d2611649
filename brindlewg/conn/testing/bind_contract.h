#pragma once

#include <gtest/gtest.h>

#include <array>

#include "base/testing/results.h"
#include "brindlewg/conn/bind.h"

namespace brindlex::conn {

// What every real bind must do. The parameter makes a closed one.
class BindTest : public testing::TestWithParam<std::unique_ptr<Bind> (*)()> {
 protected:
  // Another program may hold the IPv6 side of the port that the system picks for IPv4.
  static Opened OpenAnywhere(Bind& bind) {
    for (int attempt = 0; attempt < 10; ++attempt) {
      if (Result<Opened> opened = bind.Open(0)) return *std::move(opened);
    }
    return Must(bind.Open(0));
  }

  static Endpoint At(std::string_view address, uint16_t port) {
    return Endpoint({IpAddr::MustParse(address), port});
  }

  Result<> Send(std::string_view text, const Endpoint& to) {
    return bind_->Send(std::array{AsBytes(text)}, to);
  }

  // The next datagram of that family, and who sent it.
  std::string Receive(size_t family) {
    std::array<uint8_t, 16> buffer{};
    const Received received = Must(opened_.receivers.at(family).receive(buffer));
    return fmt::format("{} {}", AsText(Bytes(buffer).first(received.size)), received.from);
  }

  const std::unique_ptr<Bind> bind_ = GetParam()();
  Opened opened_ = OpenAnywhere(*bind_);
  const Endpoint self4_ = At("127.0.0.1", opened_.port);
  const Endpoint self6_ = At("::1", opened_.port);
};

}  // namespace brindlex::conn
