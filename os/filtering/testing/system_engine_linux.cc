#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "os/filtering/testing/system_engine.h"

namespace brindlex::os {

namespace {

Result<SystemEngine> Enter() {
  if (geteuid() != 0) return Error("making a network namespace needs root");
  if (unshare(CLONE_NEWNET) != 0) return Errorf("unshare: {}", std::strerror(errno));
  // The mark by which the engine knows that it may change this network.
  if (std::system("ip link set lo up alias brindlex-lab") != 0) return Error("ip link failed");
  // The engine's persistent store, which belongs to this namespace alone.
  static std::string folder = "/tmp/brindlex-filters-XXXXXX";
  if (mkdtemp(folder.data()) == nullptr) return Errorf("mkdtemp: {}", std::strerror(errno));
  setenv("BRINDLEX_FILTER_STORE", folder.c_str(), 1);
  // Empty once the tests have reset what they set.
  std::atexit([] { rmdir(folder.c_str()); });
  return SystemEngine{.engine = &FilterEngine::System(), .judges_packets = true};
}

}  // namespace

// Once for the process: the system's engine stays tied to the namespace it was first used in.
Result<SystemEngine> EnterOwnNetwork() {
  static const Result<SystemEngine> entered = Enter();
  return entered;
}

int UnfreedEngineMemory() { return 0; }

std::optional<FilterObjects> SystemEngineObjects() { return std::nullopt; }

LoopbackFlow::LoopbackFlow() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  receiver_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  CHECK(receiver_ >= 0);
  CHECK(bind(receiver_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0);
  socklen_t length = sizeof(address);
  CHECK(getsockname(receiver_, reinterpret_cast<sockaddr*>(&address), &length) == 0);
  port_ = ntohs(address.sin_port);
  sender_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  CHECK(sender_ >= 0);
  CHECK(connect(sender_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0);
}

LoopbackFlow::~LoopbackFlow() {
  close(sender_);
  close(receiver_);
}

Result<> LoopbackFlow::Send() {
  // A datagram that the output hook drops is refused at once with EPERM.
  if (send(sender_, "x", 1, 0) != 1) return Errorf("send: {}", std::strerror(errno));
  char byte = 0;
  if (recv(receiver_, &byte, 1, MSG_DONTWAIT) != 1) return Errorf("recv: {}", std::strerror(errno));
  return {};
}

}  // namespace brindlex::os
