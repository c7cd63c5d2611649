/*
 * Carries out the file operations with POSIX calls, with permission bits in the place of Windows
 * security. LinuxFiles works on paths, and each LinuxFile it opens owns a descriptor and keeps the
 * path for its error messages. Files, and folders made with inherited security, take their mode
 * from the parent folder, so that privacy passes down. A failed call is turned into an error from
 * errno straight away.
 */
#include "os/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "os/linux/descriptor.h"

namespace brindlex::os {
namespace {

// Anyone may pass through a private folder, as on Windows, to reach a public one inside it.
constexpr mode_t kPrivateFolder = 0711;
constexpr mode_t kPublicFolder = 0755;

// Stands in for inheritance: what is created in a folder that others may list, they may read.
bool InPublicFolder(const std::string& path) {
  struct stat parent {};
  // A parent that cannot be examined counts as private, which gives the narrower mode.
  return stat(ParentPath(path).c_str(), &parent) == 0 && (parent.st_mode & S_IROTH) != 0;
}

class LinuxFile final : public File {
 public:
  LinuxFile(Descriptor fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  Result<size_t> Read(MutableBytes out) override {
    // Retried when a signal interrupts it; a size of 0 means the end of the file.
    const ssize_t size = TEMP_FAILURE_RETRY(read(fd_.get(), out.data(), out.size()));
    if (size < 0) return PathError("read", path_, LastError());
    return static_cast<size_t>(size);
  }

  Result<> Write(Bytes bytes) override {
    while (!bytes.empty()) {
      const ssize_t size = TEMP_FAILURE_RETRY(write(fd_.get(), bytes.data(), bytes.size()));
      if (size < 0) return PathError("write", path_, LastError());
      // One write may take only part of the bytes; the next round sends the rest.
      bytes = bytes.subspan(size);
    }
    return {};
  }

  Result<> Seek(uint64_t offset) override {
    return Outcome("seek", lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) >= 0);
  }

  Result<uint64_t> Size() override {
    struct stat status {};
    RETURN_IF_ERROR(Outcome("stat", fstat(fd_.get(), &status) == 0));
    return static_cast<uint64_t>(status.st_size);
  }

  Result<> Sync() override { return Outcome("sync", fsync(fd_.get()) == 0); }
  Result<> Close() override { return Outcome("close", fd_.Close()); }

 private:
  Result<> Outcome(std::string_view operation, bool succeeded) const {
    if (!succeeded) return PathError(operation, path_, LastError());
    return {};
  }

  Descriptor fd_;
  const std::string path_;
};

class LinuxFiles final : public Files {
 public:
  Result<std::unique_ptr<File>> Open(const std::string& path, OpenMode mode) override {
    int flags = O_RDONLY;
    // Append creates the file if it is missing, while kCreateNew fails if anything has that name.
    if (mode == OpenMode::kAppend) flags = O_WRONLY | O_CREAT | O_APPEND;
    if (mode == OpenMode::kCreateNew) flags = O_WRONLY | O_CREAT | O_EXCL;

    // The mode matters only when this call creates the file; an existing one keeps its own.
    Descriptor fd(open(path.c_str(), flags | O_CLOEXEC, InPublicFolder(path) ? 0644 : 0600));
    if (!fd) return PathError("open", path, LastError());
    return std::make_unique<LinuxFile>(std::move(fd), path);
  }

  Result<FileInfo> Stat(const std::string& path) override {
    struct stat status {};
    // Describes a link itself and not its target, or `link` could never be true.
    if (lstat(path.c_str(), &status) != 0) return PathError("attributes", path, LastError());
    return FileInfo{.folder = S_ISDIR(status.st_mode),
                    .link = S_ISLNK(status.st_mode),
                    .modified = FromUnixSeconds(status.st_mtime)};
  }

  Result<Owner> OwnerOf(const std::string& path) override {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) return PathError("owner", path, LastError());
    // Root is tested first, so a process that runs as root sees its own files as kSystem, not
    // kThisAccount.
    if (status.st_uid == 0) return Owner::kSystem;
    return status.st_uid == geteuid() ? Owner::kThisAccount : Owner::kOther;
  }

  Result<std::vector<std::string>> List(const std::string& folder) override {
    std::vector<std::string> names;
    std::error_code failure;
    for (std::filesystem::directory_iterator entry(folder, failure), end; !failure && entry != end;
         entry.increment(failure)) {
      names.push_back(entry->path().filename());
    }
    // A failure ends the loop too, and the names gathered so far are dropped.
    if (failure) return PathError("list", folder, SystemError(failure.value()));
    return names;
  }

  Result<> Rename(const std::string& from, const std::string& to) override {
    // A rename survives a crash once the folder that holds the new name is synced. Opening that
    // folder first makes a missing one fail before anything moves; a failed sync is reported after
    // the rename has happened.
    const Descriptor folder(open(ParentPath(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder || rename(from.c_str(), to.c_str()) != 0 || fsync(folder.get()) != 0) {
      return PathError("rename", from, LastError());
    }
    return {};
  }

  Result<> Remove(const std::string& path) override {
    if (remove(path.c_str()) != 0) return PathError("remove", path, LastError());
    return {};
  }

  Result<> MakeFolder(const std::string& path, Security security) override {
    // Inherited security under a 0755 parent asks for 0755, and under a 0711 parent for 0711.
    const bool is_public =
        security == Security::kInherited ? InPublicFolder(path) : security == Security::kPublic;
    if (mkdir(path.c_str(), is_public ? kPublicFolder : kPrivateFolder) != 0) {
      return PathError("mkdir", path, LastError());
    }
    return {};
  }

  Result<> SetSecurity(const std::string& folder, Security security) override {
    const mode_t mode = security == Security::kPublic ? kPublicFolder : kPrivateFolder;
    // Only kPrivateOwned changes the owner, to root, and does so before the mode is set. Any
    // security but kPublic gets the private mode.
    if ((security == Security::kPrivateOwned && chown(folder.c_str(), 0, 0) != 0) ||
        chmod(folder.c_str(), mode) != 0) {
      return PathError("secure", folder, LastError());
    }
    return {};
  }
};

}  // namespace

Files& Files::System() {
  static LinuxFiles files;
  return files;
}

std::string ProgramDataFolder() {
  const char* folder = std::getenv("ProgramData");
  return folder && *folder ? folder : "/var/lib";
}

std::string_view PathSeparators() { return "/"; }

}  // namespace brindlex::os
