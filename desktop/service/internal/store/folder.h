#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "os/files.h"

namespace brindlex::store {

// Makes the data folder exist and be the service's own. Any user can create things in its parent
// before the service first runs, so what others own is moved aside, under a name stamped `now`.
Result<> Prepare(os::Files& files, const std::string& folder, WallTime now);

// Makes a folder exist that interactive users can read but not change.
Result<> PublicDir(os::Files& files, const std::string& folder);

// Replaces the file in one step: after a crash it holds the old bytes or the new, never a mix.
Result<> ReplaceFileContent(os::Files& files, const std::string& path, std::string_view content);

}  // namespace brindlex::store
