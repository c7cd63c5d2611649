// The driver's operations over a TUN device. The kernel's queue stands in for the rings, and a
// LUID is an interface index.

#include "brindlewg/tun/driver.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <mutex>

#include "os/errors.h"
#include "os/linux/descriptor.h"

namespace brindlex::tun {
namespace {

constexpr size_t kMaxPacketSize = 0xFFFF;

// The kernel counts its queue in packets, where a ring's capacity is in bytes.
constexpr uint32_t kUsualPacketSize = 1500;

class LinuxSession final : public Session {
 public:
  LinuxSession(int device, os::Descriptor wake) : device_(device), wake_(std::move(wake)) {}

  Result<Bytes> ReceivePacket() override {
    const ssize_t size = read(device_, received_.data(), received_.size());
    if (size >= 0) return Bytes(received_).first(static_cast<size_t>(size));
    if (errno == EAGAIN || errno == EINTR) return kErrNoMoreItems;
    return errno == EBADFD ? kErrHandleEof : os::LastError();
  }

  void ReleaseReceivePacket(Bytes /*packet*/) override {}

  Result<MutableBytes> AllocateSendPacket(size_t size) override {
    if (size > to_send_.size()) return kErrBufferOverflow;
    sending_.lock();
    return MutableBytes(to_send_).first(size);
  }

  // A packet that the kernel refuses is lost, as it would be on a wire.
  void SendPacket(MutableBytes packet) override {
    const std::lock_guard sending(sending_, std::adopt_lock);
    std::ignore = write(device_, packet.data(), packet.size());
  }

  void WaitForReadEvent() override {
    std::array<pollfd, 2> awaited{{{device_, POLLIN, 0}, {wake_.get(), POLLIN, 0}}};
    poll(awaited.data(), awaited.size(), -1);

    eventfd_t signals = 0;
    if (awaited[1].revents != 0) eventfd_read(wake_.get(), &signals);
  }

  void SignalReadEvent() override { eventfd_write(wake_.get(), 1); }

 private:
  const int device_;
  const os::Descriptor wake_;
  std::array<uint8_t, kMaxPacketSize> received_;

  std::mutex sending_;  // held from allocating a packet until it is sent
  std::array<uint8_t, kMaxPacketSize> to_send_;
};

class LinuxAdapter final : public Adapter {
 public:
  LinuxAdapter(os::Descriptor device, const ifreq& named)
      : device_(std::move(device)), named_(named), index_(if_nametoindex(named.ifr_name)) {}

  uint64_t LUID() override { return index_; }

  // As on Windows, the link comes up with the session.
  Result<std::unique_ptr<Session>> StartSession(uint32_t ring_capacity) override {
    const os::Descriptor control(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!control) return os::LastError();

    ifreq request = named_;
    request.ifr_qlen = static_cast<int>(ring_capacity / kUsualPacketSize);
    if (ioctl(control.get(), SIOCSIFTXQLEN, &request) < 0) return os::LastError();
    if (ioctl(control.get(), SIOCGIFFLAGS, &request) < 0) return os::LastError();
    request.ifr_flags |= IFF_UP;
    if (ioctl(control.get(), SIOCSIFFLAGS, &request) < 0) return os::LastError();

    os::Descriptor wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return os::LastError();
    return std::make_unique<LinuxSession>(device_.get(), std::move(wake));
  }

 private:
  const os::Descriptor device_;
  const ifreq named_;
  const uint64_t index_;
};

class LinuxDriver final : public Driver {
 public:
  Result<std::unique_ptr<Adapter>> CreateAdapter(std::string_view name,
                                                 std::string_view /*tunnel_type*/,
                                                 const std::optional<Guid>& /*guid*/) override {
    if (name.size() >= IFNAMSIZ) return os::SystemError(ENAMETOOLONG);

    constexpr const char* kPath = "/dev/net/tun";
    os::Descriptor device(open(kPath, O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!device) return os::PathError("open", kPath, os::LastError());

    ifreq request{};
    name.copy(request.ifr_name, name.size());
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (ioctl(device.get(), TUNSETIFF, &request) < 0) return os::LastError();
    return std::make_unique<LinuxAdapter>(std::move(device), request);
  }

  // The kernel's driver has no version of its own.
  Result<uint32_t> RunningVersion() override { return 0; }
};

}  // namespace

Driver& Driver::System() {
  static LinuxDriver driver;
  return driver;
}

}  // namespace brindlex::tun
