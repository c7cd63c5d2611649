#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/bridge/src/state.h"
#include "app/host/host.h"
#include "app/src/shell.h"
#include "app/src/updates.h"
#include "app/src/window.h"
#include "base/context.h"
#include "base/thread.h"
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

// A page's call, as the host hands it over.
struct PageCall {
  std::string command;
  json::Value arguments;  // the named arguments, as one object
  std::string window;     // the calling window's label; empty when the caller is no window
  std::string origin;     // the calling page's origin
  std::shared_ptr<host::PageChannel> channel;  // what arguments.channel names, if it names one
};

// Settles the page's promise, once, on any thread: a value, or a rejection (an error record, or a
// plain text for a malformed call).
using Settle = std::function<void(tl::expected<json::Value, json::Value>)>;

// Whether a page may call `command`: the nine of the program and the host's window dragging.
bool IsGrantedCommand(std::string_view command);

// The commands that the pages call. Calls that wait on the service or the network run on threads
// of their own and settle when they end; the others settle at once, on the UI thread.
class Commands {
 public:
  struct Parts {
    host::Desktop& desktop;
    host::LaunchAtLogin& launch;
    os::Files& files;
    Shell& shell;
    MainWindow& window;
    Updates& updates;
    std::string web_site;      // where the privacy and terms pages are
    std::string pages_origin;  // the only origin that may call
    std::string program_data;  // the machine's folder for programs' data
  };

  explicit Commands(Parts parts) : parts_(std::move(parts)) {}
  // A check under way ends early rather than hold the program's end.
  ~Commands() {
    alive_.Cancel();
    tasks_.Wait();
  }

  // Returns whether the call was one of the program's; one from elsewhere than the main window's
  // own pages is refused. UI thread.
  bool Invoke(PageCall call, const Settle& settle);

 private:
  Parts parts_;
  CancelContext alive_;  // ends with the commands
  TaskGroup tasks_;
};

}  // namespace brindlex::app
