#include "brindlewg/tun/native_tun.h"

#include <algorithm>
#include <cstring>
#include <shared_mutex>

#include "brindlewg/sync/spin.h"

namespace brindlex::tun {
namespace {

constexpr uint32_t kRingCapacity = 8 << 20;
constexpr size_t kEventCapacity = 10;

// About the time between two full packets at the rate from which reads spin.
constexpr Duration kSpinTime = 12500ns;

// The compiler copies a span into a span's iterator byte by byte, which costs a tenth of a
// packet's whole way through the device.
void CopyPacket(Bytes packet, MutableBytes room) {
  if (!packet.empty()) std::memcpy(room.data(), packet.data(), packet.size());
}

}  // namespace

Result<std::unique_ptr<NativeTun>> CreateTUNWithRequestedGUID(Driver& driver, std::string name,
                                                              std::string_view tunnel_type,
                                                              const std::optional<Guid>& guid,
                                                              int mtu) {
  ASSIGN_OR_RETURN(auto adapter,
                   driver.CreateAdapter(name, tunnel_type, guid).Wrap("Error creating interface"));
  ASSIGN_OR_RETURN(auto session,
                   adapter->StartSession(kRingCapacity).Wrap("Error starting session"));
  return std::make_unique<NativeTun>(driver, std::move(name), mtu > 0 ? mtu : kDefaultMTU,
                                     std::move(adapter), std::move(session));
}

NativeTun::NativeTun(Driver& driver, std::string name, int mtu, std::unique_ptr<Adapter> adapter,
                     std::unique_ptr<Session> session)
    : driver_(driver),
      name_(std::move(name)),
      forced_mtu_(mtu),
      events_(kEventCapacity),
      adapter_(std::move(adapter)),
      session_(std::move(session)) {}

Result<size_t> NativeTun::Read(MutableBytes buffer) {
  const std::shared_lock running(running_);
  ASSIGN_OR_RETURN(const Bytes packet, AwaitPacket());

  const bool fits = packet.size() <= buffer.size();
  if (fits) CopyPacket(packet, buffer);
  session_->ReleaseReceivePacket(packet);
  if (!fits) return kErrPacketTooLarge;

  rate_.Update(ReadUptime(), packet.size());
  return packet.size();
}

Result<Bytes> NativeTun::AwaitPacket() {
  std::optional<Duration> empty_since;
  while (!closing_) {
    Result<Bytes> packet = session_->ReceivePacket();
    if (packet) return packet;
    if (packet.Is(kErrHandleEof)) break;
    if (packet.Is(kErrInvalidData)) return Error("Send ring corrupt");
    if (!packet.Is(kErrNoMoreItems)) return packet.error().Wrap("Read failed");

    const Duration now = ReadUptime();
    if (!empty_since) empty_since = now;
    if (rate_.IsBusy(now) && now - *empty_since < kSpinTime) {
      sync::Pause();
    } else {
      session_->WaitForReadEvent();
      empty_since.reset();
    }
  }
  return kErrClosed;
}

Result<> NativeTun::Write(Bytes packet) {
  const std::shared_lock running(running_);
  if (closing_) return kErrClosed;
  rate_.Update(ReadUptime(), packet.size());

  const Result<MutableBytes> room = session_->AllocateSendPacket(packet.size());
  if (room.Is(kErrBufferOverflow)) return {};
  if (room.Is(kErrHandleEof)) return kErrClosed;
  if (!room) return room.error().Wrap("Write failed");

  CopyPacket(packet, *room);
  session_->SendPacket(*room);
  return {};
}

void NativeTun::Close() {
  const std::lock_guard once(close_mutex_);
  if (closing_.exchange(true)) return;
  session_->SignalReadEvent();

  const std::lock_guard no_call_running(running_);
  session_.reset();
  adapter_.reset();
  events_.Close();
}

void NativeTun::ForceMTU(int mtu) {
  if (!closing_ && forced_mtu_.exchange(mtu) != mtu) events_.Send(kEventMTUUpdate);
}

uint64_t NativeTun::LUID() {
  const std::shared_lock running(running_);
  return closing_ ? 0 : adapter_->LUID();
}

}  // namespace brindlex::tun
