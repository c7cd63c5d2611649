/*
 * Appends text to a log file and moves the file aside as the older generation before a write would
 * pass the cap. The public methods take the mutex, and those ending in Locked expect it to be
 * held. size_ follows the file's length, so that a write need not ask for it.
 */
#include "desktop/service/internal/logfile/file.h"

namespace brindlex::logfile {

Result<> File::Open() {
  const std::lock_guard lock(mutex_);
  RETURN_IF_ERROR(files_.MakeFolders(os::ParentPath(path_)));
  return OpenLocked();
}

Result<> File::Write(std::string_view text) {
  const std::lock_guard lock(mutex_);
  if (!file_) return os::kErrClosed;

  // An empty file takes a text of any length, since rotating could not make more room.
  if (size_ > 0 && size_ + text.size() > cap_) {
    // A log that cannot be rotated grows instead, and the next write tries again.
    CloseLocked().IgnoreError();
    files_.Rename(path_, OlderPath()).IgnoreError();
    RETURN_IF_ERROR(OpenLocked());
  }

  Result<> written = file_->Write(AsBytes(text));
  // A failed write may have left part of the text behind, so the file is asked for its length.
  size_ = written ? size_ + text.size() : file_->Size().value_or(size_);
  return written;
}

Result<> File::Close() {
  const std::lock_guard lock(mutex_);
  return CloseLocked();
}

Result<> File::OpenLocked() {
  ASSIGN_OR_RETURN(auto file, files_.Open(path_, os::OpenMode::kAppend));
  ASSIGN_OR_RETURN(size_, file->Size());
  file_ = std::move(file);
  return {};
}

Result<> File::CloseLocked() {
  // file_ is empty from here on even if closing fails, so a second Close succeeds and does
  // nothing.
  const std::unique_ptr<os::File> file = std::move(file_);
  return file ? file->Close() : Result<>();
}

}  // namespace brindlex::logfile
