// The threads that live as long as the device: its workers, and the two that serve the adapter.

#include <algorithm>

#include "base/thread_name.h"
#include "brindlewg/device/device.h"
#include "brindlewg/device/ip_header.h"
#include "brindlewg/device/transport_cipher.h"

namespace brindlex::device {
namespace {

// A thread that carries `thread_name` and logs its start and its end under `name`.
std::jthread StartRoutine(const Logger& log, std::string name, std::string thread_name,
                          std::function<void()> routine) {
  return std::jthread([&log, name = std::move(name), thread_name = std::move(thread_name),
                       routine = std::move(routine)] {
    NameThisThread(thread_name);
    log.Verbosef("Routine: {} - started", name);
    routine();
    log.Verbosef("Routine: {} - stopped", name);
  });
}

// Tells of packets too large for a datagram without flooding the log: the first in full, then how
// many more at most once a period, and when the reader stops, how many it has not told of yet.
// One thread at a time.
class OversizeLog {
 public:
  static constexpr Duration kPeriod = 1min;

  OversizeLog(Clock& clock, const Logger& log) : clock_(clock), log_(log) {}
  ~OversizeLog() {
    if (unreported_ != 0) TellCount(unreported_);
  }

  void Dropped(size_t limit) {
    limit_ = limit;
    const Instant now = clock_.Now();
    if (last_report_ && now - *last_report_ < kPeriod) {
      ++unreported_;
      return;
    }

    if (unreported_ == 0) {
      log_.Errorf("Packet of more than {} bytes does not fit a datagram - packet dropped", limit);
    } else {
      TellCount(unreported_ + 1);
    }
    unreported_ = 0;
    last_report_ = now;
  }

 private:
  void TellCount(uint64_t count) const {
    log_.Errorf("{} more packets of more than {} bytes did not fit a datagram - dropped", count,
                limit_);
  }

  Clock& clock_;
  const Logger& log_;
  std::optional<Instant> last_report_;
  uint64_t unreported_ = 0;
  size_t limit_ = 0;
};

}  // namespace

void Device::StartWorkers() {
  const auto start = [this](std::string name, std::string thread_name,
                            std::function<void()> routine) {
    workers_.push_back(
        StartRoutine(core_.log, std::move(name), std::move(thread_name), std::move(routine)));
  };
  handshakes_.Open();

  const unsigned processors = std::max(std::thread::hardware_concurrency(), 1U);
  for (unsigned id = 1; id <= processors; ++id) {
    start(fmt::format("encryption worker {}", id), fmt::format("wg.encrypt.{}", id), [this] {
      Sealer sealer(core_.shaping, core_.mtu, core_.log);
      core_.encryption.Work(sealer);
    });
    start(fmt::format("decryption worker {}", id), fmt::format("wg.decrypt.{}", id), [this] {
      Opener opener;
      core_.decryption.Work(opener);
    });
    start(fmt::format("handshake worker {}", id), fmt::format("wg.handshake.{}", id),
          [this] { RoutineHandshake(); });
  }

  start("TUN reader", "wg.tun.read", [this] { RoutineReadFromTUN(); });
  event_reader_ =
      StartRoutine(core_.log, "event worker", "wg.tun.events", [this] { RoutineTUNEventReader(); });
}

void Device::RoutineReadFromTUN() {
  Shaper shaper(core_.shaping);
  OversizeLog oversize(core_.clock, core_.log);
  PacketList one;

  while (true) {
    if (one.empty()) one = core_.pool.Get();
    Packet& packet = one.front();

    // Room is left for all that surrounds the packet, so that it is sealed where it lies.
    const size_t prefix = shaper.Refresh().of(MessageKind::kTransport).prefix;
    packet.offset = prefix + sizeof(TransportHeader);
    packet.size = kMaxContentSize - prefix;

    const Result<size_t> size = core_.tun->Read(packet.bytes());
    if (size) {
      packet.size = *size;
      RoutePacket(one);
    } else if (size.Is(tun::kErrPacketTooLarge)) {
      oversize.Dropped(packet.size);
    } else if (core_.IsClosed()) {
      return;
    } else {
      if (!size.Is(tun::kErrClosed)) {
        core_.log.Errorf("Failed to read packet from TUN device: {}", size.error());
      }
      closer_ = std::jthread([this] {
        NameThisThread("wg.close");
        Close();
      });
      return;
    }
  }
}

// Leaves the packet in `one` if no peer takes it.
void Device::RoutePacket(PacketList& one) {
  const Bytes packet = one.front().bytes();
  if (packet.empty()) return;

  const int version = IpHeader::Version(packet);
  if (version != 4 && version != 6) {
    return core_.log.Verbosef("Received packet with unknown IP version");
  }

  const std::optional<IpHeader> header = IpHeader::Parse(packet);
  if (!header) return;

  if (const std::shared_ptr<Peer> peer = core_.allowed_ips.Lookup(header->destination)) {
    peer->StagePacket(one);
    peer->SendStagedPackets();
  }
}

void Device::RoutineTUNEventReader() {
  while (const std::optional<tun::Event> event = core_.tun->Events().Receive()) {
    if (*event & tun::kEventMTUUpdate) UpdateMTU();
    if (*event & tun::kEventUp) {
      core_.log.Verbosef("Interface up requested");
      Up().IgnoreError();
    }
    if (*event & tun::kEventDown) {
      core_.log.Verbosef("Interface down requested");
      Down();
    }
  }
}

void Device::UpdateMTU() {
  const Result<int> reported = core_.tun->MTU();
  if (!reported) {
    return core_.log.Errorf("Failed to load updated MTU of device: {}", reported.error());
  }
  if (*reported < 0) return core_.log.Errorf("MTU not updated to negative value: {}", *reported);

  const size_t mtu = std::min(static_cast<size_t>(*reported), kMaxContentSize);
  if (core_.mtu.exchange(mtu) == mtu) return;

  const bool capped = std::cmp_less(mtu, *reported);
  core_.log.Verbosef("MTU updated: {}{}", mtu,
                     capped ? fmt::format(" (too large, capped at {})", mtu) : "");
}

}  // namespace brindlex::device
