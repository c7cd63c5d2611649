/*
 * Does file work through Win32 calls, with paths widened for the W functions. WindowsFiles acts on
 * paths and hands out a WindowsFile, which owns its handle until Close or destruction. Most calls
 * go through Outcome, which reads the thread's last error, while the security functions return
 * their status and go to SystemError. MakeFolder and SetSecurity take their access lists from the
 * same descriptors.
 */
#include "os/files.h"

#include <aclapi.h>
#include <shlobj.h>

#include <algorithm>

#include "base/cleanup.h"
#include "os/windows/security.h"
#include "os/windows/win32.h"

namespace brindlex::os {
namespace {

// ReadFile and WriteFile take a 32-bit count; without this limit the cast would turn a buffer of 4
// GiB into a count of 0.
constexpr size_t kMaxTransfer = size_t{1} << 30;

// In SDDL, D:P starts an access list that takes nothing from the parent, and OICI passes an entry
// on to files and folders within. The system (SY) and administrators (BA) get full access, and
// kPublic lets interactive users (IU) read and execute. O:BA also makes the administrators the
// owner.
std::string_view DescriptorOf(Security security) {
  switch (security) {
    case Security::kPrivate:
      return "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
    case Security::kPrivateOwned:
      return "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
    case Security::kPublic:
      return "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;IU)";
    case Security::kInherited:
      break;
  }
  // Only kInherited comes here, so SetSecurity must not be given it.
  Panic("inherited security has no descriptor");
}

WallTime ToWallTime(FILETIME time) {
  constexpr int64_t kTicksPerSecond = 10'000'000;
  constexpr int64_t kSecondsFrom1601To1970 = 11'644'473'600;
  const uint64_t ticks = uint64_t{time.dwHighDateTime} << 32 | time.dwLowDateTime;
  // A FILETIME counts 100 ns ticks from 1601: 116444736000000000 of them are 11644473600 seconds,
  // so Unix time 0. Fractions of a second are dropped.
  return FromUnixSeconds(static_cast<int64_t>(ticks / kTicksPerSecond) - kSecondsFrom1601To1970);
}

// The outcome of the call just made, which must be the last one on this thread.
Result<> Outcome(std::string_view operation, std::string_view path, BOOL succeeded) {
  if (!succeeded) return PathError(operation, path, LastError());
  return {};
}

class WindowsFile final : public File {
 public:
  WindowsFile(Handle handle, std::string path)
      : handle_(std::move(handle)), path_(std::move(path)) {}

  Result<size_t> Read(MutableBytes out) override {
    const auto wanted = static_cast<DWORD>(std::min(out.size(), kMaxTransfer));
    DWORD size = 0;
    RETURN_IF_ERROR(
        Outcome("read", path_, ReadFile(handle_.get(), out.data(), wanted, &size, nullptr)));
    return size;
  }

  Result<> Write(Bytes bytes) override {
    // Each call takes at most 1 GiB, so 2.5 GiB need at least three, each starting at the first
    // byte not yet written.
    while (!bytes.empty()) {
      const auto wanted = static_cast<DWORD>(std::min(bytes.size(), kMaxTransfer));
      DWORD size = 0;
      RETURN_IF_ERROR(
          Outcome("write", path_, WriteFile(handle_.get(), bytes.data(), wanted, &size, nullptr)));
      bytes = bytes.subspan(size);
    }
    return {};
  }

  Result<> Seek(uint64_t offset) override {
    const LARGE_INTEGER distance{.QuadPart = static_cast<LONGLONG>(offset)};
    return Outcome("seek", path_, SetFilePointerEx(handle_.get(), distance, nullptr, FILE_BEGIN));
  }

  Result<uint64_t> Size() override {
    LARGE_INTEGER size{};
    RETURN_IF_ERROR(Outcome("stat", path_, GetFileSizeEx(handle_.get(), &size)));
    return static_cast<uint64_t>(size.QuadPart);
  }

  Result<> Sync() override { return Outcome("sync", path_, FlushFileBuffers(handle_.get())); }
  // Gives up the handle first, so that the destructor does not close it again; nothing else may be
  // called afterwards.
  Result<> Close() override { return Outcome("close", path_, CloseHandle(handle_.release())); }

 private:
  Handle handle_;
  const std::string path_;
};

class WindowsFiles final : public Files {
 public:
  Result<std::unique_ptr<File>> Open(const std::string& path, OpenMode mode) override {
    DWORD access = GENERIC_READ;
    DWORD disposition = OPEN_EXISTING;
    if (mode == OpenMode::kAppend) {
      // Append access without general write access makes the system put each write at the end,
      // wherever the file pointer is.
      access = FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
      disposition = OPEN_ALWAYS;
    } else if (mode == OpenMode::kCreateNew) {
      access = GENERIC_WRITE | FILE_READ_ATTRIBUTES;
      disposition = CREATE_NEW;
    }

    const std::wstring name = Wide(path);
    // Shared for deletion too, so the file can be renamed or removed while it is open here.
    Handle handle = AdoptHandle(CreateFileW(name.c_str(), access,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                            nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle) return PathError("open", path, LastError());
    return std::make_unique<WindowsFile>(std::move(handle), path);
  }

  Result<FileInfo> Stat(const std::string& path) override {
    const std::wstring name = Wide(path);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    RETURN_IF_ERROR(Outcome("attributes", path,
                            GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data)));
    // A link is not followed: these are the attributes of the link itself.
    return FileInfo{.folder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                    .link = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0,
                    .modified = ToWallTime(data.ftLastWriteTime)};
  }

