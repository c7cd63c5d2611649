// IP Helper on Linux, over rtnetlink. A LUID is an interface index. The name servers are those of
// /etc/resolv.conf: those set for an interface come first, marked with its index, and hold the
// system's own lines back until the last of them is cleared or its interface is gone.

#include "os/linux/netlink.h"

#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/text.h"
#include "base/thread_name.h"
#include "os/errors.h"
#include "os/network/ip_helper.h"

namespace brindlex::os {
namespace {

// The alias that the loopback interface must carry before this layer changes a network;
// CheckLabNetwork compares it.
constexpr std::string_view kLabMark = "brindlex-lab";
constexpr std::string_view kResolvConf = "/etc/resolv.conf";
// Put before a system server's line, it makes the line a comment that resolvers skip. The space at
// its end belongs to it, since ReadResolvConf removes exactly this text.
constexpr std::string_view kHeldBack = "#brindlex-held ";

using Socket = std::unique_ptr<mnl_socket, decltype(&mnl_socket_close)>;

int FamilyCode(Family family) { return family == Family::kIPv4 ? AF_INET : AF_INET6; }

// No family is passed on: the payload's length, 4 or 16 bytes, has to tell IPv4 from IPv6.
IpAddr AddressOf(const nlattr* attribute) {
  return IpAddr::FromBytes({static_cast<const uint8_t*>(mnl_attr_get_payload(attribute)),
                            mnl_attr_get_payload_len(attribute)});
}

void PutAddress(nlmsghdr* message, uint16_t type, const IpAddr& addr) {
  const Bytes bytes = addr.bytes();
  mnl_attr_put(message, type, bytes.size(), bytes.data());
}

// Calls `each` for every attribute of a message whose fixed part is `header` bytes long.
void Attributes(const nlmsghdr* message, size_t header,
                const std::function<void(const nlattr*)>& each) {
  // libmnl takes a plain function and a void pointer, so `each` travels as that pointer. This is
  // sound because the parse is over before the call returns. The const_cast only fits the
  // signature; the lambda puts the const back.
  mnl_attr_parse(
      message, static_cast<unsigned>(header),
      [](const nlattr* attribute, void* data) {
        (*static_cast<const std::function<void(const nlattr*)>*>(data))(attribute);
        return MNL_CB_OK;
      },
      const_cast<std::function<void(const nlattr*)>*>(&each));
}

// A file that cannot be opened gives an empty text, not an error, so callers must treat empty as
// unknown or absent.
std::string ReadFile(std::string_view path) {
  std::ifstream file{std::string(path)};
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Listens to netlink multicast groups on a thread of its own and hands each message to a callback,
// which therefore runs on that thread. Destroying the watch stops the thread and waits for a
// callback in progress, so a callback must not destroy its own watch.
class NetlinkWatch final : public Watch {
  // make_unique needs a public constructor; this private type keeps others from calling it, so
  // that Start remains the one way to make a watch.
  struct Key {
    explicit Key() = default;
  };

 public:
  static Result<std::unique_ptr<Watch>> Start(unsigned groups,
                                              std::function<void(const nlmsghdr*)> each) {
    Socket socket(mnl_socket_open(NETLINK_ROUTE), &mnl_socket_close);
    if (!socket) return LastError().Wrap("netlink");
    if (mnl_socket_bind(socket.get(), groups, MNL_SOCKET_AUTOPID) < 0) {
      return LastError().Wrap("netlink: bind");
    }
    const int stop = eventfd(0, EFD_CLOEXEC);
    if (stop < 0) return LastError().Wrap("eventfd");
    return std::make_unique<NetlinkWatch>(Key{}, std::move(socket), stop, std::move(each));
  }

  // Members are initialised in the order of their declaration, so thread_ must stay the last: Run
  // uses the other three at once.
  NetlinkWatch(Key, Socket socket, int stop, std::function<void(const nlmsghdr*)> each)
      : socket_(std::move(socket)),
        stop_(stop),
        each_(std::move(each)),
        thread_([this] { Run(); }) {}

  ~NetlinkWatch() override {
    const uint64_t one = 1;
    // Without this wake-up the thread would stay in poll and the join below would never return.
    if (write(stop_, &one, sizeof(one)) < 0) Panic("cannot wake the watch");
    thread_.join();
    // Closed only after the join, as the thread polls this descriptor until it ends.
    close(stop_);
  }

 private:
  void Run() {
    NameThisThread("netlink.watch");
    std::array<char, 16384> buffer{};
    for (;;) {
      std::array<pollfd, 2> fds = {pollfd{.fd = mnl_socket_get_fd(socket_.get()), .events = POLLIN},
                                   pollfd{.fd = stop_, .events = POLLIN}};
      if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
      // The stop is looked at before the socket, so notices still waiting at that moment are
      // dropped.
      if ((fds[1].revents & POLLIN) != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      const ssize_t got = mnl_socket_recvfrom(socket_.get(), buffer.data(), buffer.size());
      if (got <= 0) continue;  // an overrun loses notices; the next one still comes
      // One receive may bring several messages. mnl_nlmsg_next lowers `left` by each message's
      // aligned length, and mnl_nlmsg_ok ends the loop when no whole message remains.
      int left = static_cast<int>(got);
      for (auto* message = reinterpret_cast<const nlmsghdr*>(buffer.data());
           mnl_nlmsg_ok(message, left); message = mnl_nlmsg_next(message, &left)) {
        each_(message);
      }
    }
  }

  Socket socket_;
  const int stop_;
  const std::function<void(const nlmsghdr*)> each_;
  std::thread thread_;  // joined by the destructor
};

// Answers each query by asking the kernel or reading the files anew; the MTUs from the last
// listing are all it keeps. Routes, addresses, MTUs and name servers are changed only after
// CheckLabNetwork has passed, while reading works in any network.
class NetlinkIpHelper final : public IpHelper {
 public:
  Result<std::vector<Interface>> Interfaces() override {
    std::vector<Interface> interfaces;
    // Collected apart and moved into mtu_ at the end, so that the lock is not held while the
    // kernel answers and a failed listing leaves the old values.
    std::map<Luid, uint32_t> mtu;
    RETURN_IF_ERROR(
        NetlinkRequest(
            RTM_GETLINK, NLM_F_DUMP,
            [](nlmsghdr* message) {
              auto* info =
                  static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(message, sizeof(ifinfomsg)));
              info->ifi_family = AF_UNSPEC;
            },
            [&](const nlmsghdr* message) {
              if (message->nlmsg_type != RTM_NEWLINK) return;
              const auto* info = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(message));
              // The index serves as the LUID as well. `up` needs both flags: IFF_UP says that the
              // interface was switched on, IFF_RUNNING that it is operational.
              Interface interface {
                .luid = static_cast<Luid>(info->ifi_index),
                .index = static_cast<uint32_t>(info->ifi_index),
                .up = (info->ifi_flags & IFF_UP) != 0 && (info->ifi_flags & IFF_RUNNING) != 0,
                .loopback = (info->ifi_flags & IFF_LOOPBACK) != 0,
                .point_to_point = (info->ifi_flags & IFF_POINTOPOINT) != 0,
              };
              Attributes(message, sizeof(ifinfomsg), [&](const nlattr* attribute) {
                if (mnl_attr_get_type(attribute) == IFLA_IFNAME)
                  interface.name = mnl_attr_get_str(attribute);
                if (mnl_attr_get_type(attribute) == IFLA_MTU)
                  mtu[interface.luid] = mnl_attr_get_u32(attribute);
              });
              interfaces.push_back(std::move(interface));
            })
            .Wrap("netlink: list interfaces"));
    const std::scoped_lock lock(mutex_);
    mtu_ = std::move(mtu);
    return interfaces;
  }

  Result<Interface> GetInterface(Luid luid) override {
    // Lists all interfaces to find one, which also renews mtu_; GetIpInterface relies on that.
    ASSIGN_OR_RETURN(const std::vector<Interface> interfaces, Interfaces());
    const auto found = std::ranges::find(interfaces, luid, &Interface::luid);
    if (found == interfaces.end()) return Error("element not found");
    return *found;
  }

  Result<IpInterface> GetIpInterface(Luid luid, Family family) override {
    ASSIGN_OR_RETURN(const Interface interface, GetInterface(luid));
    if (family == Family::kIPv6) {
      const std::string disabled =
          ReadFile(fmt::format("/proc/sys/net/ipv6/conf/{}/disable_ipv6", interface.name));
      // The file holds "0" and a line break while IPv6 is on. If it does not exist, the text is
      // empty, which counts as no IPv6 too.
      if (TrimSpace(disabled) != "0") return Error("the interface has no IPv6");
    }
    // Taken only now because GetInterface locks the same mutex, which is not recursive.
    const std::scoped_lock lock(mutex_);
    // GetInterface has just filled this in; a link that reported no MTU gives 0.
    return IpInterface{.mtu = mtu_[luid]};
  }

  Result<> SetIpInterface(Luid luid, Family family, const IpInterface& settings) override {
    RETURN_IF_ERROR(CheckLabNetwork());
    ASSIGN_OR_RETURN(const IpInterface current, GetIpInterface(luid, family));
    // The MTU is the one setting applied, and 0 leaves it alone. With a current MTU of 1500, a
    // setting of 1420 sends a request, while 1500 or 0 sends none.
    if (settings.mtu != current.mtu && settings.mtu != 0) {
      // Without NLM_F_CREATE, RTM_NEWLINK changes the link with the given index and makes no new
      // one.
      RETURN_IF_ERROR(NetlinkRequest(RTM_NEWLINK, NLM_F_ACK, [&](nlmsghdr* message) {
                        auto* info = static_cast<ifinfomsg*>(
                            mnl_nlmsg_put_extra_header(message, sizeof(ifinfomsg)));
                        info->ifi_family = AF_UNSPEC;
                        info->ifi_index = static_cast<int>(luid);
                        mnl_attr_put_u32(message, IFLA_MTU, settings.mtu);
                      }).Wrap("netlink: set the MTU"));
    }
    return {};
  }

  Result<std::vector<Route>> Routes(Family family) override {
    std::vector<Route> routes;
    RETURN_IF_ERROR(
        NetlinkRequest(
            RTM_GETROUTE, NLM_F_DUMP,
            [&](nlmsghdr* message) {
              auto* route = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(message, sizeof(rtmsg)));
              route->rtm_family = static_cast<uint8_t>(FamilyCode(family));
            },
            [&](const nlmsghdr* message) {
              if (message->nlmsg_type != RTM_NEWROUTE) return;
              const auto* info = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(message));
              // Leaves out the local and broadcast routes that the kernel keeps in its local
              // table, and types such as blackhole.
              if (info->rtm_table != RT_TABLE_MAIN || info->rtm_type != RTN_UNICAST) return;
              Route route{.destination = Prefix(Unspecified(family), info->rtm_dst_len),
                          .next_hop = Unspecified(family),
                          .system = info->rtm_protocol == RTPROT_KERNEL};
              Attributes(message, sizeof(rtmsg), [&](const nlattr* attribute) {
                switch (mnl_attr_get_type(attribute)) {
                  case RTA_DST:
                    route.destination = Prefix(AddressOf(attribute), info->rtm_dst_len);
                    break;
                  case RTA_GATEWAY:
                    route.next_hop = AddressOf(attribute);
                    break;
                  case RTA_OIF:
                    route.luid = mnl_attr_get_u32(attribute);
                    break;
                  case RTA_PRIORITY:
                    route.metric = mnl_attr_get_u32(attribute);
                    break;
                  default:
                    break;
                }
              });
              // A route without an RTA_OIF of its own, such as one with several next hops, cannot
              // be tied to an interface and is skipped.
              if (route.luid != 0) routes.push_back(route);
            })
            .Wrap("netlink: list routes"));
    return routes;
  }

