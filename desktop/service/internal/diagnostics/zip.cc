/*
 * Builds a zip archive in memory by giving minizip file callbacks that work on a string. Zip opens
 * the archive, Add compresses one entry at a time, and zipClose writes the closing directory,
 * without which the bytes are not a usable archive.
 */
#include "desktop/service/internal/diagnostics/zip.h"

#include <minizip/zip.h>

namespace brindlex::diagnostics {
namespace {

// What minizip writes to. It goes back to complete each entry's header.
struct MemoryFile {
  std::string bytes;
  // Never beyond the end of bytes, since Write moves it to the end of what it wrote and Seek
  // refuses more; replace would throw otherwise.
  size_t position = 0;

  static uLong Write(void* /*opaque*/, void* stream, const void* data, uLong size) {
    auto& file = *static_cast<MemoryFile*>(stream);
    // Overwrites what is there and appends the rest: with 100 bytes and position 98, four new
    // bytes replace two and the string grows to 102.
    file.bytes.replace(file.position, size, static_cast<const char*>(data), size);
    file.position += size;
    return size;
  }

  static long Seek(void* /*opaque*/, void* stream, ZPOS64_T offset, int origin) {
    auto& file = *static_cast<MemoryFile*>(stream);
    if (origin != ZLIB_FILEFUNC_SEEK_SET || offset > file.bytes.size()) return -1;
    file.position = offset;
    return 0;
  }

  // The opaque pointer is also returned as the stream, which is how the callbacks find this
  // object. It must therefore stay where it is until the archive is closed.
  zlib_filefunc64_def Functions() {
    return {
        .zopen64_file = [](void* opaque, const void*, int) { return opaque; },
        .zwrite_file = Write,
        .ztell64_file = [](void*, void* stream) -> ZPOS64_T {
          return static_cast<MemoryFile*>(stream)->position;
        },
        .zseek64_file = Seek,
        .zclose_file = [](void*, void*) { return 0; },
        .zerror_file = [](void*, void*) { return 0; },
        .opaque = this,
    };
  }
};

bool Add(zipFile archive, const ZipEntry& entry) {
  // minizip takes the length as unsigned, hence the size limit on an entry.
  const auto size = static_cast<unsigned>(entry.content.size());
  return zipOpenNewFileInZip(archive, entry.name.c_str(), nullptr, nullptr, 0, nullptr, 0, nullptr,
                             Z_DEFLATED, Z_DEFAULT_COMPRESSION) == ZIP_OK &&
         zipWriteInFileInZip(archive, entry.content.data(), size) == ZIP_OK &&
         zipCloseFileInZip(archive) == ZIP_OK;
}

}  // namespace

Result<std::string> Zip(const std::vector<ZipEntry>& entries) {
  MemoryFile file;
  zlib_filefunc64_def functions = file.Functions();
  zipFile archive = zipOpen2_64("", APPEND_STATUS_CREATE, nullptr, &functions);
  if (!archive) return Error("zip: the archive could not be started");

  bool complete = true;
  // After a failure the remaining entries are skipped.
  for (const ZipEntry& entry : entries) complete = complete && Add(archive, entry);
  // zipClose stands first so that it runs after a failed entry too; it releases the handle.
  if (zipClose(archive, nullptr) != ZIP_OK || !complete) {
    return Error("zip: the archive could not be written");
  }
  // A member is not moved implicitly on return, so without the move the whole archive would be
  // copied.
  return std::move(file.bytes);
}

}  // namespace brindlex::diagnostics
