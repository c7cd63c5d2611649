// Dialer::Lookup, over c-ares.

#include <ares.h>

#include <array>
#include <map>

#include "base/crypto/openssl.h"
#include "base/http/dialer.h"
#include "base/http/libraries.h"
#include "base/http/lookup.h"
#include "base/http/poller.h"
#include "base/text.h"

namespace brindlex::http {
namespace {

using Addresses = std::vector<IpAddr>;
using Resolver = crypto::Owned<ares_channel_t, ares_destroy>;

// How long each server gets, round by round. The first is short because the first server may be
// the tunnel's, which cannot answer a socket that is bound outside.
constexpr std::array<Duration, 2> kRounds = {2s, 5s};

// How often c-ares gets to look at its timers.
constexpr Duration kTick = 100ms;

// An answer rather than a failure: Ask stops at it, where other errors move it on to the next
// server.
const Error kErrNoSuchHost{"no such host"};

// Whatever is not AF_INET is read as IPv6, the only other family that an AF_UNSPEC question brings
// back.
IpAddr AddressOf(const ares_addrinfo_node& node) {
  if (node.ai_family == AF_INET) {
    const auto& address = reinterpret_cast<const sockaddr_in*>(node.ai_addr)->sin_addr;
    return IpAddr::FromBytes({reinterpret_cast<const uint8_t*>(&address), sizeof(address)});
  }
  return IpAddr::FromBytes(reinterpret_cast<const sockaddr_in6*>(node.ai_addr)->sin6_addr.s6_addr);
}

// One question to one name server. c-ares does not say where a new socket will connect, which the
// socket control must know, so it is only ever given a single server.
class Query {
 public:
  // Both are kept by reference and must outlive the query.
  Query(const SocketControl& control, const AddrPort& server)
      : control_(control), server_(server) {}

  // Starts the question, then drives c-ares by hand until Answered fills `answer_`. On an early
  // return the channel is destroyed while the question is pending, and ares_destroy still calls
  // Answered, so the members that the callbacks use must outlive the channel. As a local of Run,
  // it goes first.
  Result<Addresses> Run(const Context& ctx, const std::string& host, Duration limit) {
    ASSIGN_OR_RETURN(const Resolver channel, Open(limit));

    // Sorting would probe each address with a socket of its own.
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = ARES_AI_NOSORT;
    // Answered may run before this returns, for instance for a name in the hosts file. The loop
    // below is then skipped.
    ares_getaddrinfo(channel.get(), host.c_str(), nullptr, &hints, &Answered, this);

    while (!answer_) {
      RETURN_IF_ERROR(ctx.Check());
      Step(ctx, channel.get());
    }
    return *answer_;
  }

 private:
  Result<Resolver> Open(Duration limit) {
    ares_options options{};
    options.timeout = static_cast<int>(Millis(limit));
    // Asking again is left to Ask, whose second round passes 5000 ms here in place of 2000.
    options.tries = 1;
    options.sock_state_cb = &Watch;
    options.sock_state_cb_data = this;

    ares_channel_t* opened = nullptr;
    int status = ares_init_options(&opened, &options,
                                   ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_SOCK_STATE_CB);
    if (status != ARES_SUCCESS) return Error(ares_strerror(status));
    // Owned from here on, so the error returns below free the channel.
    Resolver channel(opened);

    // c-ares wants the zone after the port: fe80::1%eth0 with port 53 becomes "[fe80::1]:53%eth0".
    std::string server = AddrPort{server_.addr.WithZone(""), server_.port}.String();
    if (!server_.addr.zone().empty()) server += "%" + server_.addr.zone();
    status = ares_set_servers_ports_csv(opened, server.c_str());
    if (status != ARES_SUCCESS) return Error(ares_strerror(status));

    // The hook runs on a new socket before c-ares connects it, so a refused socket carries no
    // query.
    if (control_) ares_set_socket_configure_callback(opened, &Configure, this);
    return channel;
  }