  Result<> FindRoute(const Route& route) override {
    ASSIGN_OR_RETURN(const std::vector<Route> routes, Routes(FamilyOf(route.destination.addr())));
    const bool found = std::ranges::any_of(routes, [&](const Route& r) {
      return r.luid == route.luid && r.destination.Masked() == route.destination.Masked() &&
             r.next_hop == route.next_hop;
    });
    if (!found) return Error("element not found");
    return {};
  }

  Result<> AddRoute(const Route& route) override { return ChangeRoute(RTM_NEWROUTE, route); }
  Result<> DeleteRoute(const Route& route) override { return ChangeRoute(RTM_DELROUTE, route); }

  Result<Luid> BestRoute(const IpAddr& addr) override {
    Luid luid = 0;
    // Without NLM_F_DUMP the kernel looks the address up as it would for a packet and answers with
    // one route. An unreachable address comes back as an error from the request.
    RETURN_IF_ERROR(NetlinkRequest(
                        RTM_GETROUTE, 0,
                        [&](nlmsghdr* message) {
                          auto* route = static_cast<rtmsg*>(
                              mnl_nlmsg_put_extra_header(message, sizeof(rtmsg)));
                          route->rtm_family = static_cast<uint8_t>(FamilyCode(FamilyOf(addr)));
                          // The full length, 32 or 128 bits, asks about this one address.
                          route->rtm_dst_len = static_cast<uint8_t>(addr.BitLen());
                          PutAddress(message, RTA_DST, addr);
                        },
                        [&](const nlmsghdr* message) {
                          if (message->nlmsg_type != RTM_NEWROUTE) return;
                          Attributes(message, sizeof(rtmsg), [&](const nlattr* attribute) {
                            if (mnl_attr_get_type(attribute) == RTA_OIF)
                              luid = mnl_attr_get_u32(attribute);
                          });
                        })
                        .Wrap("netlink: best route"));
    return luid;
  }

