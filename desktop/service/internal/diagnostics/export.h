#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "os/files.h"

namespace brindlex::diagnostics {

// The summary of the service's state that opens a bundle.
struct Info {
  std::string version;
  std::string os;
  std::string arch;
  std::string environment;
  std::string time;
  std::string phase;
  std::string protocol;
  std::string server_id;
  std::string country;
  std::string last_error;
  std::string kill_switch;
  bool allow_lan = false;
  std::string protocol_setting;
  bool device_registered = false;
  bool signed_in = false;
  bool premium = false;

  void Describe(json::Fields& field);
};

// Writes a support bundle into `folder` and returns its path: a zip archive of the summary and the
// end of each log that exists, all redacted. Only the two newest earlier bundles are kept.
Result<std::string> Export(os::Files& files, const std::string& folder,
                           const std::vector<std::string>& logs, WallTime now, const Info& info);

}  // namespace brindlex::diagnostics