  void Step(const Context& ctx, ares_channel_t* channel) {
    // A copy, because ares_process_fds can call Watch, which changes `watched_`.
    std::vector<curl_waitfd> waits;
    for (const auto& [socket, events] : watched_) waits.push_back({socket, events, 0});
    poller_.Wait(ctx, kTick, waits);

    // Reading regardless is harmless, and is how c-ares learns of a socket's error.
    std::vector<ares_fd_events_t> events;
    for (const curl_waitfd& wait : waits) {
      unsigned ready = ARES_FD_EVENT_READ;
      if (wait.revents & CURL_WAIT_POLLOUT) ready |= ARES_FD_EVENT_WRITE;
      // A socket that waits to be writable and shows no event is still connecting, and reading it
      // now would fail too early. One that waits only for an answer is passed on even without an
      // event.
      const bool connecting = (wait.events & CURL_WAIT_POLLOUT) && wait.revents == 0;
      if (!connecting) events.push_back({wait.fd, ready});
    }
    // Called even with no events, as this is also where c-ares acts on its timeouts.
    ares_process_fds(channel, events.data(), events.size(), ARES_PROCESS_FLAG_NONE);
  }

  static void Watch(void* self, ares_socket_t socket, int readable, int writable) {
    auto& watched = static_cast<Query*>(self)->watched_;
    const int events = (readable ? CURL_WAIT_POLLIN : 0) | (writable ? CURL_WAIT_POLLOUT : 0);
    // Neither direction means that c-ares is done with the socket. It must leave the map, or Step
    // would go on waiting for a closed one.
    if (events == 0) {
      watched.erase(socket);
    } else {
      watched[socket] = static_cast<int16_t>(events);
    }
  }

  static int Configure(ares_socket_t socket, int type, void* self) {
    auto& query = *static_cast<Query*>(self);
    const std::string network =
        fmt::format("{}{}", type == SOCK_STREAM ? "tcp" : "udp", query.server_.addr.Is6() ? 6 : 4);
    const Result<> allowed =
        query.control_(network, query.server_.String(), static_cast<NativeSocket>(socket));
    if (allowed) return ARES_SUCCESS;

    // c-ares passes on only a status code, so the control's own error is kept here for Answered.
    query.refusal_ = allowed.error();
    return -1;
  }

  static void Answered(void* self, int status, int /*timeouts*/, ares_addrinfo* result) {
    auto& query = *static_cast<Query*>(self);
    // The callback owns the result, which is null when the question failed.
    const crypto::Owned<ares_addrinfo, ares_freeaddrinfo> owner(result);

    Addresses addresses;
    for (const auto* node = result ? result->nodes : nullptr; node; node = node->ai_next) {
      addresses.push_back(AddressOf(*node));
    }
    // Addresses win over the status. Only without them does it matter whether the server denied
    // the name or the query failed.
    if (!addresses.empty()) {
      query.answer_.emplace(std::move(addresses));
    } else if (status == ARES_SUCCESS || status == ARES_ENOTFOUND || status == ARES_ENODATA) {
      query.answer_.emplace(kErrNoSuchHost);
    } else {
      // A refusal by the control explains the failure better than the status that c-ares made of
      // it.
      query.answer_.emplace(query.refusal_.value_or(Error(ares_strerror(status))));
    }
  }

  const SocketControl& control_;
  const AddrPort& server_;
  Poller poller_;
  std::map<ares_socket_t, int16_t> watched_;
  std::optional<Error> refusal_;
  // Empty while the question is pending, which is what keeps Run looping.
  std::optional<Result<Addresses>> answer_;
};

Result<Addresses> Ask(const Dialer& dialer, const Context& ctx, const std::string& host) {
  std::vector<AddrPort> servers = dialer.name_servers;
  if (servers.empty()) {
    ASSIGN_OR_RETURN(servers, SystemNameServers());
  }

  Error last("no name server");
  // Two silent servers are asked in the order first, second, first, second, with 2 s each and then
  // 5 s each.
  for (const Duration limit : kRounds) {
    for (const AddrPort& server : servers) {
      RETURN_IF_ERROR(ctx.Check());
      Result<Addresses> answer = Query(dialer.control, server).Run(ctx, host, limit);
      if (answer || answer.Is(kErrNoSuchHost)) return answer;
      last = answer.error();
    }
  }
  return last;
}

}  // namespace

Result<Addresses> Dialer::Lookup(const Context& ctx, std::string_view host) const {
  if (const Result<IpAddr> literal = IpAddr::Parse(host)) return Addresses{*literal};

  // A literal has returned by now, so c-ares is started only when there is a name to look up.
  StartLibraries();
  return Ask(*this, ctx, std::string(host)).Wrap(fmt::format("lookup {}", host));
}

}  // namespace brindlex::http
