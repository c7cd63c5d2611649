#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "os/files.h"

namespace brindlex::config {

// The service's configuration, completed with the built-in defaults.
struct Config {
  std::string api_url;  // without a trailing "/"
  std::string environment;
  std::string bundle_id;
  std::string data_dir;
  std::string socket;  // empty for the built-in pipe
  std::string log_level;
  std::optional<Error> problem;  // why a file that exists was not used

  void Describe(json::Fields& field) {
    field("apiUrl", api_url);
    field("environment", environment);
    field("bundleId", bundle_id);
    field("dataDir", data_dir);
    field("socket", socket);
    field("logLevel", log_level);
  }
};

enum class Build {
  kRelease,      // the file can set only the log level, and a bad one never stops the start
  kDevelopment,  // the file and the BRINDLEX_ variables can set everything
};

// How this program was built: kRelease for what ships (`./dev dist`), kDevelopment otherwise.
Build ThisBuild();

// The value of an environment variable; empty if it is not set.
using Environment = std::function<std::string(const std::string& name)>;

// Reads the file at `path`, which may be missing or empty.
Result<Config> Load(os::Files& files, const std::string& path, Build build,
                    const Environment& environment);

std::string DefaultDataDir();
std::string DefaultPath();

}  // namespace brindlex::config
