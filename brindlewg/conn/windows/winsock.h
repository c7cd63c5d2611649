#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <memory>
#include <string_view>

#include "brindlewg/conn/udp_socket.h"

// What the plain socket and the ring socket have in common.
namespace brindlex::conn {

// "call: the system's text for the code".
Error SocketError(std::string_view call, int code = WSAGetLastError());

// An oversized datagram, or an ICMP answer to an earlier send: anyone on the network can cause one.
bool IsAboutOneDatagram(int code);

// A socket address of either family.
struct SocketAddress {
  SocketAddress() = default;
  SocketAddress(Family family, const Endpoint& endpoint);

  Endpoint ToEndpoint() const;
  sockaddr* generic() { return reinterpret_cast<sockaddr*>(&storage); }

  SOCKADDR_INET storage{};
};

// Owns a UDP socket of one family.
class Winsock {
 public:
  // `flags` are WSASocket's.
  static Result<std::unique_ptr<Winsock>> Create(Family family, DWORD flags);

  Winsock(Family family, SOCKET socket) : family_(family), socket_(socket) {}
  Winsock(const Winsock&) = delete;
  Winsock& operator=(const Winsock&) = delete;
  ~Winsock() { closesocket(socket_); }

  // Binds to all local addresses, and returns the port it got.
  Result<uint16_t> BindTo(uint16_t port);

  Result<> SetOption(int level, int option, DWORD value);
  Result<> SetUnicastInterface(uint32_t index);

  Family family() const { return family_; }
  SOCKET get() const { return socket_; }

 private:
  const Family family_;
  const SOCKET socket_;
};

}  // namespace brindlex::conn
