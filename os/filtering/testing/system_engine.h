#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "os/filtering/engine.h"

namespace brindlex::os {

// Moves the calling thread into a network namespace of its own that the system's engine may change,
// and gives that engine; or gives the reason it cannot.
Result<FilterEngine*> EnterOwnNetwork();

// Datagrams from one loopback socket to another, which the engine judges as connections to
// 127.0.0.1 on `port`.
class LoopbackFlow {
 public:
  LoopbackFlow();
  LoopbackFlow(const LoopbackFlow&) = delete;
  LoopbackFlow& operator=(const LoopbackFlow&) = delete;
  ~LoopbackFlow();

  uint16_t port() const { return port_; }

  // Fails when a filter refuses the datagram.
  Result<> Send();

 private:
  int receiver_ = -1;
  int sender_ = -1;
  uint16_t port_ = 0;
};

}  // namespace brindlex::os