  Result<std::vector<UnicastAddress>> Addresses(Family family) override {
    std::vector<UnicastAddress> addresses;
    RETURN_IF_ERROR(
        NetlinkRequest(
            RTM_GETADDR, NLM_F_DUMP,
            [&](nlmsghdr* message) {
              auto* info =
                  static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(message, sizeof(ifaddrmsg)));
              info->ifa_family = static_cast<uint8_t>(FamilyCode(family));
            },
            [&](const nlmsghdr* message) {
              if (message->nlmsg_type != RTM_NEWADDR) return;
              const auto* info = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(message));
              // On a point-to-point link IFA_ADDRESS is the peer's address and IFA_LOCAL this
              // side's. Where there is no peer, IPv6 sends IFA_ADDRESS alone, so the local address
              // is preferred and the other is the fallback.
              IpAddr local;
              IpAddr address;
              uint32_t flags = info->ifa_flags;
              Attributes(message, sizeof(ifaddrmsg), [&](const nlattr* attribute) {
                switch (mnl_attr_get_type(attribute)) {
                  case IFA_LOCAL:
                    local = AddressOf(attribute);
                    break;
                  case IFA_ADDRESS:
                    address = AddressOf(attribute);
                    break;
                  case IFA_FLAGS:
                    // The header has room for eight bits of flags; this attribute carries all 32
                    // and replaces them.
                    flags = mnl_attr_get_u32(attribute);
                    break;
                  default:
                    break;
                }
              });
              // The order ranks the states, as a later test overrides an earlier one: an address
              // both tentative and failed ends as kDuplicate.
              DadState state = DadState::kPreferred;
              if ((flags & IFA_F_DEPRECATED) != 0) state = DadState::kDeprecated;
              if ((flags & IFA_F_TENTATIVE) != 0) state = DadState::kTentative;
              if ((flags & IFA_F_DADFAILED) != 0) state = DadState::kDuplicate;
              addresses.push_back(
                  {.luid = info->ifa_index,
                   .prefix = Prefix(local.IsValid() ? local : address, info->ifa_prefixlen),
                   .state = state});
            })
            .Wrap("netlink: list addresses"));
    return addresses;
  }

  Result<UnicastAddress> GetAddress(Luid luid, const IpAddr& addr) override {
    ASSIGN_OR_RETURN(const std::vector<UnicastAddress> addresses, Addresses(FamilyOf(addr)));
    for (const UnicastAddress& address : addresses) {
      // The prefix length is not compared, so an address is found whatever its network size.
      if (address.luid == luid && address.prefix.addr() == addr) return address;
    }
    return Error("element not found");
  }

  Result<> AddAddress(Luid luid, const Prefix& prefix) override {
    // NLM_F_EXCL makes adding an address that is already there fail, and SystemError gives EEXIST
    // the kind kErrExist.
    return ChangeAddress(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, luid, prefix);
  }
  Result<> DeleteAddress(Luid luid, const Prefix& prefix) override {
    return ChangeAddress(RTM_DELADDR, 0, luid, prefix);
  }

  // Prefers the servers marked with this interface. A point-to-point interface that has set none
  // gets an empty list, not the system's servers.
  Result<std::vector<IpAddr>> NameServers(Luid luid) override {
    const std::scoped_lock lock(mutex_);
    std::vector<IpAddr> own;
    std::vector<IpAddr> system;
    for (const Line& line : ReadResolvConf()) {
      if (line.server.IsValid()) (line.luid == luid ? own : system).push_back(line.server);
    }
    // The system's servers belong to the interfaces that set none.
    if (own.empty() && !IsTunnelLike(luid)) return system;
    return own;
  }

  Result<> SetNameServers(Luid luid, Family family, std::span<const IpAddr> servers) override {
    // Before the lock, as this asks the kernel and needs nothing that the mutex guards.
    RETURN_IF_ERROR(CheckLabNetwork());
    const std::scoped_lock lock(mutex_);
    std::vector<Line> lines = ReadResolvConf();
    // Drops this interface's servers of one family only, so setting the IPv6 ones keeps its IPv4
    // ones. An empty `servers` therefore clears the family.
    std::erase_if(lines, [&](const Line& line) {
      return line.luid == luid && line.server.IsValid() && FamilyOf(line.server) == family;
    });
    std::vector<Line> set;
    for (const IpAddr& server : servers) set.push_back({.server = server, .luid = luid});
    // Put at the front, in the order given, because resolvers try the servers in the order of the
    // file.
    lines.insert(lines.begin(), set.begin(), set.end());
    return WriteResolvConf(lines);
  }

  // The servers of an interface go with it, as they do where they are the interface's own
  // settings; this writes down what a process that ended without clearing them left.
  Result<> ForgetRemovedInterfaces() override {
    if (!CheckLabNetwork()) return {};  // nothing of this layer's is there
    const std::scoped_lock lock(mutex_);
    bool gone = false;
    std::vector<Line> lines = ReadResolvConf(&gone);
    // The file is not touched unless a server was dropped. Otherwise `lines` already lacks it, and
    // writing them back also frees the held lines if no interface has servers left.
    if (!gone) return {};
    return WriteResolvConf(lines);
  }

  Result<std::unique_ptr<Watch>> WatchRoutes(RouteChanged changed) override {
    // The callback is copied into the watch, since it runs on the watch's thread after this call
    // has returned.
    return NetlinkWatch::Start(
        RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE, [changed](const nlmsghdr* message) {
          if (message->nlmsg_type != RTM_NEWROUTE && message->nlmsg_type != RTM_DELROUTE) return;
          const auto* info = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(message));
          // The kernel also announces the local table's entries, which it makes for each address;
          // those are not reported.
          if (info->rtm_table != RT_TABLE_MAIN) return;
          const Family family = info->rtm_family == AF_INET ? Family::kIPv4 : Family::kIPv6;
          // A default route arrives without RTA_DST and is reported as the unspecified address
          // with length 0.
          Prefix destination(Unspecified(family), info->rtm_dst_len);
          Attributes(message, sizeof(rtmsg), [&](const nlattr* attribute) {
            if (mnl_attr_get_type(attribute) == RTA_DST)
              destination = Prefix(AddressOf(attribute), info->rtm_dst_len);
          });
          changed(destination);
        });
  }

  Result<std::unique_ptr<Watch>> WatchAddresses(AddressChanged changed) override {
    return NetlinkWatch::Start(
        RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR, [changed](const nlmsghdr* message) {
          // A change to an existing address, such as the end of its duplicate check, is also sent
          // as RTM_NEWADDR and so is reported as kAdded.
          if (message->nlmsg_type != RTM_NEWADDR && message->nlmsg_type != RTM_DELADDR) return;
          const auto* info = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(message));
          changed(info->ifa_index,
                  message->nlmsg_type == RTM_NEWADDR ? Change::kAdded : Change::kDeleted);
        });
  }

  Result<> BindToInterface(intptr_t socket, Family /*family*/, uint32_t index) override {
    const int value = static_cast<int>(index);
    // One option covers both families, which is why the family goes unused. An index of 0 removes
    // the binding.
    if (setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_BINDTOIFINDEX, &value, sizeof(value)) !=
        0) {
      return LastError().Wrap("setsockopt SO_BINDTOIFINDEX");
    }
    return {};
  }

 private:
  // Holds either a server, with a valid address, or the text of some other line that is to be
  // written back as it was.
  struct Line {
    std::string text;  // for a line that names no server
    IpAddr server;
    Luid luid = 0;  // the interface that set it, 0 for the system's own
  };

  // Writes the lines with the system's own servers held back while an interface has some.
  static Result<> WriteResolvConf(const std::vector<Line>& lines) {
    const bool tunnels =
        std::ranges::any_of(lines, [](const Line& line) { return line.luid != 0; });
    std::string text;
    for (const Line& line : lines) {
      if (line.luid != 0) {
        text += fmt::format("nameserver {} # brindlex {}\n", line.server, line.luid);
      } else if (line.server.IsValid()) {
        text += fmt::format("{}nameserver {}\n", tunnels ? kHeldBack : "", line.server);
      } else {
        text += line.text + "\n";
      }
    }
    // In place: the file may be a mount of its own, which a rename cannot replace.
    std::ofstream file{std::string(kResolvConf), std::ios::trunc};
    file << text;
    // The stream buffers its text, so a failed write may show only after this flush; the test
    // below needs it.
    file.flush();
    if (!file) return Error("write /etc/resolv.conf: failed");
    return {};
  }

  // The lines of the file, less the servers of interfaces that are gone, which sets `gone`.
  static std::vector<Line> ReadResolvConf(bool* gone = nullptr) {
    std::vector<Line> lines;
    const std::string text = ReadFile(kResolvConf);
    for (std::string_view line : Split(text, "\n")) {
      if (line.empty()) continue;
      std::string_view rest = line;
      // A held server is read like any other of the system's. Whether it is held is not
      // remembered, as WriteResolvConf decides that anew.
      if (rest.starts_with(kHeldBack)) rest.remove_prefix(kHeldBack.size());
      if (!rest.starts_with("nameserver ")) {
        // Keeps the whole line and not `rest`, from which a prefix may have been taken.
        lines.push_back({.text = std::string(line)});
        continue;
      }
      rest.remove_prefix(std::string_view("nameserver ").size());
      const auto [address, tag] =
          Cut(rest, " # brindlex ").value_or(std::pair(TrimSpace(rest), std::string_view()));
      const Result<IpAddr> server = IpAddr::Parse(TrimSpace(address));
      if (!server) {
        // A server whose address cannot be parsed is kept as plain text, so rewriting the file
        // does not lose it.
        lines.push_back({.text = std::string(line)});
        continue;
      }
      // A tag that is not a number counts as 0, which makes the server one of the system's.
      const Luid luid = tag.empty() ? 0 : ParseInt<Luid>(tag).value_or(0);
      // Leaving the line out here is what forgets it: whichever method writes the lines next
      // removes it from the file.
      if (luid != 0 && !Exists(luid)) {
        if (gone != nullptr) *gone = true;
        continue;
      }
      lines.push_back({.server = *server, .luid = luid});
    }
    return lines;
  }

  static bool Exists(Luid luid) {
    char name[IF_NAMESIZE] = {};
    return if_indextoname(static_cast<unsigned>(luid), name) != nullptr;
  }

  // False for an interface that no longer exists.
  static bool IsTunnelLike(Luid luid) {
    char name[IF_NAMESIZE] = {};
    if (if_indextoname(static_cast<unsigned>(luid), name) == nullptr) return false;
    const std::string flags = ReadFile(fmt::format("/sys/class/net/{}/flags", name));
    // The file holds hexadecimal text, and strtoul with base 16 accepts its "0x". 0x1091 has the
    // 0x10 bit of IFF_POINTOPOINT, 0x1003 does not. An unreadable file gives 0 and so false.
    return (std::strtoul(flags.c_str(), nullptr, 16) & IFF_POINTOPOINT) != 0;
  }

  // Builds both the adding and the deleting of a route. Adding is exclusive, so a route that is
  // already there gives an error instead of being replaced.
  Result<> ChangeRoute(uint16_t type, const Route& route) {
    RETURN_IF_ERROR(CheckLabNetwork());
    const Family family = FamilyOf(route.destination.addr());
    return NetlinkRequest(type, NLM_F_ACK | (type == RTM_NEWROUTE ? NLM_F_CREATE | NLM_F_EXCL : 0),
                          [&](nlmsghdr* message) {
                            auto* info = static_cast<rtmsg*>(
                                mnl_nlmsg_put_extra_header(message, sizeof(rtmsg)));
                            info->rtm_family = static_cast<uint8_t>(FamilyCode(family));
                            info->rtm_dst_len = static_cast<uint8_t>(route.destination.bits());
                            info->rtm_table = RT_TABLE_MAIN;
                            // A deletion names only what identifies the route, so that routes the
                            // kernel made itself are found as well.
                            const bool add = type == RTM_NEWROUTE;
                            info->rtm_protocol = add ? RTPROT_STATIC : RTPROT_UNSPEC;
                            info->rtm_type = add ? RTN_UNICAST : RTN_UNSPEC;
                            // A route without a gateway reaches its hosts directly on the link;
                            // one with a gateway has universe scope. For a deletion,
                            // RT_SCOPE_NOWHERE matches any scope.
                            info->rtm_scope = !add                             ? RT_SCOPE_NOWHERE
                                              : route.next_hop.IsUnspecified() ? RT_SCOPE_LINK
                                                                               : RT_SCOPE_UNIVERSE;
                            if (route.destination.bits() > 0)
                              PutAddress(message, RTA_DST, route.destination.Masked().addr());
                            if (!route.next_hop.IsUnspecified())
                              PutAddress(message, RTA_GATEWAY, route.next_hop);
                            mnl_attr_put_u32(message, RTA_OIF, static_cast<uint32_t>(route.luid));
                            // To IPv6, metric 0 means the default of 1024; its best is 1.
                            const uint32_t metric =
                                family == Family::kIPv6 ? std::max(route.metric, 1U) : route.metric;
                            // A deletion gives no metric, so it finds the route whatever metric it
                            // was added with.
                            if (add) mnl_attr_put_u32(message, RTA_PRIORITY, metric);
                          })
        .Wrap(type == RTM_NEWROUTE ? "netlink: add a route" : "netlink: delete a route");
  }

  Result<> ChangeAddress(uint16_t type, uint16_t flags, Luid luid, const Prefix& prefix) {
    RETURN_IF_ERROR(CheckLabNetwork());
    return NetlinkRequest(type, NLM_F_ACK | flags,
                          [&](nlmsghdr* message) {
                            auto* info = static_cast<ifaddrmsg*>(
                                mnl_nlmsg_put_extra_header(message, sizeof(ifaddrmsg)));
                            info->ifa_family =
                                static_cast<uint8_t>(FamilyCode(FamilyOf(prefix.addr())));
                            info->ifa_prefixlen = static_cast<uint8_t>(prefix.bits());
                            info->ifa_index = static_cast<uint32_t>(luid);
                            // Skips duplicate address detection, so that a new IPv6 address is
                            // usable at once and not tentative for a while.
                            info->ifa_flags = IFA_F_NODAD;
                            // Both attributes carry the same address, which says that there is no
                            // peer.
                            PutAddress(message, IFA_LOCAL, prefix.addr());
                            PutAddress(message, IFA_ADDRESS, prefix.addr());
                          })
        .Wrap(type == RTM_NEWADDR ? "netlink: add an address" : "netlink: delete an address");
  }

  // Guards mtu_ and makes reading and rewriting resolv.conf one step among threads. The private
  // helpers for that file do not lock; their callers hold it.
  std::mutex mutex_;
  std::map<Luid, uint32_t> mtu_;
};

}  // namespace

