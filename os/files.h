#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/time.h"
#include "os/errors.h"

namespace brindlex::os {

// An open file, closed when destroyed. One thread at a time, and nothing after Close.
class File {
 public:
  virtual ~File() = default;

  // Returns 0 at the end of the file.
  virtual Result<size_t> Read(MutableBytes out) = 0;

  // Writes everything or fails, possibly having written a part.
  virtual Result<> Write(Bytes bytes) = 0;

  // Moves the reading position.
  virtual Result<> Seek(uint64_t offset) = 0;
  virtual Result<uint64_t> Size() = 0;

  // Returns once what was written would survive a power cut.
  virtual Result<> Sync() = 0;
  virtual Result<> Close() = 0;
};

enum class OpenMode {
  kRead,
  kAppend,     // creates the file if it is missing
  kCreateNew,  // for writing; fails with kErrExist if the name is taken
};

// What is at a path, without following a link there.
struct FileInfo {
  bool folder = false;
  bool link = false;  // a symbolic link, junction or other reparse point
  WallTime modified;
};

enum class Owner { kSystem, kAdministrators, kThisAccount, kOther };

// Who may use a folder and what is later created in it.
enum class Security {
  kInherited,     // as its parent says
  kPrivate,       // only the system and administrators
  kPrivateOwned,  // the same, and administrators own it
  kPublic,        // as kPrivate, and interactive users may read
};

// The file system. Paths are UTF-8. Safe on any thread.
class Files {
 public:
  // The machine's own, which lives as long as the process.
  static Files& System();

  virtual ~Files() = default;

  virtual Result<std::unique_ptr<File>> Open(const std::string& path, OpenMode mode) = 0;
  virtual Result<FileInfo> Stat(const std::string& path) = 0;
  virtual Result<Owner> OwnerOf(const std::string& path) = 0;

  // The names in a folder, in no particular order.
  virtual Result<std::vector<std::string>> List(const std::string& folder) = 0;

  // Replaces a file at `to` in one step that, on success, survives a power cut.
  virtual Result<> Rename(const std::string& from, const std::string& to) = 0;

  // Removes a file, an empty folder or a link, never a link's target.
  virtual Result<> Remove(const std::string& path) = 0;

  // Creates one folder, which has its security from the first moment.
  virtual Result<> MakeFolder(const std::string& path, Security security) = 0;

  // `security` is not kInherited.
  virtual Result<> SetSecurity(const std::string& folder, Security security) = 0;

  // Creates a folder and its parents where they are missing.
  Result<> MakeFolders(const std::string& path);

  // The whole content of a file.
  Result<std::string> ReadFile(const std::string& path);
};

// Everything from the file's position to its end.
Result<std::string> ReadToEnd(File& file);

// The machine's folder for the data of programs.
std::string ProgramDataFolder();

// The characters that separate the names in a path, the preferred one first.
std::string_view PathSeparators();

std::string JoinPath(std::string_view folder, std::string_view name);

// The last name of a path, and what comes before it: "." if nothing does.
std::string BaseName(std::string_view path);
std::string ParentPath(std::string_view path);

}  // namespace brindlex::os
