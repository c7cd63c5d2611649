// Makes, on the host that Wine runs on, the network changes that the stand-in libraries of the
// lab's Wine prefix ask for: Wine serves a Windows program's reads of the network from the host's
// own tables, but has no tunnel adapter and makes no change to them.
//
// It listens on loopback and says "port N" on its standard output, and logs each command with its
// answer to standard error; it ends with its input. Each
// connection opens with one command line, answered "ok ...", "exists TEXT", "missing TEXT" or
// "error TEXT":
//
//   tun NAME          opens the tun device NAME, made at the first such command, and answers
//                     "ok INDEX". The connection then carries its packets both ways, each after its
//                     length in two bytes, big-endian. When it closes, the device goes down with
//                     its addresses, routes and name servers, as an adapter goes.
//
// A device keeps its index until the relay ends, when it is removed: Wine never forgets an
// interface it has seen, and names a route's interface by the name it had first, so a device made
// again under its old name would be two adapters to Wine.
//   ip ARG...         runs `ip ARG...` (addr, route or link only), as in `ip -4 route add ...`.
//   dns NAME/F [IP...]  puts the servers first in /etc/resolv.conf for the family F (4 or 6) of
//                     the interface NAME, or takes them out again when none are given.

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
// Needs the header above.
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"

namespace brindlex {
namespace {

constexpr std::string_view kResolvConf = "/etc/resolv.conf";
constexpr std::string_view kMark = " # set for ";
constexpr size_t kMaxPacket = 0xFFFF;

// A descriptor, closed with its owner.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

bool WriteAll(int fd, const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t written = write(fd, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

bool ReadAll(int fd, void* data, size_t size) {
  auto* bytes = static_cast<uint8_t*>(data);
  while (size > 0) {
    const ssize_t got = read(fd, bytes, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

// The command that this thread serves, for the log.
thread_local std::string serving;

bool Answer(int fd, std::string line) {
  std::fprintf(stderr, "%s: %s\n", serving.c_str(), line.c_str());
  line += '\n';
  return WriteAll(fd, line.data(), line.size());
}

std::optional<std::string> ReadLine(int fd) {
  std::string line;
  char c = 0;
  while (line.size() < 4096) {
    if (!ReadAll(fd, &c, 1)) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
  return std::nullopt;
}

// Runs `ip` with the arguments, and gives "ok" or its complaint sorted by what it means.
std::string RunIp(const std::vector<std::string>& args) {
  std::array<int, 2> pipe_fds{};
  if (pipe2(pipe_fds.data(), O_CLOEXEC) != 0) return "error pipe";
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], STDERR_FILENO);
    std::vector<char*> argv{const_cast<char*>("ip")};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execvp("ip", argv.data());
    _exit(127);
  }
  close(pipe_fds[1]);
  const Descriptor errors(pipe_fds[0]);
  std::string complaint;
  std::array<char, 512> buffer{};
  for (ssize_t got; (got = read(errors.get(), buffer.data(), buffer.size())) > 0;) {
    complaint.append(buffer.data(), static_cast<size_t>(got));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "ok";
  std::replace(complaint.begin(), complaint.end(), '\n', ' ');
  for (const char* exists : {"File exists", "already assigned"}) {
    if (complaint.find(exists) != std::string::npos) return "exists " + complaint;
  }
  for (const char* missing : {"No such process", "Cannot find device", "Cannot assign requested",
                              "No such device", "not found"}) {
    if (complaint.find(missing) != std::string::npos) return "missing " + complaint;
  }
  return "error " + complaint;
}

// The name servers set for interfaces, first in /etc/resolv.conf, each line marked with its
// interface and family, before the host's own.
class NameServers {
 public:
  void Set(const std::string& key, std::vector<std::string> servers) {
    const std::scoped_lock lock(mutex_);
    std::erase_if(servers_, [&](const auto& entry) { return entry.first == key; });
    if (!servers.empty()) servers_.emplace_back(key, std::move(servers));
    Write();
  }

  // Takes out what was set for the interface, which is gone.
  void Forget(const std::string& name) {
    const std::scoped_lock lock(mutex_);
    const size_t before = servers_.size();
    std::erase_if(servers_, [&](const auto& entry) { return entry.first.starts_with(name + "/"); });
    if (servers_.size() != before) Write();
  }

 private:
  void Write() {
    std::string own;
    {
      std::ifstream file{std::string(kResolvConf)};
      for (std::string line; std::getline(file, line);) {
        if (line.find(kMark) == std::string::npos) own += line + "\n";
      }
    }
    std::string text;
    for (const auto& [name, servers] : servers_) {
      for (const std::string& server : servers) {
        text += "nameserver " + server + std::string(kMark) + name + "\n";
      }
    }
    // In place: the file is a mount of its own, which a rename cannot replace.
    std::ofstream file{std::string(kResolvConf), std::ios::trunc};
    file << text << own;
  }

  std::mutex mutex_;
  std::vector<std::pair<std::string, std::vector<std::string>>> servers_;
};

NameServers name_servers;

// The devices made so far, which outlast their connections.
struct Devices {
  std::mutex mutex;
  std::set<std::string> names;
};
Devices devices;

// Carries packets between the device and the connection until either ends.
void CarryPackets(int device, int connection) {
  std::array<int, 2> stop{};
  if (pipe2(stop.data(), O_CLOEXEC) != 0) return;
  const Descriptor stop_read(stop[0]);
  const Descriptor stop_write(stop[1]);
  // The device is polled beside the pipe, which the other direction closes as it ends.
  std::jthread outward([&] {
    std::vector<uint8_t> frame(2 + kMaxPacket);
    for (;;) {
      std::array<pollfd, 2> waits{{{.fd = device, .events = POLLIN, .revents = 0},
                                   {.fd = stop_read.get(), .events = POLLIN, .revents = 0}}};
      if (poll(waits.data(), waits.size(), -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (waits[1].revents != 0) break;
      const ssize_t got = read(device, frame.data() + 2, kMaxPacket);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) break;
      frame[0] = static_cast<uint8_t>(got >> 8);
      frame[1] = static_cast<uint8_t>(got);
      if (!WriteAll(connection, frame.data(), static_cast<size_t>(got) + 2)) break;
    }
    shutdown(connection, SHUT_RDWR);
  });
  std::vector<uint8_t> packet(kMaxPacket);
  for (;;) {
    std::array<uint8_t, 2> length{};
    if (!ReadAll(connection, length.data(), length.size())) break;
    const size_t size = (size_t{length[0]} << 8) | length[1];
    if (!ReadAll(connection, packet.data(), size)) break;
    // A packet the device refuses is lost, as on a wire.
    (void)!write(device, packet.data(), size);
  }
  const char stopping = 0;
  (void)!write(stop_write.get(), &stopping, 1);
}

void Tun(int connection, const std::string& name) {
  Descriptor device(open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (name.size() >= IFNAMSIZ) {
    Answer(connection, "error the name is too long");
    return;
  }
  std::memcpy(request.ifr_name, name.c_str(), name.size());
  if (device.get() < 0 || ioctl(device.get(), TUNSETIFF, &request) != 0) {
    Answer(connection, std::string(errno == EBUSY ? "exists " : "error ") + std::strerror(errno));
    return;
  }
  if (ioctl(device.get(), TUNSETPERSIST, 1) != 0) {
    Answer(connection, std::string("error ") + std::strerror(errno));
    return;
  }
  {
    const std::scoped_lock lock(devices.mutex);
    devices.names.insert(name);
  }
  const std::string up = RunIp({"link", "set", "dev", name, "up"});
  if (up != "ok") {
    Answer(connection, up);
    return;
  }
  if (!Answer(connection, "ok " + std::to_string(if_nametoindex(name.c_str())))) return;
  CarryPackets(device.get(), connection);
  name_servers.Forget(name);
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"link", "set", "dev", name, "down"},
        {"addr", "flush", "dev", name},
        {"-6", "route", "flush", "dev", name}}) {
    RunIp(command);
  }
}

void Serve(int connection) {
  const std::optional<std::string> line = ReadLine(connection);
  if (!line) return;
  serving = *line;
  std::vector<std::string> words;
  for (std::string_view word : Split(*line, " ")) {
    if (!word.empty()) words.emplace_back(word);
  }
  if (words.size() == 2 && words[0] == "tun") {
    Tun(connection, words[1]);
  } else if (words.size() >= 2 && words[0] == "ip") {
    words.erase(words.begin());
    const auto object =
        std::ranges::find_if(words, [](const std::string& word) { return !word.starts_with("-"); });
    const std::set<std::string> allowed{"addr", "address", "route", "link"};
    Answer(connection,
           object != words.end() && allowed.contains(*object) ? RunIp(words) : "error refused");
  } else if (words.size() >= 2 && words[0] == "dns" && words[1].find('/') != std::string::npos) {
    name_servers.Set(words[1], {words.begin() + 2, words.end()});
    Answer(connection, "ok");
  } else {
    Answer(connection, "error unknown command");
  }
}

int Run() {
  const Descriptor listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  if (bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listener.get(), 16) != 0 ||
      getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    std::perror("lab-wine-relay: listen");
    return 1;
  }
  std::printf("port %u\n", ntohs(address.sin_port));
  std::fflush(stdout);

  std::mutex mutex;
  std::set<int> open;
  std::list<std::jthread> connections;
  for (;;) {
    std::array<pollfd, 2> waits{{{.fd = listener.get(), .events = POLLIN, .revents = 0},
                                 {.fd = STDIN_FILENO, .events = POLLIN, .revents = 0}}};
    if (poll(waits.data(), waits.size(), -1) < 0 && errno != EINTR) break;
    if (waits[1].revents != 0) {
      std::array<char, 256> ignored{};
      if (read(STDIN_FILENO, ignored.data(), ignored.size()) <= 0) break;
    }
    if ((waits[0].revents & POLLIN) == 0) continue;
    Descriptor connection(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (connection.get() < 0) continue;
    const std::scoped_lock lock(mutex);
    open.insert(connection.get());
    connections.emplace_back([&, connection = std::move(connection)]() mutable {
      Serve(connection.get());
      const std::scoped_lock done(mutex);
      open.erase(connection.get());
    });
  }
  // Every connection ends, and then every device goes.
  {
    const std::scoped_lock lock(mutex);
    for (const int fd : open) shutdown(fd, SHUT_RDWR);
  }
  connections.clear();
  for (const std::string& name : devices.names) RunIp({"link", "del", "dev", name});
  return 0;
}

}  // namespace
}  // namespace brindlex

int main() { return brindlex::Run(); }
