/*
 * Carries out what the program's pages ask for and answers through the Settle callback. Invoke
 * looks the name up in kCommands, then checks the calling window and origin, then the arguments,
 * and only then acts. Service requests, update checks and installs run in tasks_ and settle from
 * there; the other branches settle before Invoke returns. Failed actions become error records,
 * while malformed or refused calls become plain text.
 */
#include "app/src/commands.h"

#include <fmt/format.h>
#include <algorithm>

namespace brindlex::app {
namespace {

// Spelled-out ranges do not depend on the locale, and they refuse the bytes of a multi-byte UTF-8
// character: 0xC3 is negative as a signed char and 195 as an unsigned one, outside the ranges
// either way.
bool IsNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// A path from the root of a drive, or of the file system: no device, network or long form.
bool IsPlainAbsolute(std::string_view path) {
  // A backslash as first separator selects the Windows rule: C:\x passes, C:x and \\?\C:\x do not.
  // Elsewhere /var passes and //var does not.
  if (os::PathSeparators().front() == '\\') {
    // The size test must come first, or a short path would be indexed past its end. The cast
    // matters because isalpha is undefined for a negative char.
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
  // Both flags are searched for in the whole list, so their order does not matter and --updated
  // wins.
  return !given("--hidden") || given("--updated");
}

std::optional<std::string> PageAddress(std::string_view page, std::string_view web_site) {
  if (page == "privacy") return std::string(web_site) + "/en/privacy/";
  if (page == "terms") return std::string(web_site) + "/en/terms-of-use/";
  return std::nullopt;
}

// The checks on the path's text come before the first Stat, so a path outside the diagnostics
// folder is refused without touching the file system. Each refusal returns the same error,
// whichever check failed.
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
  // The name proves nothing about the entry behind it: a folder called brindlex-dir.zip gets this
  // far and is stopped here, as is a missing file.
  const Result<os::FileInfo> bundle = files.Stat(path);
  if (!bundle || bundle->folder || bundle->link) return none;
  return path;
}

namespace {

// Each name here needs a branch in Invoke; without one the call would return true and its promise
// would never settle. A branch whose name is not here is never reached. The search is linear, so
// the order is free.
constexpr std::string_view kCommands[] = {
    "check_update",     "get_launch_at_login", "install_update",
    "open_page",        "service_request",     "set_launch_at_login",
    "show_diagnostics", "subscribe",           "window_ready"};

tl::expected<json::Value, json::Value> Failure(std::string code, std::string message) {
  return tl::unexpected(
      bridge::SerializeWireError(bridge::NewWireError(std::move(code), std::move(message))));
}

tl::expected<json::Value, json::Value> BadArgument(std::string_view command,
                                                   std::string_view argument) {
  return tl::unexpected(
      json::Value(fmt::format("invalid args `{}` for command `{}`", argument, command)));
}

tl::expected<json::Value, json::Value> FromAnswer(bridge::Answer answer) {
  if (answer) return *std::move(answer);
  return tl::unexpected(bridge::SerializeWireError(answer.error()));
}

}  // namespace

// Window dragging is granted here but is not in kCommands, so Invoke returns false for it without
// settling.
bool IsGrantedCommand(std::string_view command) {
  return command == "plugin:window|start_dragging" ||
         std::find(std::begin(kCommands), std::end(kCommands), command) != std::end(kCommands);
}

bool Commands::Invoke(PageCall call, const Settle& settle) {
  // This is a view into call, and arguments below is a reference into it. Both end with this
  // function, so a task must copy what it needs.
  const std::string_view command = call.command;
  if (std::find(std::begin(kCommands), std::end(kCommands), command) == std::end(kCommands)) {
    return false;
  }
  // A refused call still counts as handled: it is settled here, before its arguments are looked
  // at, and returns true.
  if (call.window != MainWindow::kLabel || call.origin != parts_.pages_origin) {
    settle(tl::unexpected(json::Value(fmt::format("command {} not allowed", command))));
    return true;
  }
  const json::Value& arguments = call.arguments;

  if (command == "subscribe") {
    if (!call.channel) return settle(BadArgument(command, "channel")), true;
    parts_.shell.Subscribe(call.channel);
    settle(json::Value(nullptr));
  } else if (command == "service_request") {
    const std::string* method = arguments["method"].string();
    if (!method) return settle(BadArgument(command, "method")), true;
    // Only presence counts: params given as null passes, params left out is refused.
    if (!arguments["params"].present()) return settle(BadArgument(command, "params")), true;
    if (!arguments["clicked"].digits()) return settle(BadArgument(command, "clicked")), true;
    // The task can outlast this call, so it holds copies of the arguments and of settle. The
    // captured this stays valid because the destructor waits for tasks_.
    tasks_.Go("app.command", [this, method = *method, params = arguments["params"],
                              clicked = arguments["clicked"], settle] {
      settle(FromAnswer(parts_.shell.ServiceRequest(method, params, clicked)));
    });
  } else if (command == "open_page") {
    const std::string* page = arguments["page"].string();
    // A missing page, one that is not a string and an unknown name all become nullopt and get the
    // same rejection.
    const std::optional<std::string> address =
        page ? PageAddress(*page, parts_.web_site) : std::nullopt;
    if (!address) return settle(BadArgument(command, "page")), true;
    const Result<> opened = parts_.desktop.OpenUrl(*address);
    settle(opened ? json::Value(nullptr) : Failure("internal", opened.error().text()));
  } else if (command == "show_diagnostics") {
    const auto bundle =
        DiagnosticsBundle(parts_.files, parts_.shell.diagnostics_path(), parts_.program_data);
    if (!bundle) return settle(tl::unexpected(bridge::SerializeWireError(bundle.error()))), true;
    const Result<> revealed = parts_.desktop.RevealFile(*bundle);
    settle(revealed ? json::Value(nullptr) : Failure("internal", revealed.error().text()));
  } else if (command == "get_launch_at_login") {
    const Result<bool> enabled = parts_.launch.IsEnabled();
    settle(enabled ? json::Value(*enabled) : Failure("internal", enabled.error().text()));
  } else if (command == "set_launch_at_login") {
    const bool* on = arguments["on"].boolean();
    if (!on) return settle(BadArgument(command, "on")), true;
    const Result<> changed = *on ? parts_.launch.Enable() : parts_.launch.Disable();
    if (!changed) return settle(Failure("internal", changed.error().text())), true;
    // What the system kept, which may differ from what was asked.
    const Result<bool> enabled = parts_.launch.IsEnabled();
    settle(enabled ? json::Value(*enabled) : Failure("internal", enabled.error().text()));
  } else if (command == "window_ready") {
    const std::shared_ptr<host::Window> window = parts_.desktop.FindWindow(call.window);
    if (!window) return settle(tl::unexpected(json::Value("the caller is not a window"))), true;
    parts_.window.Focus(*window);
    settle(json::Value(nullptr));
  } else if (command == "check_update") {
    tasks_.Go("app.command", [this, settle] {
      const Result<std::string> checked = parts_.updates.CheckByHand(alive_);
      settle(checked ? json::Value(*checked) : Failure("network", checked.error().text()));
    });
  } else if (command == "install_update") {
    tasks_.Go("app.command", [this, settle] {
      // A value here means failure, the reverse of the Result calls above.
      const std::optional<bridge::WireError> failed = parts_.updates.InstallPending();
      // The type is spelled out because unexpected and json::Value share no common type for the
      // conditional.
      settle(failed ? tl::expected<json::Value, json::Value>(
                          tl::unexpected(bridge::SerializeWireError(*failed)))
                    : json::Value(nullptr));
    });
  }
  return true;
}

}  // namespace brindlex::app
