/*
 * Turns the words of a console call into one command and an exit code. Main lets Parse take the
 * options off the front, runs the command named by the first word left, and prints the text of a
 * failure to the error stream. The streams, the clock and the firewall's state come from the
 * Machine, which the tests replace with a fake. Only `run` and `reset-firewall` use the
 * configuration path; the other commands accept the option and ignore it.
 */
#include "desktop/service/cmd/brindlex-service/command_line.h"

#include <optional>

#include "base/json.h"
#include "base/text.h"
#include "desktop/service/cmd/brindlex-service/lifecycle.h"
#include "desktop/service/cmd/brindlex-service/reset.h"
#include "desktop/service/cmd/brindlex-service/run.h"
#include "desktop/service/internal/config/config.h"
#include "os/console_signals.h"

namespace brindlex::cmd {

const std::string_view kUsage =
    "usage: brindlex-service [-config file] <command>\n"
    "\n"
    "  run             run in the foreground; this is also what launchd and systemd start\n"
    "  install         Windows: register the service with the system and start it\n"
    "  uninstall       Windows: stop and remove the service and its firewall rules;\n"
    "                  can be repeated, and says what it could not remove\n"
    "  reset-firewall  the emergency exit, for when the kill switch must be opened\n"
    "                  by hand: turns the kill switch off in the settings and\n"
    "                  removes every firewall rule of the service, also when the\n"
    "                  service does not start any more. On Windows a running\n"
    "                  service is stopped for it and started again. Needs\n"
    "                  administrator or root. (firewall-reset is the same.)\n"
    "  firewall-state  Windows: print what of the kill switch Windows holds, as\n"
    "                  JSON, without changing anything\n"
    "  reach <address> connect to the address on TCP 443 as the service's own\n"
    "                  program, which the kill switch lets through, and say\n"
    "                  whether it got there: the control of scripts/coldboot.ps1\n"
    "  version\n";

namespace {

constexpr Duration kReachLimit = 5s;

struct Parsed {
  std::string config_path;
  std::vector<std::string> words;  // the command and what follows it
};

// Options come first, as "-name value", "-name=value" or with two dashes; the first word that is
// not one ends them, and so does "--".
std::variant<Parsed, int> Parse(const std::vector<std::string>& args, const Machine& machine) {
  Parsed parsed{.config_path = config::DefaultPath()};
  size_t at = 0;
  for (; at < args.size(); ++at) {
    std::string_view arg = args[at];
    // An empty argument or a lone "-" counts as a word, and so ends the options.
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") {
      // Steps over the "--" itself, so that it does not become the command.
      ++at;
      break;
    }
    // Takes off two dashes at most, so "---config" keeps one and is refused below as bad syntax.
    std::string_view name = TrimPrefix(TrimPrefix(arg, "-"), "-");
    std::optional<std::string_view> value;
    if (const auto cut = Cut(name, "=")) {
      name = cut->first;
      // The value may be empty: "-config=" sets an empty path and does not take the next argument.
      value = cut->second;
    }
    // Help ends the parsing at once, so what follows it is never looked at, while a wrong option
    // before it has already been refused.
    if (name == "h" || name == "help") {
      *machine.err << kUsage;
      return kExitOk;
    }
    if (name.empty() || name.starts_with('-') || name != "config") {
      *machine.err << (name.empty() || name.starts_with('-') ? "bad flag syntax: "
                                                             : "flag provided but not defined: ")
                   << arg << '\n'
                   << kUsage;
      return kExitUsage;
    }
    if (!value) {
      if (at + 1 == args.size()) {
        *machine.err << "flag needs an argument: " << arg << '\n' << kUsage;
        return kExitUsage;
      }
      // Takes the next argument whatever it looks like, so "-config -h" makes "-h" the path. With
      // "-config a.json version", `at` goes from 0 to 1 here and to 2 in the loop, where "version"
      // ends the options.
      value = args[++at];
    }
    // A repeated option is no error; the last path wins.
    parsed.config_path = std::string(*value);
  }
  // When the arguments held only options, `at` equals their count and `words` is empty.
  parsed.words.assign(args.begin() + static_cast<std::ptrdiff_t>(at), args.end());
  return parsed;
}

Result<> ReadFirewall(const Machine& machine) {
  platform::FirewallState state;
  RETURN_IF_ERROR(machine.read_firewall(state));
  *machine.out << json::WriteIndented(json::Encode(state)) << '\n';
  return {};
}

Result<> Reach(const Machine& machine, std::string_view address) {
  const CancelContext ctx = WithTimeout({}, *machine.clock, kReachLimit);
  RETURN_IF_ERROR(machine.reach(ctx, ReachTarget(address)));
  *machine.out << "reached\n";
  return {};
}

Result<> Foreground(const Machine& machine, const std::string& config_path) {
  const CancelContext ctx;
  // Kept in a local so that the watch lasts until Run returns. Both are given the same context.
  const std::unique_ptr<os::ConsoleSignals> signals = os::ConsoleSignals::Watch(ctx);
  return Run(ctx, machine, config_path, /*foreground=*/true, /*wake=*/nullptr);
}

}  // namespace

std::string ReachTarget(std::string_view address) {
  // A colon alone decides, without parsing: "2001:db8::1" becomes "[2001:db8::1]:443", and a name
  // with a port is bracketed too.
  if (Contains(address, ":")) return fmt::format("[{}]:443", address);
  return fmt::format("{}:443", address);
}

int Main(const std::vector<std::string>& args, const Machine& machine) {
  std::variant<Parsed, int> parsed = Parse(args, machine);
  // An int means that Parse has already printed its text, for help or for a wrong option, and no
  // command is to run.
  if (const int* code = std::get_if<int>(&parsed)) return *code;
  const auto& [config_path, words] = std::get<Parsed>(parsed);
  // No command becomes the empty string, which matches no branch below and so ends in the usage
  // text and kExitUsage. The comparison is exact, so "Run" is refused as well.
  const std::string command = words.empty() ? "" : words[0];

  Result<> result;
  if (command == "run") {
    result = Foreground(machine, config_path);
  } else if (command == "install") {
    result = Install(machine);
  } else if (command == "uninstall") {
    result = Uninstall(machine);
  } else if (command == "reset-firewall" || command == "firewall-reset") {
    result = ResetFirewall(machine, config_path);
  } else if (command == "firewall-state") {
    result = ReadFirewall(machine);
  } else if (command == "reach") {
    // A missing address is not a usage error here: it becomes the target ":443", and machine.reach
    // decides the outcome.
    result = Reach(machine, words.size() > 1 ? words[1] : "");
  } else if (command == "version") {
    *machine.out << service::kVersion << '\n';
  } else {
    *machine.err << kUsage;
    return kExitUsage;
  }
  // A command that never sets `result`, such as `version`, leaves it a success.
  if (!result) {
    *machine.err << "brindlex-service: " << result.error().text() << '\n';
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace brindlex::cmd
