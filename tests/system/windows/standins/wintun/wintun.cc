// The tunnel adapter driver's library for a Wine prefix, which has no driver. An adapter is a tun
// device of the Linux host under Wine, which the lab's relay makes and keeps while the adapter's
// connection to it lasts; its packets cross that connection. A session's ring is a queue of
// received packets, bounded by the ring's capacity as the driver's is: what does not fit is lost.
//
// The adapter's LUID is the one that Wine's IP Helper gives the device, so that the service's
// calls there find it. A call that the driver would not survive stops the process.

#include <bit>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/bytes.h"
#include "brindlewg/tun/windows/exports.h"
#include "brindlewg/tun/windows/testing/driver_rules.h"
#include "os/windows/win32.h"
#include "tests/system/windows/standins/relay/relay.h"

namespace {

using brindlex::ByteVector;
using brindlex::lab::RelayAnswer;
using brindlex::lab::RelayConnection;
using brindlex::tun::driver_rules::Fail;
using brindlex::tun::driver_rules::MustFind;
using brindlex::tun::driver_rules::Packets;

constexpr DWORD kVersion = 0x0000000E;

struct Session;

struct Adapter {
  std::unique_ptr<RelayConnection> relay;
  ULONG64 luid = 0;

  std::mutex mutex;
  Session* session = nullptr;  // the one that receives, if any
  bool ended = false;          // the relay's connection, and with it the device

  // One packet at a time goes to the relay, whichever thread sends it.
  std::mutex sending;

  // Reads the device's packets while the adapter lives.
  std::jthread reader;
};

struct Session {
  Adapter& adapter;
  size_t room;  // for packets received and not yet released
  brindlex::os::Handle read_event{CreateEventW(nullptr, FALSE, FALSE, nullptr)};

  // Guarded by the adapter's mutex.
  Packets queued;
  Packets lent;
  Packets allocated;
};

// A name that Linux takes for an interface: at most 15 bytes, with no space or slash.
std::string InterfaceName(std::wstring_view name) {
  std::string out;
  for (const wchar_t c : name) {
    if (out.size() == 15) break;
    if (c < 0x80 && c > ' ' && c != '/' && c != ':') out += static_cast<char>(c);
  }
  return out;
}

// The LUID that Wine's IP Helper gives the interface with this index.
bool LuidOf(ULONG index, ULONG64& luid) {
  using Convert = DWORD(WINAPI*)(ULONG, ULONG64*);  // the LUID is one 64-bit value
  const HMODULE library = LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (library == nullptr) return false;
  const auto convert =
      std::bit_cast<Convert>(GetProcAddress(library, "ConvertInterfaceIndexToLuid"));
  ULONG64 found = 0;
  const bool converted = convert != nullptr && convert(index, &found) == NO_ERROR;
  FreeLibrary(library);
  luid = found;
  return converted;
}

void Read(Adapter& adapter) {
  ByteVector packet;
  while (adapter.relay->Receive(packet)) {
    const std::lock_guard lock(adapter.mutex);
    Session* session = adapter.session;
    if (session == nullptr || packet.size() > session->room) continue;
    session->room -= packet.size();
    session->queued.push_back(std::move(packet));
    SetEvent(session->read_event.get());
  }
  const std::lock_guard lock(adapter.mutex);
  adapter.ended = true;
  if (adapter.session != nullptr) SetEvent(adapter.session->read_event.get());
}

}  // namespace

#define EXPORT extern "C" __declspec(dllexport)

