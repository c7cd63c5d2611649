#include "os/pipe.h"

#include <algorithm>

#include "base/cleanup.h"
#include "base/clock.h"
#include "os/operation_gate.h"
#include "os/windows/overlapped_file.h"
#include "os/windows/security.h"
#include "os/windows/win32.h"

#include <aclapi.h>

// Needs windows.h before it.
#include <winternl.h>

// Exported by ntdll, but missing from MinGW's headers.
extern "C" {
NTSTATUS NTAPI NtCreateNamedPipeFile(HANDLE* pipe, ULONG access, OBJECT_ATTRIBUTES* attributes,
                                     IO_STATUS_BLOCK* status, ULONG share, ULONG disposition,
                                     ULONG options, ULONG type, ULONG read_mode,
                                     ULONG completion_mode, ULONG max_instances,
                                     ULONG inbound_quota, ULONG outbound_quota,
                                     LARGE_INTEGER* default_timeout);
}

namespace brindlex::os {
namespace {

constexpr ULONG kRejectRemoteClients = 2;
constexpr ULONG kByteStreamMode = 0;
constexpr ULONG kQueueOperation = 0;
constexpr ULONG kUnlimitedInstances = 0xFFFFFFFF;
constexpr LONGLONG kDefaultTimeout = -500'000;  // 50 ms from now, in units of 100 ns

constexpr size_t kMaxTransfer = size_t{1} << 30;
constexpr Duration kBusyRetry = 10ms;

enum class Instance {
  kFirst,    // holds the name and its security; having no data access, it never gets a client
  kFurther,  // serves one client
};

Result<Handle> CreateInstance(const std::string& name, const ListenConfig& config,
                              Instance instance, PSECURITY_DESCRIPTOR descriptor = nullptr) {
  UNICODE_STRING native{};
  if (!RtlDosPathNameToNtPathName_U(Wide(name).c_str(), &native, nullptr, nullptr)) {
    return PathError("open", name, SystemError(ERROR_BAD_PATHNAME));
  }
  const Cleanup release([&native] { RtlFreeUnicodeString(&native); });

  OBJECT_ATTRIBUTES attributes{.Length = sizeof attributes,
                               .ObjectName = &native,
                               .Attributes = OBJ_CASE_INSENSITIVE,
                               .SecurityDescriptor = descriptor};
  const bool first = instance == Instance::kFirst;
  HANDLE pipe = nullptr;
  IO_STATUS_BLOCK io{};
  LARGE_INTEGER timeout{.QuadPart = kDefaultTimeout};
  const NTSTATUS status = NtCreateNamedPipeFile(
      &pipe, first ? SYNCHRONIZE : GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE, &attributes, &io,
      FILE_SHARE_READ | FILE_SHARE_WRITE, first ? FILE_CREATE : FILE_OPEN, 0, kRejectRemoteClients,
      kByteStreamMode, kQueueOperation, kUnlimitedInstances, config.input_buffer_size,
      config.output_buffer_size, &timeout);
  if (status < 0) return PathError("open", name, SystemError(RtlNtStatusToDosError(status)));
  return Handle(pipe);
}

// Older systems leave the first instance listening, and the client that reached it would never be
// served. One visit uses it up. Newer ones refuse the visit, as no instance is free yet.
void UseUpFirstInstance(const std::string& name) {
  const Handle visit =
      AdoptHandle(CreateFileW(Wide(name).c_str(), 0, 0, nullptr, OPEN_EXISTING,
                              SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS, nullptr));
}

std::string PipeUser(HANDLE pipe) {
  ULONG id = 0;
  if (!GetNamedPipeClientProcessId(pipe, &id)) return "";
  const Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id));
  return process ? ProcessUser(process.get()).value_or("") : "";
}

// Who owns the pipe's object: for a dialed pipe, whoever created it. Empty when it cannot be read.
std::string PipeOwner(HANDLE pipe) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                      nullptr, &descriptor) != ERROR_SUCCESS) {
    return "";
  }
  const LocalMemory held(descriptor);
  return owner ? SidText(owner).value_or("") : "";
}

bool HasCode(const Result<size_t>& result, DWORD code) {
  return !result && result.error().code() == code;
}

class PipeConnection final : public Connection {
 public:
  PipeConnection(std::unique_ptr<OverlappedFile> file, std::string user)
      : file_(std::move(file)), user_(std::move(user)) {}

