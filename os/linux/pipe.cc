#include "os/pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>

#include "base/clock.h"
#include "os/files.h"
#include "os/linux/descriptor.h"
#include "os/operation_gate.h"

namespace brindlex::os {
namespace {

constexpr int kSocketFlags = SOCK_NONBLOCK | SOCK_CLOEXEC;
constexpr Duration kBusyRetry = 10ms;

// Waits until `fd` is ready for `events`, the context ends or the gate closes.
Result<> Await(int fd, int16_t events, const Context& ctx, const OperationGate& gate) {
  const Descriptor wake(eventfd(0, EFD_CLOEXEC));
  if (!wake) return LastError();
  const auto interrupt = [&wake] { eventfd_write(wake.get(), 1); };
  const auto on_done = ctx.OnDone(interrupt);
  const auto on_closing = gate.closing().OnDone(interrupt);

  std::array<pollfd, 2> watched{{{fd, events}, {wake.get(), POLLIN}}};
  if (TEMP_FAILURE_RETRY(poll(watched.data(), watched.size(), -1)) < 0) return LastError();
  if (gate.closing().Done()) return kErrClosed;
  return ctx.Check();
}

Result<sockaddr_un> AddressOf(const std::string& path) {
  sockaddr_un address{.sun_family = AF_UNIX};
  if (path.size() >= sizeof address.sun_path) {
    return PathError("open", path, SystemError(ENAMETOOLONG));
  }
  path.copy(address.sun_path, path.size());
  return address;
}

std::string PeerUser(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return "";
  return std::to_string(peer.uid);
}

class SocketConnection final : public Connection {
 public:
  explicit SocketConnection(Descriptor fd) : fd_(std::move(fd)), user_(PeerUser(fd_.get())) {}

  Result<size_t> Read(const Context& ctx, MutableBytes out) override {
    return gate_.Run([&]() -> Result<size_t> {
      RETURN_IF_ERROR(ctx.Check());
      while (true) {
        const ssize_t size = recv(fd_.get(), out.data(), out.size(), 0);
        if (size > 0) return static_cast<size_t>(size);
        if (size == 0 || errno == ECONNRESET) return kErrEndOfStream;
        if (errno != EAGAIN) return LastError();
        RETURN_IF_ERROR(Await(fd_.get(), POLLIN, ctx, gate_));
      }
    });
  }

  Result<> Write(const Context& ctx, Bytes bytes) override {
    return gate_.Run([&]() -> Result<> {
      RETURN_IF_ERROR(ctx.Check());
      while (!bytes.empty()) {
        const ssize_t size = send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (size >= 0) {
          bytes = bytes.subspan(size);
          continue;
        }
        if (errno != EAGAIN) return LastError();
        RETURN_IF_ERROR(Await(fd_.get(), POLLOUT, ctx, gate_));
      }
      return {};
    });
  }

  void Close() override {
    gate_.Close([this] { fd_.Close(); });
  }

  std::string User() const override { return user_; }

 private:
  Descriptor fd_;
  const std::string user_;
  OperationGate gate_;
};

class SocketListener final : public Listener {
 public:
  SocketListener(std::string path, Descriptor claim, Descriptor fd)
      : path_(std::move(path)), claim_(std::move(claim)), fd_(std::move(fd)) {}
  ~SocketListener() override { Close(); }

  Result<std::unique_ptr<Connection>> Accept() override {
    return gate_.Run([&]() -> Result<std::unique_ptr<Connection>> {
      while (true) {
        Descriptor client(accept4(fd_.get(), nullptr, nullptr, kSocketFlags));
        if (client) return std::make_unique<SocketConnection>(std::move(client));
        if (errno != EAGAIN && errno != ECONNABORTED) return LastError();
        RETURN_IF_ERROR(Await(fd_.get(), POLLIN, Context(), gate_));
      }
    });
  }

  void Close() override {
    gate_.Close([this] {
      if (fd_) unlink(path_.c_str());
      fd_.Close();
      claim_.Close();
    });
  }

 private:
  const std::string path_;
  Descriptor claim_;
  Descriptor fd_;
  OperationGate gate_;
};

}  // namespace

Result<std::unique_ptr<Listener>> Listen(const std::string& name, const ListenConfig& /*config*/) {
  ASSIGN_OR_RETURN(const sockaddr_un address, AddressOf(name));

  // A socket's file outlives a crash but a lock does not, so the lock says whether it is in use.
  Descriptor claim(open((name + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!claim || flock(claim.get(), LOCK_EX | LOCK_NB) != 0) {
    return PathError("open", name, LastError());
  }
  struct stat status {};
  if (lstat(name.c_str(), &status) == 0 && S_ISSOCK(status.st_mode)) unlink(name.c_str());

  Descriptor fd(socket(AF_UNIX, SOCK_STREAM | kSocketFlags, 0));
  if (!fd || bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      chmod(name.c_str(), 0666) != 0 || listen(fd.get(), SOMAXCONN) != 0) {
    return PathError("open", name, LastError());
  }
  return std::make_unique<SocketListener>(name, std::move(claim), std::move(fd));
}

Result<std::unique_ptr<Connection>> DialOnce(const std::string& name) {
  ASSIGN_OR_RETURN(const sockaddr_un address, AddressOf(name));
  Descriptor fd(socket(AF_UNIX, SOCK_STREAM | kSocketFlags, 0));
  if (!fd) return LastError();

  // A listener whose backlog is full refuses a non-blocking connect with EAGAIN: it is busy.
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno == ECONNREFUSED) return PathError("open", name, kErrNotExist);
    return PathError("open", name, LastError());
  }
  return std::make_unique<SocketConnection>(std::move(fd));
}

Result<std::unique_ptr<Connection>> Dial(const Context& ctx, const std::string& name) {
  while (true) {
    Result<std::unique_ptr<Connection>> connection = DialOnce(name);
    if (!connection.Is(kErrBusy)) return connection;
    RETURN_IF_ERROR(Clock::System().Sleep(ctx, kBusyRetry));
  }
}

std::string ProtectedPipeName(std::string_view name) {
  return JoinPath(ProgramDataFolder(), name) + ".sock";
}

}  // namespace brindlex::os
