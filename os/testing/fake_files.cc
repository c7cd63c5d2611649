#include "os/testing/fake_files.h"

#include <algorithm>

namespace brindlex::os {

class FakeFiles::OpenFile final : public File {
 public:
  OpenFile(FakeFiles& files, std::string path, std::shared_ptr<Entry> entry)
      : files_(files), path_(std::move(path)), entry_(std::move(entry)) {}

  Result<size_t> Read(MutableBytes out) override {
    const std::lock_guard lock(files_.mutex_);
    RETURN_IF_ERROR(files_.Attempt("read", path_));
    if (position_ >= entry_->content.size()) return size_t{0};
    const size_t size =
        entry_->content.copy(reinterpret_cast<char*>(out.data()), out.size(), position_);
    position_ += size;
    return size;
  }

  // A write that fails leaves half of its bytes behind, as a full disk might.
  Result<> Write(Bytes bytes) override {
    const std::lock_guard lock(files_.mutex_);
    Result<> result = files_.Attempt("write", path_);
    entry_->content += AsText(result ? bytes : bytes.first(bytes.size() / 2));
    return result;
  }

  Result<> Seek(uint64_t offset) override {
    const std::lock_guard lock(files_.mutex_);
    RETURN_IF_ERROR(files_.Attempt("seek", path_));
    position_ = offset;
    return {};
  }

  Result<uint64_t> Size() override {
    const std::lock_guard lock(files_.mutex_);
    RETURN_IF_ERROR(files_.Attempt("stat", path_));
    return entry_->content.size();
  }

  Result<> Sync() override {
    const std::lock_guard lock(files_.mutex_);
    RETURN_IF_ERROR(files_.Attempt("sync", path_));
    entry_->synced = entry_->content;
    return {};
  }

  Result<> Close() override {
    const std::lock_guard lock(files_.mutex_);
    return files_.Attempt("close", path_);
  }

 private:
  FakeFiles& files_;
  const std::string path_;
  const std::shared_ptr<Entry> entry_;
  size_t position_ = 0;
};

FakeFiles::FakeFiles() { Put("root", {.info = {.folder = true}}); }

void FakeFiles::SetFault(Fault fault) {
  const std::lock_guard lock(mutex_);
  fault_ = std::move(fault);
}

void FakeFiles::CutPower() {
  const std::lock_guard lock(mutex_);
  for (const auto& [path, entry] : entries_) entry->content = entry->synced;
}

void FakeFiles::Put(const std::string& path, Entry entry) {
  const std::lock_guard lock(mutex_);
  entries_[path] = std::make_shared<Entry>(std::move(entry));
}

void FakeFiles::PutFile(const std::string& path, std::string content) {
  Put(path, {.content = content, .synced = content});
}

std::optional<FakeFiles::Entry> FakeFiles::Find(const std::string& path) const {
  const std::lock_guard lock(mutex_);
  const auto found = entries_.find(path);
  if (found == entries_.end()) return std::nullopt;
  return *found->second;
}

Result<std::unique_ptr<File>> FakeFiles::Open(const std::string& path, OpenMode mode) {
  const std::lock_guard lock(mutex_);
  Result<std::shared_ptr<Entry>> entry = Reach("open", path);
  if (entry && mode == OpenMode::kCreateNew) return PathError("open", path, kErrExist);
  if (entry.Is(kErrNotExist) && mode != OpenMode::kRead) entry = Create(path, {});
  RETURN_IF_ERROR(entry);
  return std::make_unique<OpenFile>(*this, path, *entry);
}

Result<FileInfo> FakeFiles::Stat(const std::string& path) {
  const std::lock_guard lock(mutex_);
  ASSIGN_OR_RETURN(const auto entry, Reach("attributes", path));
  return entry->info;
}

Result<Owner> FakeFiles::OwnerOf(const std::string& path) {
  const std::lock_guard lock(mutex_);
  ASSIGN_OR_RETURN(const auto entry, Reach("owner", path));
  return entry->owner;
}

Result<std::vector<std::string>> FakeFiles::List(const std::string& folder) {
  const std::lock_guard lock(mutex_);
  RETURN_IF_ERROR(Reach("list", folder));
  std::vector<std::string> names;
  for (const std::string& path : Below(folder)) {
    if (ParentPath(path) == folder) names.push_back(BaseName(path));
  }
  return names;
}

Result<> FakeFiles::Rename(const std::string& from, const std::string& to) {
  const std::lock_guard lock(mutex_);
  RETURN_IF_ERROR(Reach("rename", from));
  std::vector<std::string> moved = Below(from);
  moved.push_back(from);
  for (const std::string& path : moved) {
    auto entry = std::move(entries_.extract(path).mapped());
    entries_[to + path.substr(from.size())] = std::move(entry);
  }
  return {};
}

Result<> FakeFiles::Remove(const std::string& path) {
  const std::lock_guard lock(mutex_);
  RETURN_IF_ERROR(Reach("remove", path));
  if (!Below(path).empty()) return PathError("remove", path, Error("folder is not empty"));
  entries_.erase(path);
  return {};
}

Result<> FakeFiles::MakeFolder(const std::string& path, Security security) {
  const std::lock_guard lock(mutex_);
  RETURN_IF_ERROR(Attempt("mkdir", path));
  RETURN_IF_ERROR(Create(path, {.info = {.folder = true}, .security = security}));
  return {};
}

Result<> FakeFiles::SetSecurity(const std::string& folder, Security security) {
  const std::lock_guard lock(mutex_);
  ASSIGN_OR_RETURN(const auto entry, Reach("secure", folder));
  entry->security = security;
  return {};
}

Result<> FakeFiles::Attempt(std::string_view operation, const std::string& path) const {
  const Result<> result = fault_ ? fault_(operation, path) : Result<>();
  if (!result) return PathError(operation, path, result.error());
  return {};
}

Result<std::shared_ptr<FakeFiles::Entry>> FakeFiles::Reach(std::string_view operation,
                                                           const std::string& path) const {
  RETURN_IF_ERROR(Attempt(operation, path));
  const auto found = entries_.find(path);
  if (found == entries_.end()) return PathError(operation, path, kErrNotExist);
  return found->second;
}

Result<std::shared_ptr<FakeFiles::Entry>> FakeFiles::Create(const std::string& path, Entry entry) {
  if (entries_.contains(path)) return PathError("create", path, kErrExist);
  if (!entries_.contains(ParentPath(path))) return PathError("create", path, kErrNotExist);
  return entries_[path] = std::make_shared<Entry>(std::move(entry));
}

std::vector<std::string> FakeFiles::Below(const std::string& folder) const {
  std::vector<std::string> paths;
  for (const auto& [path, entry] : entries_) {
    if (path.starts_with(JoinPath(folder, ""))) paths.push_back(path);
  }
  return paths;
}

}  // namespace brindlex::os
