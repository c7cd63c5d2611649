#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "os/files.h"

namespace brindlex::os {

// A file system in memory that can fail and lose power. It starts with only the folder "root", and
// must outlive its open files. Safe on any thread.
class FakeFiles final : public Files {
 public:
  struct Entry {
    FileInfo info;
    Owner owner = Owner::kSystem;
    Security security = Security::kInherited;
    std::string content;
    std::string synced;  // what a power cut leaves of the content
  };

  // Asked before each operation; an error takes the operation's place. It must not use the fake.
  using Fault = std::function<Result<>(std::string_view operation, const std::string& path)>;

  FakeFiles();

  void SetFault(Fault fault);

  // Drops all content that was not synced.
  void CutPower();

  // Direct access, which meets no fault.
  void Put(const std::string& path, Entry entry);
  void PutFile(const std::string& path, std::string content);
  std::optional<Entry> Find(const std::string& path) const;

  Result<std::unique_ptr<File>> Open(const std::string& path, OpenMode mode) override;
  Result<FileInfo> Stat(const std::string& path) override;
  Result<Owner> OwnerOf(const std::string& path) override;
  Result<std::vector<std::string>> List(const std::string& folder) override;
  Result<> Rename(const std::string& from, const std::string& to) override;
  Result<> Remove(const std::string& path) override;
  Result<> MakeFolder(const std::string& path, Security security) override;
  Result<> SetSecurity(const std::string& folder, Security security) override;

 private:
  class OpenFile;

  // These need `mutex_`.
  Result<> Attempt(std::string_view operation, const std::string& path) const;
  Result<std::shared_ptr<Entry>> Reach(std::string_view operation, const std::string& path) const;
  Result<std::shared_ptr<Entry>> Create(const std::string& path, Entry entry);
  std::vector<std::string> Below(const std::string& folder) const;

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Entry>> entries_;
  Fault fault_;
};

}  // namespace brindlex::os
