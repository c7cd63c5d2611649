/*
 * Checks that a control which refuses everything is asked about the socket's real destination, and
 * that its error reaches the caller through the wrapping.
 */
#include "base/http/dialer.h"

#include <gtest/gtest.h>

#include "base/testing/results.h"

namespace brindlex::http {
namespace {

TEST(Dialer, NoSocketConnectsPastTheControl) {
  // An address literal goes straight to the TCP dial, unmapped. A name has to be looked up, so
  // there the control first meets the UDP socket to the name server.
  const std::pair<const char*, const char*> cases[] = {
      {"[::ffff:127.0.0.1]:9", "tcp4 127.0.0.1:9"},
      {"api.brindlex.example:443", "udp4 127.0.0.1:5353"},
  };
  for (const auto& [target, expected] : cases) {
    const Error refusal("no network outside the tunnel");
    std::string asked;
    const auto control = [&](std::string_view network, std::string_view address, NativeSocket) {
      asked = fmt::format("{} {}", network, address);
      return Result<>(refusal);
    };
    const Dialer dial{.control = control, .name_servers = {AddrPort::MustParse("127.0.0.1:5353")}};

    const Result<Socket> socket = dial({}, "tcp", target);
    EXPECT_TRUE(socket.Is(refusal)) << ErrorText(socket);
    EXPECT_EQ(asked, expected);
  }
}

}  // namespace
}  // namespace brindlex::http
