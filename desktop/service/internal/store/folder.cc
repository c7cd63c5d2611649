#include "desktop/service/internal/store/folder.h"

#include "base/cleanup.h"
#include "base/codec.h"
#include "base/random.h"
#include "desktop/service/internal/trust/trust.h"

namespace brindlex::store {
namespace {

using os::Security;

// Not every account may give a folder away; the access list alone protects it too.
Result<> MakeFolder(os::Files& files, const std::string& folder) {
  RETURN_IF_ERROR(files.MakeFolders(os::ParentPath(folder)));
  if (files.MakeFolder(folder, Security::kPrivateOwned)) return {};
  return files.MakeFolder(folder, Security::kPrivate);
}

Result<> Secure(os::Files& files, const std::string& folder) {
  if (files.SetSecurity(folder, Security::kPrivateOwned)) return {};
  return files.SetSecurity(folder, Security::kPrivate);
}

Result<bool> IsOurFolder(os::Files& files, const std::string& folder, const os::FileInfo& info) {
  if (info.link || !info.folder) return false;
  const Result<> trusted = trust::Check(files, folder);
  if (trusted || trust::IsForeign(trusted)) return trusted.has_value();
  return trusted.error().Wrap(fmt::format(
      "whose the folder {} is could not be found out, and it is left as it is", folder));
}

Result<> WriteDurably(std::unique_ptr<os::File> file, std::string_view content) {
  RETURN_IF_ERROR(file->Write(AsBytes(content)));
  RETURN_IF_ERROR(file->Sync());
  return file->Close();
}

}  // namespace

Result<> Prepare(os::Files& files, const std::string& given_folder, WallTime now) {
  // With a separator at its end, the path would lead through a link instead of naming it.
  const std::string folder =
      given_folder.substr(0, given_folder.find_last_not_of(os::PathSeparators()) + 1);

  const Result<os::FileInfo> info = files.Stat(folder);
  if (info.Is(os::kErrNotExist)) return MakeFolder(files, folder);
  RETURN_IF_ERROR(info);

  const std::string aside = fmt::format("{}.foreign-{}", folder, now.time_since_epoch().count());
  ASSIGN_OR_RETURN(const bool ours, IsOurFolder(files, folder, *info));
  if (!ours) {
    RETURN_IF_ERROR(files.Rename(folder, aside)
                        .Wrap("something that is not the service's is in the place of its folder"));
    if (info->link) files.Remove(aside).IgnoreError();
    return MakeFolder(files, folder);
  }

  RETURN_IF_ERROR(Secure(files, folder));
  ASSIGN_OR_RETURN(const std::vector<std::string> names, files.List(folder));
  for (const std::string& name : names) {
    const std::string path = os::JoinPath(folder, name);
    if (!trust::IsForeign(trust::Check(files, path))) continue;
    RETURN_IF_ERROR(files.Rename(path, aside + '-' + name)
                        .Wrap("something that is not the service's is in its folder"));
  }
  return {};
}

Result<> PublicDir(os::Files& files, const std::string& folder) {
  RETURN_IF_ERROR(files.MakeFolders(folder));
  return files.SetSecurity(folder, Security::kPublic);
}

Result<> ReplaceFileContent(os::Files& files, const std::string& path, std::string_view content) {
  const std::string temporary = path + '.' + HexEncode(RandomArray<8>());
  ASSIGN_OR_RETURN(auto file, files.Open(temporary, os::OpenMode::kCreateNew));
  Cleanup discard([&] { files.Remove(temporary).IgnoreError(); });

  RETURN_IF_ERROR(WriteDurably(std::move(file), content));
  RETURN_IF_ERROR(files.Rename(temporary, path));
  discard.Dismiss();
  return {};
}

}  // namespace brindlex::store
