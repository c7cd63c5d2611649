// Runs the network platform on a host of the lab, as the service would, one command a line on its
// standard input, one answer a line on its output:
//
//   set MODE PERSISTENT LAN TUNNEL NOIPV6 [PROTO:ADDRESS:PORT...]   the kill switch's policy
//   open | configure | close | check        the tunnel adapter, its set-up and health check
//   status | state | reset | id | changed   firewall status, persistent state, reset, network id,
//                                           and whether a change was signalled (waits 5 seconds)
//   send tcp|udp ADDRESS PORT TEXT          sends as the service, outside the tunnel
//
// It ends with its input.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/select.h"
#include "base/text.h"
#include "desktop/service/internal/platform/filters/firewall_state.h"
#include "desktop/service/internal/platform/platform.h"

namespace brindlex {
namespace {

Result<firewall::Endpoint> ParseEndpoint(std::string_view text) {
  const auto parts = Cut(text, ":");
  if (!parts) return Error("an endpoint is PROTO:ADDRESS:PORT");
  ASSIGN_OR_RETURN(const AddrPort addr, AddrPort::Parse(parts->second));
  const firewall::Proto proto =
      parts->first == "tcp" ? firewall::Proto::kTCP : firewall::Proto::kUDP;
  return firewall::Endpoint{.proto = proto, .addr = addr};
}

// Sends one message from a socket that the platform has tied outside the tunnel.
Result<> Send(platform::Platform& platform, std::string_view proto, std::string_view address,
              uint16_t port, std::string_view text) {
  ASSIGN_OR_RETURN(const IpAddr addr, IpAddr::Parse(address));
  const bool v6 = addr.Unmap().Is6();
  const bool tcp = proto == "tcp";
  const int fd =
      socket(v6 ? AF_INET6 : AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error("socket failed");
  const AddrPort to{addr.Unmap(), port};
  const int on = 1;
  // Without this option the system refuses a datagram to a broadcast address.
  if (!tcp) setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
  // The binding comes before connect or sendto, since the first packet must already leave outside
  // the tunnel. The network is named with its family, as in "tcp4" or "udp6". On failure nothing
  // is sent, and the error falls through to the return.
  Result<> sent = platform.BindOutside(fmt::format("{}{}", proto, v6 ? "6" : "4"), to.String(), fd);
  if (sent) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (v6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(port);
      // The address bytes are already in network order; only the port needs htons.
      std::ranges::copy(addr.Unmap().bytes(), in6->sin6_addr.s6_addr);
      length = sizeof(sockaddr_in6);
    } else {
      auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
      in4->sin_family = AF_INET;
      in4->sin_port = htons(port);
      std::ranges::copy(addr.Unmap().bytes(), reinterpret_cast<uint8_t*>(&in4->sin_addr));
      length = sizeof(sockaddr_in);
    }
    if (tcp) {
      // The opening segment is what the router sees; no answer is awaited.
      const timeval limit{.tv_sec = 0, .tv_usec = 200000};
      // On Linux the send timeout also bounds connect, so a peer that drops the segment holds up
      // the command loop for 200 ms rather than for all the retries.
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
      // A connect that fails or times out leaves `sent` as success: for TCP, "ok" doesn't mean
      // that the peer was reached.
      if (connect(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0) {
        if (write(fd, text.data(), text.size()) < 0) sent = Error("write failed");
      }
    } else if (sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&storage),
                      length) < 0) {
      sent = Errorf("sendto: {}", std::strerror(errno));
    }
  }
  // Once the socket exists, no path returns before this line, so the descriptor is closed on
  // failure too.
  close(fd);
  return sent;
}

std::string Answer(const Result<>& result) {
  return result ? "ok" : "error: " + result.error().text();
}

int Run() {
  Result<std::unique_ptr<platform::Platform>> opened = platform::New(Logger::Discard());
  if (!opened) {
    std::cout << "error: " << opened.error().text() << std::endl;
    return 1;
  }
  // `opened` keeps ownership. The tunnel is declared after it and is therefore destroyed before
  // the platform that made it.
  platform::Platform& platform = **opened;
  std::unique_ptr<platform::Tunnel> tunnel;
  // Each answer ends with std::endl because a program driving this through a pipe needs the line
  // flushed before it sends its next command.
  std::cout << "ready" << std::endl;

  for (std::string line; std::getline(std::cin, line);) {
    // The words are views into `line`, valid only until the next one is read.
    const std::vector<std::string_view> words = Split(line, " ");
    const std::string_view command = words.empty() ? "" : words[0];
    // This answer also stands when a known command has the wrong number of words, or when
    // "configure" or "check" comes with no tunnel open.
    std::string answer = "error: unknown command";
    if (command == "set" && words.size() >= 6) {
      // Designated initialisers must follow the order of the fields, so the words are taken out of
      // turn: "set 1 0 1 0 1" gives mode 1, allow_lan and no_ipv6 true, persistent and tunnel
      // false. A mode that isn't a number becomes 0.
      firewall::Policy policy{
          .mode = static_cast<firewall::Mode>(ParseInt<int>(words[1]).value_or(0)),
          .persistent = words[2] == "1",
          .tunnel = words[4] == "1",
          .allow_lan = words[3] == "1",
          .no_ipv6 = words[5] == "1"};
      Result<> parsed;
      // Endpoints start at the seventh word. The first bad one ends the loop, and the policy is
      // then not applied at all.
      for (size_t i = 6; i < words.size() && parsed; ++i) {
        Result<firewall::Endpoint> endpoint = ParseEndpoint(words[i]);
        if (endpoint)
          policy.service.push_back(*endpoint);
        else
          parsed = endpoint.error();
      }
      // The tunnel pointer is null unless "open" has succeeded and no "close" has followed.
      answer = Answer(parsed ? platform.SetFirewall(policy, tunnel.get()) : parsed);
    } else if (command == "open") {
      Result<std::unique_ptr<platform::Tunnel>> made = platform.OpenTunnel(1420);
      answer = Answer(made ? Result<>() : Result<>(made.error()));
      // A failed open leaves the tunnel held before in place.
      if (made) tunnel = *std::move(made);
    } else if (command == "configure" && tunnel) {
      // The two default routes cover all of IPv4 and IPv6.
      answer = Answer(tunnel->Configure({
          .addresses = {Prefix::MustParse("10.64.0.2/32"), Prefix::MustParse("fd64::2/128")},
          .routes = {Prefix::MustParse("0.0.0.0/0"), Prefix::MustParse("::/0")},
          .dns = {IpAddr::MustParse("10.64.0.1")},
          .mtu = 1380,
      }));
    } else if (command == "close") {
      // Closing with no tunnel open is still answered "ok".
      if (tunnel) tunnel->Close();
      tunnel.reset();
      answer = "ok";
    } else if (command == "check" && tunnel) {
      const Result<platform::Health> health = tunnel->Check();
      answer = health ? fmt::format("ok ipv6={}", health->ipv6) : Answer(Result<>(health.error()));
    } else if (command == "status") {
      const Result<platform::FirewallStatus> status = platform.FirewallStatus();
      answer = status
                   ? fmt::format("ok blocked={} persistent={}", status->blocked, status->persistent)
                   : Answer(Result<>(status.error()));
    } else if (command == "state") {
      platform::FirewallState state;
      const Result<> read = platform::ReadFirewall(state);
      answer = read ? json::Marshal(state) : Answer(read);
    } else if (command == "reset") {
      answer = Answer(platform::ResetFirewall());
    } else if (command == "id") {
      answer = "ok " + platform.NetworkID();
    } else if (command == "changed") {
      const CancelContext ctx = WithTimeout({}, Clock::System(), 5s);
      // The order of the cases gives the index its meaning: 0 is a change, 1 the end of the five
      // seconds.
      const Chosen chosen = Select(platform.Changes().AsCase(), ctx.AsCase());
      answer = chosen.index() == 0 ? "ok" : "error: no change";
    } else if (command == "send" && words.size() == 5) {
      // The word count is exact, so TEXT can't contain a space.
      const std::optional<uint16_t> port = ParseInt<uint16_t>(words[3]);
      answer = Answer(port ? Send(platform, words[1], words[2], *port, words[4])
                           : Result<>(Error("a port is a number")));
    }
    std::cout << answer << std::endl;
  }
  // Input may end while a tunnel is still open.
  if (tunnel) tunnel->Close();
  return 0;
}

}  // namespace
}  // namespace brindlex

int main() { return brindlex::Run(); }
