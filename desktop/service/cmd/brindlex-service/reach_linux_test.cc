#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testing/results.h"
#include "desktop/service/cmd/brindlex-service/system_machine.h"

namespace brindlex::cmd {
namespace {

// A TCP listener on 127.0.0.1 at a port of the system's choosing.
class Listener {
 public:
  Listener() {
    sockaddr_in address{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
    socklen_t size = sizeof(address);
    CHECK(bind(socket_, reinterpret_cast<sockaddr*>(&address), size) == 0);
    CHECK(listen(socket_, 1) == 0);
    CHECK(getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size) == 0);
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { close(socket_); }

  uint16_t port() const { return port_; }

  // Whether a connection is waiting to be taken.
  bool Accepted() const {
    const int connection = accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (connection < 0) return false;
    close(connection);
    return true;
  }

 private:
  const int socket_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  uint16_t port_ = 0;
};

// The command line turns `reach` without an address into ":443"; the machine's own dialer must
// take that for this machine rather than look up an empty name.
TEST(ReachTest, AnAddressWithoutAHostReachesThisMachine) {
  const Listener listener;
  const Result<> reached = SystemMachine().reach({}, fmt::format(":{}", listener.port()));
  ASSERT_OK(reached);
  EXPECT_TRUE(listener.Accepted());
}

}  // namespace
}  // namespace brindlex::cmd
