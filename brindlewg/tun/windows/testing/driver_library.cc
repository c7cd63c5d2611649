// A library with the driver's exports, for where there is no driver. Each adapter is a loopback:
// what is sent comes back to be received. A call that the driver would not survive stops the
// process.
//
// The LUID is the first field of the requested GUID. An adapter's name can ask for a failure:
// "denied" is not created, and "ring-error-N" answers every ring operation with Windows error N.

#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "base/bytes.h"
#include "brindlewg/tun/windows/exports.h"
#include "brindlewg/tun/windows/testing/driver_rules.h"
#include "os/windows/win32.h"

namespace {

using brindlex::tun::driver_rules::Fail;
using brindlex::tun::driver_rules::MustFind;
using brindlex::tun::driver_rules::Packets;

constexpr DWORD kVersion = 0x10002;
constexpr std::wstring_view kRingError = L"ring-error-";

// Handed out as an opaque pointer. A ring_error of zero means that the ring works.
struct Adapter {
  ULONG64 luid = 0;
  DWORD ring_error = 0;
  bool has_session = false;
};

// A packet moves from `allocated` to `queued` to `lent` and is then erased. `room` is the capacity
// less the bytes in all three lists, and `mutex` guards it together with them.
struct Session {
  Adapter& adapter;
  size_t room;
  // Resets itself after one wait and starts unset. Several sends may leave a single signal, so a
  // reader must receive until ERROR_NO_MORE_ITEMS before it waits again.
  brindlex::os::Handle read_event{CreateEventW(nullptr, FALSE, FALSE, nullptr)};

  std::mutex mutex;
  Packets allocated;
  Packets queued;
  Packets lent;
};

}  // namespace

#define EXPORT extern "C" __declspec(dllexport)

EXPORT void* WINAPI WintunCreateAdapter(const wchar_t* name, const wchar_t* tunnel_type,
                                        const GUID* guid) {
  CHECK(*name != 0 && *tunnel_type != 0);
  const std::wstring text = name;
  if (text == L"denied") return Fail(ERROR_ACCESS_DENIED);

  auto adapter = std::make_unique<Adapter>();
  adapter->luid = guid ? guid->Data1 : 1;
  // The name "ring-error-38" sets 38. What follows the prefix must start with a number, or
  // std::stoul throws.
  if (text.starts_with(kRingError))
    adapter->ring_error = std::stoul(text.substr(kRingError.size()));
  // The caller owns the adapter from here until WintunCloseAdapter takes it back. Sessions work
  // the same way with WintunEndSession.
  return adapter.release();
}

EXPORT void WINAPI WintunCloseAdapter(void* handle) {
  const std::unique_ptr<Adapter> adapter(static_cast<Adapter*>(handle));
  CHECK(!adapter->has_session);
}

EXPORT void WINAPI WintunGetAdapterLUID(void* handle, ULONG64* luid) {
  *luid = static_cast<Adapter*>(handle)->luid;
}

EXPORT DWORD WINAPI WintunGetRunningDriverVersion() { return kVersion; }

EXPORT void* WINAPI WintunStartSession(void* handle, DWORD capacity) {
  Adapter& adapter = *static_cast<Adapter*>(handle);
  CHECK(brindlex::tun::driver_rules::IsRingCapacity(capacity));
  // The exchange marks the adapter as taken and yields the earlier mark, so a second session
  // beside a live one stops the process.
  CHECK(!std::exchange(adapter.has_session, true));
  return std::make_unique<Session>(adapter, capacity).release();
}

EXPORT void WINAPI WintunEndSession(void* handle) {
  const std::unique_ptr<Session> session(static_cast<Session*>(handle));
  // A caller must have sent or released whatever it was given. Packets still queued are allowed,
  // and go with the session.
  CHECK(session->allocated.empty() && session->lent.empty());
  session->adapter.has_session = false;
}

EXPORT HANDLE WINAPI WintunGetReadWaitEvent(void* handle) {
  return static_cast<Session*>(handle)->read_event.get();
}

EXPORT BYTE* WINAPI WintunReceivePacket(void* handle, DWORD* size) {
  Session& session = *static_cast<Session*>(handle);
  const std::lock_guard lock(session.mutex);
  if (session.adapter.ring_error != 0) return Fail(session.adapter.ring_error);
  if (session.queued.empty()) return Fail(ERROR_NO_MORE_ITEMS);

  // Splicing relinks the node without copying the packet, so its address stays the one that
  // WintunReleaseReceivePacket will look for.
  session.lent.splice(session.lent.end(), session.queued, session.queued.begin());
  *size = static_cast<DWORD>(session.lent.back().size());
  return session.lent.back().data();
}

EXPORT void WINAPI WintunReleaseReceivePacket(void* handle, const BYTE* data) {
  Session& session = *static_cast<Session*>(handle);
  const std::lock_guard lock(session.mutex);
  const auto packet = MustFind(session.lent, data);
  // Room comes back only here, so a packet that was received but not yet released still counts
  // against the ring.
  session.room += packet->size();
  session.lent.erase(packet);
}

EXPORT BYTE* WINAPI WintunAllocateSendPacket(void* handle, DWORD size) {
  Session& session = *static_cast<Session*>(handle);
  const std::lock_guard lock(session.mutex);
  CHECK(size != 0 && size <= 0xFFFF);
  if (session.adapter.ring_error != 0) return Fail(session.adapter.ring_error);
  // Only the packets' own bytes count. A capacity of 0x20000, or 131072 bytes, takes 93 packets of
  // 1403 bytes and has 593 left, so a 94th is refused until one is released.
  if (size > session.room) return Fail(ERROR_BUFFER_OVERFLOW);

  session.room -= size;
  return session.allocated.emplace_back(size).data();
}

EXPORT void WINAPI WintunSendPacket(void* handle, const BYTE* data) {
  Session& session = *static_cast<Session*>(handle);
  const std::lock_guard lock(session.mutex);
  // Packets are received in the order they were sent, which may differ from the order they were
  // allocated in. The event is set after this, so a woken reader finds the packet queued.
  session.queued.splice(session.queued.end(), session.allocated, MustFind(session.allocated, data));
  SetEvent(session.read_event.get());
}