// Sends one request and blocks until its answer is complete. A socket for each call keeps the
// answers to concurrent calls apart. `build` adds the fixed part and the attributes after the
// header; `each` may be empty when only success matters.
Result<> NetlinkRequest(uint16_t type, uint16_t flags, const std::function<void(nlmsghdr*)>& build,
                        const std::function<void(const nlmsghdr*)>& each) {
  Socket socket(mnl_socket_open(NETLINK_ROUTE), &mnl_socket_close);
  if (!socket) return LastError().Wrap("netlink");
  if (mnl_socket_bind(socket.get(), 0, MNL_SOCKET_AUTOPID) < 0)
    return LastError().Wrap("netlink: bind");

  // Holds the request first and then the replies, so `request` must not be used after the first
  // receive.
  std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE * 4);
  nlmsghdr* request = mnl_nlmsg_put_header(buffer.data());
  request->nlmsg_type = type;
  request->nlmsg_flags = NLM_F_REQUEST | flags;
  request->nlmsg_seq = 1;
  build(request);
  if (mnl_socket_sendto(socket.get(), request, request->nlmsg_len) < 0) {
    return LastError().Wrap("netlink: send");
  }

  const unsigned port = mnl_socket_get_portid(socket.get());
  struct State {
    const std::function<void(const nlmsghdr*)>* each;
  } state{&each};
  for (;;) {
    const ssize_t got = mnl_socket_recvfrom(socket.get(), buffer.data(), buffer.size());
    if (got < 0) return LastError().Wrap("netlink: receive");
    // Checks every message against sequence number 1 and this socket's port. It handles
    // acknowledgements, errors and the end of a dump itself, so `each` sees none of them.
    // MNL_CB_OK means that more may follow, and a dump usually takes several receives.
    const int run = mnl_cb_run(
        buffer.data(), static_cast<size_t>(got), 1, port,
        [](const nlmsghdr* message, void* data) {
          const auto* s = static_cast<State*>(data);
          if (*s->each) (*s->each)(message);
          return MNL_CB_OK;
        },
        &state);
    // The kernel's refusal arrives here as errno, and SystemError gives it a kind where one is
    // known.
    if (run == MNL_CB_ERROR) return SystemError(static_cast<uint32_t>(errno));
    if (run == MNL_CB_STOP) return {};
    // An answer that is no dump ends with its one message.
    if ((flags & NLM_F_DUMP) == 0 && (flags & NLM_F_ACK) == 0) return {};
  }
}

