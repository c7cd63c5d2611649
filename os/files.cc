/*
 * Adds folder creation, whole-file reading and path arithmetic on top of the basic operations of
 * Files. MakeFolders climbs with ParentPath until it meets something that exists, then creates
 * folders on the way back down. The path functions work on text alone and never look at the disk.
 */
#include "os/files.h"

namespace brindlex::os {
namespace {

constexpr size_t kReadSize = 64 * 1024;

std::string_view WithoutTrailingSeparators(std::string_view path) {
  // A path of separators alone gives npos, which wraps to 0 when 1 is added, so the result is
  // empty.
  return path.substr(0, path.find_last_not_of(PathSeparators()) + 1);
}

}  // namespace

Result<> Files::MakeFolders(const std::string& path) {
  const Result<FileInfo> found = Stat(path);
  if (found) {
    // A link is accepted without checking what it points to.
    if (found->folder || found->link) return {};
    return PathError("mkdir", path, kErrExist);
  }

  const std::string parent = ParentPath(path);
  // ParentPath(".") is "." again, which would otherwise recurse forever.
  if (!found.Is(kErrNotExist) || parent == path) return found.error();
  RETURN_IF_ERROR(MakeFolders(parent));

  // Another thread may have made it meanwhile.
  Result<> made = MakeFolder(path, Security::kInherited);
  return made.Is(kErrExist) ? Result<>() : made;
}

Result<std::string> Files::ReadFile(const std::string& path) {
  ASSIGN_OR_RETURN(const auto file, Open(path, OpenMode::kRead));
  return ReadToEnd(*file);
}

Result<std::string> ReadToEnd(File& file) {
  std::string content;
  ByteVector buffer(kReadSize);
  while (true) {
    ASSIGN_OR_RETURN(const size_t size, file.Read(buffer));
    if (size == 0) return content;
    content += AsText(Bytes(buffer).first(size));
  }
}

std::string JoinPath(std::string_view folder, std::string_view name) {
  // Joining to an empty folder must not turn a relative name into one at the root.
  if (folder.empty()) return std::string(name);
  return fmt::format("{}{}{}", WithoutTrailingSeparators(folder), PathSeparators()[0], name);
}

std::string BaseName(std::string_view path) {
  path = WithoutTrailingSeparators(path);
  // With no separator, npos + 1 is 0 and the whole name remains.
  return std::string(path.substr(path.find_last_of(PathSeparators()) + 1));
}

std::string ParentPath(std::string_view path) {
  const size_t cut = WithoutTrailingSeparators(path).find_last_of(PathSeparators());
  if (cut == std::string_view::npos) return ".";

  // A root keeps its separator: "C:" alone means that drive's current folder.
  const bool root = cut == 0 || path[cut - 1] == ':';
  // "/usr" cuts at 0 and gives "/"; "/usr/lib" cuts at 4 and gives "/usr".
  return std::string(path.substr(0, root ? cut + 1 : cut));
}

}  // namespace brindlex::os