  Result<Owner> OwnerOf(const std::string& path) override {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD status =
        GetNamedSecurityInfoW(Wide(path).c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                              &owner, nullptr, nullptr, nullptr, &descriptor);
    if (status != ERROR_SUCCESS) return PathError("owner", path, SystemError(status));
    // `owner` points into the descriptor, which must live until the last look at it.
    const LocalMemory owned(descriptor);

    if (!owner) return Owner::kOther;
    // Comes before the account test, so a process running as the system sees kSystem and not
    // kThisAccount for its own files.
    if (IsWellKnownSid(owner, WinLocalSystemSid)) return Owner::kSystem;
    if (IsWellKnownSid(owner, WinBuiltinAdministratorsSid)) return Owner::kAdministrators;
    ASSIGN_OR_RETURN(const std::string theirs, SidText(owner));
    ASSIGN_OR_RETURN(const std::string ours, ProcessUser(GetCurrentProcess()));
    return theirs == ours ? Owner::kThisAccount : Owner::kOther;
  }

  Result<std::vector<std::string>> List(const std::string& folder) override {
    const std::wstring pattern = Wide(JoinPath(folder, "*"));
    WIN32_FIND_DATAW entry{};
    HANDLE search = FindFirstFileW(pattern.c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) return PathError("list", folder, LastError());
    const Cleanup close([search] { FindClose(search); });

    std::vector<std::string> names;
    do {
      std::string name = Narrow(entry.cFileName);
      if (name != "." && name != "..") names.push_back(std::move(name));
    } while (FindNextFileW(search, &entry));
    // The loop ends on a failure either way; any other code means a broken listing, and the names
    // so far are dropped.
    if (GetLastError() != ERROR_NO_MORE_FILES) return PathError("list", folder, LastError());
    return names;
  }

  Result<> Rename(const std::string& from, const std::string& to) override {
    // Replaces an existing file and returns once the move is on disk. A move to another volume
    // fails, as copying is not allowed here.
    return Outcome("rename", from,
                   MoveFileExW(Wide(from).c_str(), Wide(to).c_str(),
                               MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
  }

  Result<> Remove(const std::string& path) override {
    // The two kinds need different calls. A link to a folder counts as a folder, so the link goes
    // and its target stays.
    ASSIGN_OR_RETURN(const FileInfo info, Stat(path));
    const std::wstring name = Wide(path);
    return Outcome("remove", path,
                   info.folder ? RemoveDirectoryW(name.c_str()) : DeleteFileW(name.c_str()));
  }

  Result<> MakeFolder(const std::string& path, Security security) override {
    LocalMemory descriptor;
    if (security != Security::kInherited) {
      ASSIGN_OR_RETURN(descriptor, ParseDescriptor(DescriptorOf(security)));
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
    return Outcome("mkdir", path, CreateDirectoryW(Wide(path).c_str(), &attributes));
  }

  Result<> SetSecurity(const std::string& folder, Security security) override {
    ASSIGN_OR_RETURN(const LocalMemory descriptor, ParseDescriptor(DescriptorOf(security)));
    PACL list = nullptr;
    PSID owner = nullptr;
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    CHECK(GetSecurityDescriptorDacl(descriptor.get(), &present, &list, &defaulted) && list);
    CHECK(GetSecurityDescriptorOwner(descriptor.get(), &owner, &defaulted));

    // Protected, or the parent's entries would be added to the list.
    SECURITY_INFORMATION parts = DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
    // Of the descriptors only kPrivateOwned names an owner; with the others the present owner
    // stays.
    if (owner) parts |= OWNER_SECURITY_INFORMATION;
    const DWORD status = SetNamedSecurityInfoW(Wide(folder).data(), SE_FILE_OBJECT, parts, owner,
                                               nullptr, list, nullptr);
    if (status != ERROR_SUCCESS) return PathError("secure", folder, SystemError(status));
    return {};
  }
};

}  // namespace

Files& Files::System() {
  static WindowsFiles files;
  return files;
}

std::string ProgramDataFolder() {
  wchar_t* folder = nullptr;
  const HRESULT status = SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &folder);
  const Cleanup release([folder] { CoTaskMemFree(folder); });
  return SUCCEEDED(status) && *folder ? Narrow(folder) : R"(C:\ProgramData)";
}

std::string_view PathSeparators() { return R"(\/)"; }

}  // namespace brindlex::os
