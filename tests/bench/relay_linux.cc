// The yardstick for the tunnel: moves packets between a TUN device and a UDP socket as they are,
// with one blocking thread each way. It shares no code with the data plane, and runs until killed.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <array>
#include <cstdio>
#include <string>
#include <thread>
#include <tuple>

#include "base/error.h"
#include "os/linux/descriptor.h"

namespace {

constexpr int kSocketBufferSize = 7 << 20;

[[noreturn]] void Pump(int from, int to) {
  std::array<char, 2048> packet{};
  while (true) {
    const ssize_t size = read(from, packet.data(), packet.size());
    if (size > 0) std::ignore = write(to, packet.data(), static_cast<size_t>(size));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: bench-relay INTERFACE PEER-ADDRESS PORT\n", stderr);
    return 2;
  }

  const brindlex::os::Descriptor tun(open("/dev/net/tun", O_RDWR));
  ifreq request{};
  std::string_view(argv[1]).copy(request.ifr_name, IFNAMSIZ - 1);
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  CHECK(ioctl(tun.get(), TUNSETIFF, &request) == 0);

  const brindlex::os::Descriptor udp(socket(AF_INET, SOCK_DGRAM, 0));
  for (const int option : {SO_RCVBUFFORCE, SO_SNDBUFFORCE}) {
    CHECK(setsockopt(udp.get(), SOL_SOCKET, option, &kSocketBufferSize, sizeof(int)) == 0);
  }

  sockaddr_in address{.sin_family = AF_INET,
                      .sin_port = htons(static_cast<uint16_t>(std::stoi(argv[3])))};
  const auto* generic = reinterpret_cast<const sockaddr*>(&address);
  CHECK(bind(udp.get(), generic, sizeof(address)) == 0);
  CHECK(inet_pton(AF_INET, argv[2], &address.sin_addr) == 1);
  CHECK(connect(udp.get(), generic, sizeof(address)) == 0);

  std::fputs("ready\n", stderr);
  const std::jthread outward(Pump, tun.get(), udp.get());
  Pump(udp.get(), tun.get());
}
