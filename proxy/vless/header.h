#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "proxy/vless/destination.h"

namespace brindlex::vless {

using UserId = std::array<uint8_t, 16>;

inline constexpr std::string_view kVisionFlow = "xtls-rprx-vision";

enum class Command : uint8_t { kTcp = 1, kUdp = 2, kMux = 3 };

// The user id from its 8-4-4-4-12 hexadecimal form.
Result<UserId> ParseUserId(std::string_view text);

enum class Network { kTcp, kUdp };

// The command that carries a proxied flow: TCP as itself; UDP multiplexed under the Vision flow,
// which refuses UDP to port 443 (QUIC would hide its own TLS from the flow), and plain without it.
Result<Command> ChooseCommand(Network network, uint16_t port, std::string_view flow);

// The request header that opens a proxied connection inside the node's stream. `flow` is empty or
// the Vision flow; a multiplexed request carries no destination.
ByteVector RequestHeader(const UserId& id, std::string_view flow, Command command,
                         const Destination& destination);

// Reads the node's response header from the front of its stream, however the stream is split:
// a version byte that must be 0, an addons length and that many bytes of addons.
class ResponseReader {
 public:
  // Takes bytes of the stream and gives how many of them belonged to the header; once Done, the
  // rest is payload. A wrong version is an error.
  Result<size_t> Feed(Bytes in);

  bool Done() const { return done_; }

 private:
  size_t seen_ = 0;    // header bytes taken so far
  size_t addons_ = 0;  // addons length, once known
  bool done_ = false;
};

}  // namespace brindlex::vless
