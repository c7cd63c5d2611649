/*
 * Collects a summary and the ends of the logs into one zip archive for support. `Export` first
 * clears old bundles from the folder, then builds the archive in memory, and finally writes it
 * under a temporary name and renames it. Text passes through `Redact` before it enters the
 * archive. The file names carry the time, and the clean-up relies on that to tell old from new.
 */
#include "desktop/service/internal/diagnostics/export.h"

#include <algorithm>

#include "base/cleanup.h"
#include "base/codec.h"
#include "base/random.h"
#include "desktop/service/internal/diagnostics/redact.h"
#include "desktop/service/internal/diagnostics/zip.h"

namespace brindlex::diagnostics {
namespace {

constexpr std::string_view kPrefix = "brindlex-diagnostics-";
// Together with the new bundle, three archives are left after an export.
constexpr size_t kEarlierBundlesKept = 2;
// A younger partial file may belong to an export that is still running.
constexpr Duration kAbandonedAfter = 1h;
constexpr uint64_t kMaxLogSize = 4 * 1024 * 1024;

void CleanFolder(os::Files& files, const std::string& folder, WallTime now) {
  std::vector<std::string> bundles;
  // Clearing out is best effort: a folder that can't be listed counts as empty, and failed
  // removals are ignored, so neither stops the export.
  for (const std::string& name : files.List(folder).value_or(std::vector<std::string>())) {
    if (!name.starts_with(kPrefix)) continue;
    const std::string path = os::JoinPath(folder, name);
    if (name.ends_with(".zip")) {
      bundles.push_back(path);
    } else if (name.ends_with(".part")) {
      const Result<os::FileInfo> info = files.Stat(path);
      if (info && now - info->modified > kAbandonedAfter) files.Remove(path).IgnoreError();
    }
  }

  // Newest first, as the names differ first in their time. The loop then removes from the third
  // on, and does nothing if there are two or fewer.
  std::ranges::sort(bundles, std::greater());
  for (size_t i = kEarlierBundlesKept; i < bundles.size(); ++i) {
    files.Remove(bundles[i]).IgnoreError();
  }
}

// Names sort by their local time.
std::string BundleName(WallTime now) {
  std::string digits = FormatRfc3339(now, Fraction::kNone, LocalOffset(now));
  // "2027-01-15T13:00:00+01:00" leaves "202701151300000100": eight digits of date, six of time,
  // and those of the offset, which go unused.
  std::erase_if(digits, [](char c) { return !IsDigit(c); });
  // The random part keeps two exports within the same second from sharing a name.
  return fmt::format("{}{}-{}-{}.zip", kPrefix, digits.substr(0, 8), digits.substr(8, 6),
                     HexEncode(RandomArray<4>()));
}

Result<std::string> RedactedTail(os::Files& files, const std::string& path) {
  ASSIGN_OR_RETURN(const auto file, files.Open(path, os::OpenMode::kRead));
  const uint64_t size = file->Size().value_or(0);
  bool cut = size > kMaxLogSize;
  // Of a log of 5 MiB, reading starts 1 MiB in, most likely in the middle of a line.
  if (cut) RETURN_IF_ERROR(file->Seek(size - kMaxLogSize));
  ASSIGN_OR_RETURN(const std::string tail, os::ReadToEnd(*file));

  std::string redacted;
  for (std::string_view rest = tail; !rest.empty();) {
    // Takes the newline along. In a last line without one, find gives npos, min turns that into
    // the size, and substr stops at the end.
    const std::string_view line = rest.substr(0, std::min(rest.find('\n'), rest.size()) + 1);
    rest.remove_prefix(line.size());

    // A line that lost its front may hold a secret without the key that gives it away.
    if (!std::exchange(cut, false)) redacted += Redact(line);
  }
  return redacted;
}

Result<> WriteAndClose(std::unique_ptr<os::File> file, std::string_view content) {
  RETURN_IF_ERROR(file->Write(AsBytes(content)));
  // Closing can fail as well, and its error counts: the archive must not get its final name unless
  // both steps succeeded.
  return file->Close();
}

}  // namespace

void Info::Describe(json::Fields& field) {
  field("version", version);
  field("os", os);
  field("arch", arch);
  field("environment", environment);
  field("time", time);
  field("phase", phase);
  field("protocol", protocol, json::kOmitEmpty);
  field("serverId", server_id, json::kOmitEmpty);
  field("country", country, json::kOmitEmpty);
  field("lastError", last_error, json::kOmitEmpty);
  field("killSwitch", kill_switch);
  field("allowLan", allow_lan);
  field("protocolSetting", protocol_setting);
  field("deviceRegistered", device_registered);
  field("signedIn", signed_in);
  field("premium", premium);
}

Result<std::string> Export(os::Files& files, const std::string& folder,
                           const std::vector<std::string>& logs, WallTime now, const Info& info) {
  // Done before the new bundle exists, so that one is never among those counted or removed.
  CleanFolder(files, folder, now);

  std::vector<ZipEntry> entries;
  entries.push_back({"info.json", Redact(json::WriteIndented(json::Encode(info))) + '\n'});
  for (const std::string& log : logs) {
    Result<std::string> tail = RedactedTail(files, log);
    // A log that was never written is normal and is left out. Any other failure ends the export,
    // named after the log.
    if (tail.Is(os::kErrNotExist)) continue;
    if (!tail) return tail.error().Wrap(os::BaseName(log));
    entries.push_back({os::BaseName(log), *std::move(tail)});
  }
  ASSIGN_OR_RETURN(const std::string archive, Zip(entries));

  const std::string path = os::JoinPath(folder, BundleName(now));
  // The ".zip" name appears only once the content is complete. If the program dies before that, a
  // later `CleanFolder` knows the remains by ".part".
  const std::string partial = path + ".part";
  ASSIGN_OR_RETURN(auto file, files.Open(partial, os::OpenMode::kCreateNew));
  // Set up after the open succeeded, so a file that was already there under this name is not
  // removed.
  Cleanup discard([&] { files.Remove(partial).IgnoreError(); });
  RETURN_IF_ERROR(WriteAndClose(std::move(file), archive));
  RETURN_IF_ERROR(files.Rename(partial, path));
  discard.Dismiss();
  return path;
}

}  // namespace brindlex::diagnostics
