#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/error.h"

namespace brindlex::http {

// A SOCKET on Windows, a descriptor on Linux.
using NativeSocket = intptr_t;

// Owns a non-blocking TCP socket that child processes do not inherit. One thread at a time.
class Socket {
 public:
  static Result<Socket> Open(bool ipv6);

  Socket(Socket&& other) noexcept : native_(other.Release()) {}
  Socket& operator=(Socket&& other) noexcept {
    std::swap(native_, other.native_);
    return *this;
  }
  ~Socket();

  // Begins to connect to an address literal.
  Result<> StartConnect(const std::string& address, uint16_t port) const;

  // Whether the connection stands yet; fails once it never will. Does not wait.
  Result<bool> Connected() const;

  NativeSocket native() const { return native_; }

  // Hands the socket to the caller, who must close it.
  NativeSocket Release() { return std::exchange(native_, kNone); }

 private:
  static constexpr NativeSocket kNone = -1;

  explicit Socket(NativeSocket native) : native_(native) {}

  NativeSocket native_;
};

}  // namespace brindlex::http
