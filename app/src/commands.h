#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/bridge/src/state.h"
#include "os/files.h"

namespace brindlex::app {

// Whether the window opens at start: not when started at login (--hidden), unless an update has
// just been installed (--updated). Arguments count only when written exactly so.
bool ShowWindowAtStart(const std::vector<std::string>& arguments);

// The makers' page for "privacy" or "terms"; none for any other name.
std::optional<std::string> PageAddress(std::string_view page, std::string_view web_site);

// The diagnostics bundle that the service last wrote, if `remembered` is one: a file named
// brindlex-*.zip of plain ASCII, right in the diagnostics folder of the service's data folder
// under `program_data`, where no link leads elsewhere. Fails with {internal, "no report"}.
tl::expected<std::string, bridge::WireError> DiagnosticsBundle(
    os::Files& files, const std::optional<std::string>& remembered,
    const std::string& program_data);

}  // namespace brindlex::app
