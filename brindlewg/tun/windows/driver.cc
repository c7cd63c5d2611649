// The driver's operations through its user-mode library.

#include "brindlewg/tun/driver.h"

#include <bit>
#include <mutex>

#include "base/cleanup.h"
#include "brindlewg/tun/windows/exports.h"
#include "os/errors.h"
#include "os/windows/win32.h"

namespace brindlex::tun {
namespace {

constexpr std::string_view kLibraryName = "wintun.dll";

struct Library {
  // Only from the program's own folder and the system's, which no ordinary user can write to.
  static Result<Library> Load();

  decltype(&WintunCreateAdapter) create_adapter;
  decltype(&WintunCloseAdapter) close_adapter;
  decltype(&WintunGetAdapterLUID) get_adapter_luid;
  decltype(&WintunGetRunningDriverVersion) get_running_driver_version;
  decltype(&WintunStartSession) start_session;
  decltype(&WintunEndSession) end_session;
  decltype(&WintunGetReadWaitEvent) get_read_wait_event;
  decltype(&WintunReceivePacket) receive_packet;
  decltype(&WintunReleaseReceivePacket) release_receive_packet;
  decltype(&WintunAllocateSendPacket) allocate_send_packet;
  decltype(&WintunSendPacket) send_packet;
};

// Procedure is deduced from the field, so the name and the field in each call must belong
// together: the cast requires only that the two pointers have the same size.
template <typename Procedure>
Result<> Find(HMODULE module, const char* name, Procedure& procedure) {
  procedure = std::bit_cast<Procedure>(GetProcAddress(module, name));
  if (!procedure) return os::PathError("find", name, os::LastError());
  return {};
}

Result<Library> Library::Load() {
  const HMODULE module =
      LoadLibraryExW(os::Wide(kLibraryName).c_str(), nullptr,
                     LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!module) return os::PathError("load", kLibraryName, os::LastError());
  // Unloads the module when one of the lookups below fails. By then Find has already read the
  // thread's last error, so unloading cannot change what is reported.
  Cleanup unload([module] { FreeLibrary(module); });

  Library found{};
  RETURN_IF_ERROR(Find(module, "WintunCreateAdapter", found.create_adapter));
  RETURN_IF_ERROR(Find(module, "WintunCloseAdapter", found.close_adapter));
  RETURN_IF_ERROR(Find(module, "WintunGetAdapterLUID", found.get_adapter_luid));
  RETURN_IF_ERROR(Find(module, "WintunGetRunningDriverVersion", found.get_running_driver_version));
  RETURN_IF_ERROR(Find(module, "WintunStartSession", found.start_session));
  RETURN_IF_ERROR(Find(module, "WintunEndSession", found.end_session));
  RETURN_IF_ERROR(Find(module, "WintunGetReadWaitEvent", found.get_read_wait_event));
  RETURN_IF_ERROR(Find(module, "WintunReceivePacket", found.receive_packet));
  RETURN_IF_ERROR(Find(module, "WintunReleaseReceivePacket", found.release_receive_packet));
  RETURN_IF_ERROR(Find(module, "WintunAllocateSendPacket", found.allocate_send_packet));
  RETURN_IF_ERROR(Find(module, "WintunSendPacket", found.send_packet));

  // Library keeps no module handle, so from here on nothing in this file unloads the module, and
  // the addresses in `found` stay valid.
  unload.Dismiss();
  return found;
}

// The outcomes that come with traffic are constants, and so cost no allocation.
Error LastRingError() {
  // The code belongs to the thread's latest call, so this must run straight after the one that
  // failed, before any other Windows call can replace it.
  switch (const DWORD code = GetLastError()) {
    case ERROR_NO_MORE_ITEMS:
      return kErrNoMoreItems;
    case ERROR_HANDLE_EOF:
      return kErrHandleEof;
    case ERROR_INVALID_DATA:
      return kErrInvalidData;
    case ERROR_BUFFER_OVERFLOW:
      return kErrBufferOverflow;
    default:
      return os::SystemError(code);
  }
}

// An adapter or a session, with the library's procedure that ends it.
using Owned = std::unique_ptr<void, decltype(&WintunCloseAdapter)>;

// Packets go through pairs of calls: one from ReceivePacket is handed back with
// ReleaseReceivePacket, and one from AllocateSendPacket is passed on with SendPacket. Destroying
// the session ends it through the library, so no packet may still be held then.
class WindowsSession final : public Session {
 public:
  WindowsSession(const Library& library, void* session)
      : library_(library),
        session_(session, library.end_session),
        read_event_(library.get_read_wait_event(session)) {}

