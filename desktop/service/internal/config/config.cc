/*
 * Builds the configuration from a JSON file, environment variables and built-in defaults. `Load`
 * reads the file first, then lets the kind of build decide how much of it counts, and both kinds
 * end in `Complete`. That step fills in what is still empty and rejects an API address that is
 * neither https nor local. The file must pass the trust check before it is read.
 */
#include "desktop/service/internal/config/config.h"

#include <algorithm>

#include "base/text.h"
#include "build_settings.h"
#include "desktop/service/internal/trust/trust.h"

namespace brindlex::config {
namespace {

struct Origin {
  std::string scheme;
  std::string host;  // without port or brackets
};

bool IsHostCharacter(char c) {
  // The colon is for IPv6 addresses, which get here without their brackets.
  return IsLetter(c) || IsDigit(c) || Contains("-._:", std::string_view(&c, 1));
}

std::optional<Origin> ParseOrigin(std::string_view url) {
  const auto parts = Cut(url, "://");
  if (!parts) return std::nullopt;

  std::string_view authority = parts->second.substr(0, parts->second.find_first_of("/?#"));
  authority.remove_prefix(authority.rfind('@') + 1);

  std::string_view host = authority;
  const size_t colon = authority.rfind(':');
  // The last colon starts a port unless a bracket ends the authority: "[::1]:80" has a port, while
  // the colons of "[::1]" belong to the address.
  if (colon != std::string_view::npos && !authority.ends_with(']')) {
    if (!std::ranges::all_of(authority.substr(colon + 1), IsDigit)) return std::nullopt;
    host = authority.substr(0, colon);
  }
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);

  if (host.empty() || !std::ranges::all_of(host, IsHostCharacter)) return std::nullopt;
  return Origin{ToLower(parts->first), std::string(host)};
}

Result<Config> ReadFile(os::Files& files, const std::string& path) {
  if (path.empty()) return Config{};

  // A file that appears after the check has not been checked, so it is not read.
  const Result<> trusted = trust::Check(files, path);
  if (trusted.Is(os::kErrNotExist)) return Config{};
  RETURN_IF_ERROR(trusted);

  const Result<std::string> text = files.ReadFile(path);
  if (text.Is(os::kErrNotExist)) return Config{};
  RETURN_IF_ERROR(text);
  return json::Unmarshal<Config>(*text).Wrap(path);
}

Result<Config> Complete(Config config) {
  if (config.api_url.empty()) config.api_url = build_settings::kStagingApiUrl;
  // Takes off all trailing slashes. An address of nothing but slashes becomes empty and fails to
  // parse below.
  config.api_url.erase(config.api_url.find_last_not_of('/') + 1);

  const std::optional<Origin> origin = ParseOrigin(config.api_url);
  if (!origin) return Errorf("apiUrl {} is not a URL", Quote(config.api_url));
  const bool local =
      origin->host == "localhost" || origin->host == "127.0.0.1" || origin->host == "::1";
  if (origin->scheme != "https" && !(origin->scheme == "http" && local)) {
    return Errorf("apiUrl {} must be https", Quote(config.api_url));
  }

  if (config.environment.empty()) {
    config.environment = local || Contains(origin->host, "stage") ? "staging" : "production";
  }
  if (config.data_dir.empty()) config.data_dir = DefaultDataDir();
  if (config.bundle_id.empty()) config.bundle_id = build_settings::kBundleId;
  return config;
}

}  // namespace

Build ThisBuild() {
  return build_settings::kBuild == "release" ? Build::kRelease : Build::kDevelopment;
}

Result<Config> Load(os::Files& files, const std::string& path, Build build,
                    const Environment& environment) {
  Result<Config> file = ReadFile(files, path);

  if (build == Build::kRelease) {
    // Starts from a new Config instead of the file's, so a setting added to the file later has no
    // effect on a release unless it is copied here.
    Config config{.api_url = std::string(build_settings::kApiUrl), .environment = "production"};
    if (file) {
      config.log_level = file->log_level;
    } else {
      // The error is carried along instead of returned, so the service can start on defaults and
      // still report it.
      config.problem = file.error();
    }
    return Complete(std::move(config));
  }

  RETURN_IF_ERROR(file);
  const auto take = [&environment](const std::string& name, std::string& setting) {
    // An empty variable counts as unset, so it can't blank out a setting of the file. These run
    // after the file was read, so a variable wins over it.
    if (std::string value = environment(name); !value.empty()) setting = std::move(value);
  };
  take("BRINDLEX_API_URL", file->api_url);
  take("BRINDLEX_ENV", file->environment);
  take("BRINDLEX_DATA_DIR", file->data_dir);
  take("BRINDLEX_LOG", file->log_level);
  return Complete(*std::move(file));
}

std::string DefaultDataDir() { return os::JoinPath(os::ProgramDataFolder(), "Brindlex"); }

std::string DefaultPath() { return os::JoinPath(DefaultDataDir(), "config.json"); }

}  // namespace brindlex::config
