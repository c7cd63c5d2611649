/*
 * Speaks to the relay over a loopback TCP connection that begins as text and then carries binary
 * frames. Opening it sends one command line and reads one answer line; after that a packet crosses
 * as its length and its bytes. Both phases rest on the same two loops, which carry on after a
 * partial send or receive until the buffer is done or an error ends them.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdlib>
#include <mutex>

#include "base/text.h"
#include "os/errors.h"
#include "tests/system/windows/standins/relay/relay.h"

namespace brindlex::lab {
namespace {

Error SocketError(std::string_view what) {
  return os::SystemError(static_cast<uint32_t>(WSAGetLastError())).Wrap(what);
}

Result<> SendAll(SOCKET socket, Bytes bytes) {
  while (!bytes.empty()) {
    const int sent = send(socket, reinterpret_cast<const char*>(bytes.data()),
                          static_cast<int>(bytes.size()), 0);
    if (sent <= 0) return SocketError("relay: send");
    bytes = bytes.subspan(static_cast<size_t>(sent));
  }
  return {};
}

Result<> ReceiveAll(SOCKET socket, MutableBytes bytes) {
  while (!bytes.empty()) {
    const int got =
        recv(socket, reinterpret_cast<char*>(bytes.data()), static_cast<int>(bytes.size()), 0);
    // An orderly close by the peer gives 0 and sets no error code, so it has its own message.
    if (got == 0) return Error("relay: the connection has ended");
    if (got < 0) return SocketError("relay: receive");
    bytes = bytes.subspan(static_cast<size_t>(got));
  }
  return {};
}

RelayAnswer Parse(std::string_view line) {
  const size_t space = line.find(' ');
  const std::string_view word = line.substr(0, space);
  RelayAnswer answer;
  answer.text = space == std::string_view::npos ? "" : std::string(line.substr(space + 1));
  answer.kind = word == "ok"        ? RelayAnswer::Kind::kOk
                : word == "exists"  ? RelayAnswer::Kind::kExists
                : word == "missing" ? RelayAnswer::Kind::kMissing
                                    : RelayAnswer::Kind::kError;
  // An unknown first word keeps the whole line: "busy now" gives kError with "busy now", while "ok
  // 7" gives kOk with "7".
  if (answer.kind == RelayAnswer::Kind::kError) answer.text = std::string(line);
  return answer;
}

}  // namespace

Result<std::unique_ptr<RelayConnection>> RelayConnection::Open(std::string_view command,
                                                               RelayAnswer& answer) {
  static const int started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (started != 0) return os::SystemError(static_cast<uint32_t>(started)).Wrap("WSAStartup");
  const char* port_text = std::getenv("LAB_WINE_RELAY_PORT");
  const std::optional<uint16_t> port =
      port_text == nullptr ? std::nullopt : ParseInt<uint16_t>(port_text);
  if (!port) return Error("relay: LAB_WINE_RELAY_PORT names no port");

  const SOCKET socket = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0);
  if (socket == INVALID_SOCKET) return SocketError("relay: socket");
  // From here the connection owns the socket, so each early return below closes it.
  std::unique_ptr<RelayConnection> connection(new RelayConnection(socket));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(*port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return SocketError("relay: connect");
  }
  const BOOL on = TRUE;
  setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof(on));

  const std::string line = std::string(command) + "\n";
  RETURN_IF_ERROR(SendAll(socket, AsBytes(line)));
  std::string answered;
  // Reads single bytes so as to take nothing past the newline: what follows belongs to the first
  // frame, which Receive reads.
  for (;;) {
    uint8_t c = 0;
    RETURN_IF_ERROR(ReceiveAll(socket, {&c, 1}));
    if (c == '\n') break;
    answered += static_cast<char>(c);
  }
  answer = Parse(answered);
  return connection;
}

RelayConnection::~RelayConnection() { closesocket(socket_); }

Result<> RelayConnection::Send(Bytes packet) {
  if (packet.size() > 0xFFFF) return Error("relay: a packet too large");
  // Length and packet go out from one buffer; 300 bytes are led by 0x01 0x2C, which Receive turns
  // back into 256 + 44.
  ByteVector frame(2 + packet.size());
  frame[0] = static_cast<uint8_t>(packet.size() >> 8);
  frame[1] = static_cast<uint8_t>(packet.size());
  std::copy(packet.begin(), packet.end(), frame.begin() + 2);
  return SendAll(socket_, frame);
}

Result<> RelayConnection::Receive(ByteVector& packet) {
  uint8_t length[2] = {};
  RETURN_IF_ERROR(ReceiveAll(socket_, length));
  packet.resize((size_t{length[0]} << 8) | length[1]);
  return ReceiveAll(socket_, packet);
}

// The handle stays open until the destructor, so a Receive still returning on another thread does
// not use a closed socket.
void RelayConnection::Shutdown() { shutdown(socket_, SD_BOTH); }

Result<RelayAnswer> AskRelay(std::string_view command) {
  RelayAnswer answer;
  // A refusal by the relay is still a value, told by its kind; only a failed exchange is an error.
  const Result<std::unique_ptr<RelayConnection>> opened = RelayConnection::Open(command, answer);
  if (!opened) return opened.error();
  return answer;
}

}  // namespace brindlex::lab
