#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

// A connection to the lab's relay, which makes on the Linux host under Wine the network changes
// that Wine does not: the relay listens on the loopback port that LAB_WINE_RELAY_PORT names.
namespace brindlex::lab {

// What the relay answered a command: "ok ...", or a failure sorted by what it means.
struct RelayAnswer {
  enum class Kind { kOk, kExists, kMissing, kError } kind = Kind::kError;
  std::string text;  // after the first word
};

class RelayConnection {
 public:
  // Opens a connection and sends `command`, a line of words, and reads its answer.
  static Result<std::unique_ptr<RelayConnection>> Open(std::string_view command,
                                                       RelayAnswer& answer);
  ~RelayConnection();
  RelayConnection(const RelayConnection&) = delete;
  RelayConnection& operator=(const RelayConnection&) = delete;

  // A packet after its length, in two bytes, big-endian. Safe beside a Receive on another thread,
  // and once Shutdown has run; one Send at a time.
  Result<> Send(Bytes packet);
  // The next packet, or an error once the connection has ended.
  Result<> Receive(ByteVector& packet);
  // Ends both directions, which ends a Receive waiting on another thread.
  void Shutdown();

 private:
  explicit RelayConnection(uintptr_t socket) : socket_(socket) {}
  const uintptr_t socket_;
};

// Runs one command and gives its answer.
Result<RelayAnswer> AskRelay(std::string_view command);

}  // namespace brindlex::lab
