#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "os/files.h"

namespace brindlex::logfile {

// An append-only text file with one older generation. Safe on any thread.
class File {
 public:
  // `files` must outlive this. Writes fail until Open has succeeded.
  File(os::Files& files, std::string path, uint64_t cap)
      : files_(files), path_(std::move(path)), cap_(cap) {}

  // Creates the file and its folders where they are missing.
  Result<> Open();

  // Starts a new generation first if the text would take the file past its cap.
  Result<> Write(std::string_view text);

  Result<> Close();

  // The older generation, which may not exist, and then the current one.
  std::vector<std::string> Paths() const { return {OlderPath(), path_}; }

 private:
  std::string OlderPath() const { return path_ + ".1"; }
  Result<> OpenLocked();
  Result<> CloseLocked();

  os::Files& files_;
  const std::string path_;
  const uint64_t cap_;

  std::mutex mutex_;
  std::unique_ptr<os::File> file_;
  uint64_t size_ = 0;
};

}  // namespace brindlex::logfile