  Result<Bytes> ReceivePacket() override {
    DWORD size = 0;
    const BYTE* packet = library_.receive_packet(session_.get(), &size);
    if (!packet) return LastRingError();
    // A view of the library's own memory and not a copy, so it must not be used after
    // ReleaseReceivePacket.
    return Bytes(packet, size);
  }

  void ReleaseReceivePacket(Bytes packet) override {
    library_.release_receive_packet(session_.get(), packet.data());
  }

  Result<MutableBytes> AllocateSendPacket(size_t size) override {
    // The size must fit in the DWORD that the library takes.
    BYTE* packet = library_.allocate_send_packet(session_.get(), static_cast<DWORD>(size));
    if (!packet) return LastRingError();
    return MutableBytes(packet, size);
  }

  void SendPacket(MutableBytes packet) override {
    // Only the address is passed on, so it must be the one that AllocateSendPacket returned; the
    // length stays the one allocated there.
    library_.send_packet(session_.get(), packet.data());
  }

  // SignalReadEvent sets the same event that the library sets for packets, so a return from here
  // does not prove that a packet is waiting. The caller has to try ReceivePacket again.
  void WaitForReadEvent() override { WaitForSingleObject(read_event_, INFINITE); }
  void SignalReadEvent() override { SetEvent(read_event_); }

 private:
  const Library& library_;
  const Owned session_;
  // Owned by the session, so it is not closed here and is good only while session_ lives.
  const HANDLE read_event_;
};

// A session keeps no hold on the adapter that started it, so whoever owns both must destroy the
// session first. The test library in testing/driver_library.cc checks this order.
class WindowsAdapter final : public Adapter {
 public:
  WindowsAdapter(const Library& library, void* adapter)
      : library_(library), adapter_(adapter, library.close_adapter) {}

  uint64_t LUID() override {
    ULONG64 luid = 0;
    library_.get_adapter_luid(adapter_.get(), &luid);
    return luid;
  }

  Result<std::unique_ptr<Session>> StartSession(uint32_t ring_capacity) override {
    // The driver takes only a power of two from 0x20000 to 0x4000000, as in
    // driver_rules::IsRingCapacity, and the value is passed on as given.
    void* session = library_.start_session(adapter_.get(), ring_capacity);
    if (!session) return os::LastError();
    return std::make_unique<WindowsSession>(library_, session);
  }

 private:
  const Library& library_;
  const Owned adapter_;
};

class WindowsDriver final : public Driver {
 public:
  Result<std::unique_ptr<Adapter>> CreateAdapter(std::string_view name,
                                                 std::string_view tunnel_type,
                                                 const std::optional<Guid>& guid) override {
    ASSIGN_OR_RETURN(const Library* library, Loaded());
    const std::wstring wide_name = os::Wide(name);
    const std::wstring wide_type = os::Wide(tunnel_type);
    // A local copy, so that its address lasts through the call. Without a GUID the call gets null,
    // and the zero value made here goes unused.
    const auto requested = std::bit_cast<GUID>(guid.value_or(Guid{}));

    void* adapter =
        library->create_adapter(wide_name.c_str(), wide_type.c_str(), guid ? &requested : nullptr);
    if (!adapter) return os::LastError();
    return std::make_unique<WindowsAdapter>(*library, adapter);
  }

  Result<uint32_t> RunningVersion() override {
    ASSIGN_OR_RETURN(const Library* library, Loaded());
    const DWORD version = library->get_running_driver_version();
    if (version == 0) return os::LastError();
    return version;
  }

 private:
  // A failure is not remembered: a repaired installation works without a restart.
  Result<const Library*> Loaded() {
    // Held during the load, so that two first callers cannot both load the library. The returned
    // pointer is used after the lock is released, which works because library_ is never replaced
    // once it is set.
    const std::lock_guard lock(mutex_);
    if (!library_) {
      ASSIGN_OR_RETURN(library_, Library::Load());
    }
    return &*library_;
  }

  std::mutex mutex_;
  std::optional<Library> library_;
};

}  // namespace

// The driver is built on the first call and lasts until static objects are destroyed at exit.
// Adapters and sessions refer to its library_, so none of them may outlive it.
Driver& Driver::System() {
  static WindowsDriver driver;
  return driver;
}

}  // namespace brindlex::tun
