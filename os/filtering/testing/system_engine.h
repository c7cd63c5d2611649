#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "os/filtering/engine.h"
#include "os/filtering/store.h"

namespace brindlex::os {

// This system's engine binding, as far as a test may use it.
struct SystemEngine {
  FilterEngine* engine = nullptr;
  // Whether packets meet its filters; otherwise it only keeps them.
  bool judges_packets = false;
};

// On Linux, moves the calling thread into a network namespace of its own that the engine may
// change. On Windows, where Wine has no filtering platform, the binding runs over a procedure table
// that decodes every structure it is handed into an engine in memory, and counts what it
// allocates and what is freed. Gives the reason when neither can be.
Result<SystemEngine> EnterOwnNetwork();

// The objects that the engine holds, as it understood them; none where they cannot be read.
std::optional<FilterObjects> SystemEngineObjects();

// Blocks that the engine allocated and nobody has freed yet; 0 where nothing counts them.
int UnfreedEngineMemory();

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