EXPORT void* WINAPI WintunCreateAdapter(const wchar_t* name, const wchar_t* tunnel_type,
                                        const GUID* /*guid*/) {
  CHECK(*name != 0 && *tunnel_type != 0);
  const std::string device = InterfaceName(name);
  if (device.empty()) return Fail(ERROR_INVALID_PARAMETER);

  RelayAnswer answer;
  auto relay = RelayConnection::Open("tun " + device, answer);
  if (!relay) return Fail(ERROR_DEV_NOT_EXIST);
  if (answer.kind == RelayAnswer::Kind::kExists) return Fail(ERROR_ALREADY_EXISTS);
  const std::optional<ULONG> index =
      answer.kind == RelayAnswer::Kind::kOk ? brindlex::ParseInt<ULONG>(answer.text) : std::nullopt;
  auto adapter = std::make_unique<Adapter>();
  if (!index || !LuidOf(*index, adapter->luid)) return Fail(ERROR_GEN_FAILURE);
  adapter->relay = std::move(*relay);
  adapter->reader = std::jthread([&adapter = *adapter] { Read(adapter); });
  return adapter.release();
}

EXPORT void WINAPI WintunCloseAdapter(void* handle) {
  const std::unique_ptr<Adapter> adapter(static_cast<Adapter*>(handle));
  {
    const std::lock_guard lock(adapter->mutex);
    CHECK(adapter->session == nullptr);
  }
  // The device goes with the connection.
  adapter->relay->Shutdown();
  adapter->reader.join();
}

EXPORT void WINAPI WintunGetAdapterLUID(void* handle, ULONG64* luid) {
  *luid = static_cast<Adapter*>(handle)->luid;
}

EXPORT DWORD WINAPI WintunGetRunningDriverVersion() { return kVersion; }

EXPORT void* WINAPI WintunStartSession(void* handle, DWORD capacity) {
  Adapter& adapter = *static_cast<Adapter*>(handle);
  CHECK(brindlex::tun::driver_rules::IsRingCapacity(capacity));
  auto session = std::make_unique<Session>(adapter, capacity);
  const std::lock_guard lock(adapter.mutex);
  CHECK(adapter.session == nullptr);
  adapter.session = session.get();
  return session.release();
}

EXPORT void WINAPI WintunEndSession(void* handle) {
  const std::unique_ptr<Session> session(static_cast<Session*>(handle));
  const std::lock_guard lock(session->adapter.mutex);
  CHECK(session->allocated.empty() && session->lent.empty());
  session->adapter.session = nullptr;
}

EXPORT HANDLE WINAPI WintunGetReadWaitEvent(void* handle) {
  return static_cast<Session*>(handle)->read_event.get();
}

EXPORT BYTE* WINAPI WintunReceivePacket(void* handle, DWORD* size) {
  Session& session = *static_cast<Session*>(handle);
  const std::lock_guard lock(session.adapter.mutex);
  if (session.queued.empty()) {
    return Fail(session.adapter.ended ? ERROR_HANDLE_EOF : ERROR_NO_MORE_ITEMS);
  }
  session.lent.splice(session.lent.end(), session.queued, session.queued.begin());
  *size = static_cast<DWORD>(session.lent.back().size());
  return session.lent.back().data();
}

EXPORT void WINAPI WintunReleaseReceivePacket(void* handle, const BYTE* data) {
  Session& session = *static_cast<Session*>(handle);
  const std::lock_guard lock(session.adapter.mutex);
  const auto packet = MustFind(session.lent, data);
  session.room += packet->size();
  session.lent.erase(packet);
}

EXPORT BYTE* WINAPI WintunAllocateSendPacket(void* handle, DWORD size) {
  Session& session = *static_cast<Session*>(handle);
  const std::lock_guard lock(session.adapter.mutex);
  CHECK(size != 0 && size <= 0xFFFF);
  if (session.adapter.ended) return Fail(ERROR_HANDLE_EOF);
  return session.allocated.emplace_back(size).data();
}

EXPORT void WINAPI WintunSendPacket(void* handle, const BYTE* data) {
  Session& session = *static_cast<Session*>(handle);
  ByteVector packet;
  {
    const std::lock_guard lock(session.adapter.mutex);
    const auto found = MustFind(session.allocated, data);
    packet = std::move(*found);
    session.allocated.erase(found);
  }
  // A send to a device that is gone is lost, as the driver's would be.
  const std::lock_guard lock(session.adapter.sending);
  session.adapter.relay->Send(packet).IgnoreError();
}
