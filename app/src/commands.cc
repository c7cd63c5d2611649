#include "app/src/commands.h"

#include <algorithm>

namespace brindlex::app {
namespace {

bool IsNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// A path from the root of a drive, or of the file system: no device, network or long form.
bool IsPlainAbsolute(std::string_view path) {
  if (os::PathSeparators().front() == '\\') {
    return path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) &&
           path[1] == ':' && path[2] == '\\';
  }
  return path.starts_with('/') && !path.starts_with("//");
}

bool IsPlainFolder(os::Files& files, const std::string& path) {
  const Result<os::FileInfo> info = files.Stat(path);
  return info && info->folder && !info->link;
}

}  // namespace

bool ShowWindowAtStart(const std::vector<std::string>& arguments) {
  const auto given = [&](std::string_view flag) {
    return std::find(arguments.begin(), arguments.end(), flag) != arguments.end();
  };
  return !given("--hidden") || given("--updated");
}

std::optional<std::string> PageAddress(std::string_view page, std::string_view web_site) {
  if (page == "privacy") return std::string(web_site) + "/en/privacy/";
  if (page == "terms") return std::string(web_site) + "/en/terms-of-use/";
  return std::nullopt;
}

tl::expected<std::string, bridge::WireError> DiagnosticsBundle(
    os::Files& files, const std::optional<std::string>& remembered,
    const std::string& program_data) {
  const auto none = tl::unexpected(bridge::NewWireError("internal", "no report"));
  if (!remembered) return none;
  const std::string& path = *remembered;
  const std::string service_folder = os::JoinPath(program_data, "Brindlex");
  const std::string folder = os::JoinPath(service_folder, "diagnostics");
  if (!IsPlainAbsolute(path) || os::ParentPath(path) != folder) return none;

  const std::string name = os::BaseName(path);
  if (!name.starts_with("brindlex-") || !name.ends_with(".zip") ||
      !std::all_of(name.begin(), name.end(), IsNameCharacter)) {
    return none;
  }
  // The folders are the service's; a link in them could point the explorer anywhere.
  if (!IsPlainFolder(files, folder) || !IsPlainFolder(files, service_folder)) return none;
  const Result<os::FileInfo> bundle = files.Stat(path);
  if (!bundle || bundle->folder || bundle->link) return none;
  return path;
}

}  // namespace brindlex::app