// The guard before every change to a network. It passes only if the loopback interface carries the
// lab's alias, and asks the kernel each time, so the answer holds for the namespace the calling
// thread is in. A failed request refuses as well.
Result<> CheckLabNetwork() {
  const unsigned index = if_nametoindex("lo");
  if (index == 0) return Error("the Linux layer changes only the lab's networks");
  std::string alias;
  RETURN_IF_ERROR(NetlinkRequest(
      RTM_GETLINK, 0,
      [&](nlmsghdr* message) {
        auto* info =
            static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(message, sizeof(ifinfomsg)));
        info->ifi_family = AF_UNSPEC;
        info->ifi_index = static_cast<int>(index);
      },
      [&](const nlmsghdr* message) {
        if (message->nlmsg_type != RTM_NEWLINK) return;
        Attributes(message, sizeof(ifinfomsg), [&](const nlattr* attribute) {
          // An interface without an alias sends no such attribute; `alias` then stays empty and
          // the check below refuses.
          if (mnl_attr_get_type(attribute) == IFLA_IFALIAS) alias = mnl_attr_get_str(attribute);
        });
      }));
  if (alias != kLabMark) return Error("the Linux layer changes only the lab's networks");
  return {};
}

IpHelper& IpHelper::System() {
  // One object for the whole process, made on first use, so that all callers share its mutex.
  static NetlinkIpHelper helper;
  return helper;
}

}  // namespace brindlex::os