  Result<size_t> Read(const Context& ctx, MutableBytes out) override {
    const auto wanted = static_cast<DWORD>(std::min(out.size(), kMaxTransfer));
    Result<size_t> read = file_->Perform(ctx, [&](HANDLE pipe, DWORD* size, OVERLAPPED* operation) {
      return ReadFile(pipe, out.data(), wanted, size, operation);
    });
    // Nothing at all into room for something means that the client wrote its last.
    if (HasCode(read, ERROR_BROKEN_PIPE) || (read && *read == 0 && !out.empty())) {
      return kErrEndOfStream;
    }
    return read;
  }

  Result<> Write(const Context& ctx, Bytes bytes) override {
    while (!bytes.empty()) {
      const auto wanted = static_cast<DWORD>(std::min(bytes.size(), kMaxTransfer));
      ASSIGN_OR_RETURN(const size_t written,
                       file_->Perform(ctx, [&](HANDLE pipe, DWORD* size, OVERLAPPED* operation) {
                         return WriteFile(pipe, bytes.data(), wanted, size, operation);
                       }));
      bytes = bytes.subspan(written);
    }
    return {};
  }

  void Close() override { file_->Close(); }
  std::string User() const override { return user_; }

 private:
  const std::unique_ptr<OverlappedFile> file_;
  const std::string user_;
};

// An instance that a client can open exists only while Accept waits; Dial retries in between.
class PipeListener final : public Listener {
 public:
  PipeListener(std::string name, ListenConfig config, Handle first)
      : name_(std::move(name)), config_(std::move(config)), first_(std::move(first)) {}

  Result<std::unique_ptr<Connection>> Accept() override {
    return gate_.Run([&]() -> Result<std::unique_ptr<Connection>> {
      while (true) {
        ASSIGN_OR_RETURN(Handle instance, CreateInstance(name_, config_, Instance::kFurther));
        ASSIGN_OR_RETURN(auto file, OverlappedFile::Adopt(std::move(instance)));
        const Result<size_t> connected =
            file->Perform(gate_.closing(), [](HANDLE pipe, DWORD*, OVERLAPPED* operation) {
              return ConnectNamedPipe(pipe, operation);
            });

        if (gate_.closing().Done()) return kErrClosed;
        if (HasCode(connected, ERROR_NO_DATA)) continue;  // the client has already left
        if (!connected && !HasCode(connected, ERROR_PIPE_CONNECTED)) return connected.error();

        std::string user = PipeUser(file->handle());
        return std::make_unique<PipeConnection>(std::move(file), std::move(user));
      }
    });
  }

  void Close() override {
    gate_.Close([this] { first_.reset(); });
  }

 private:
  const std::string name_;
  const ListenConfig config_;
  Handle first_;
  OperationGate gate_;
};

}  // namespace

Result<std::unique_ptr<Listener>> Listen(const std::string& name, const ListenConfig& config) {
  // Without a descriptor of its own the pipe gets the system's default access list. An empty text
  // would parse into a descriptor without any list, which lets everyone in.
  LocalMemory descriptor;
  if (!config.security_descriptor.empty()) {
    ASSIGN_OR_RETURN(descriptor, ParseDescriptor(config.security_descriptor));
  }
  ASSIGN_OR_RETURN(Handle first, CreateInstance(name, config, Instance::kFirst, descriptor.get()));
  UseUpFirstInstance(name);
  return std::make_unique<PipeListener>(name, config, std::move(first));
}

Result<std::unique_ptr<Connection>> DialOnce(const std::string& name) {
  // GENERIC_WRITE would also ask for the right to create instances, which users do not have. The
  // server may learn who the client is, but not act as it.
  constexpr DWORD kAccess = GENERIC_READ | FILE_WRITE_DATA;
  constexpr DWORD kFlags = FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;

  Handle pipe = AdoptHandle(
      CreateFileW(Wide(name).c_str(), kAccess, 0, nullptr, OPEN_EXISTING, kFlags, nullptr));
  if (!pipe) return PathError("open", name, LastError());
  std::string owner = PipeOwner(pipe.get());
  ASSIGN_OR_RETURN(auto file, OverlappedFile::Adopt(std::move(pipe)));
  return std::make_unique<PipeConnection>(std::move(file), std::move(owner));
}

Result<std::unique_ptr<Connection>> Dial(const Context& ctx, const std::string& name) {
  while (true) {
    Result<std::unique_ptr<Connection>> connection = DialOnce(name);
    if (!connection.Is(kErrBusy)) return connection;
    RETURN_IF_ERROR(Clock::System().Sleep(ctx, kBusyRetry));
  }
}

std::string ProtectedPipeName(std::string_view name) {
  return fmt::format(R"(\\.\pipe\ProtectedPrefix\Administrators\{})", name);
}

}  // namespace brindlex::os
