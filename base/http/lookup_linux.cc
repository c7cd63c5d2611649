// SystemNameServers on Linux.
//
// Here an interface's name servers live in /etc/resolv.conf: those that a tunnel sets come first,
// and while there are any the system's own stay in the file as "#brindlex-held nameserver ..."
// lines, which every other program takes for comments, so that their names go through the tunnel.
// This process's own queries leave outside the tunnel, where the tunnel's servers may not answer,
// so it asks the held-back servers too, after the tunnel's, as it would ask each adapter's own
// servers on Windows.

#include "base/http/lookup_linux.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "base/http/lookup.h"
#include "base/text.h"

namespace brindlex::http {
namespace {

constexpr std::string_view kResolvConf = "/etc/resolv.conf";

// What the platform layer writes in front of a held-back line.
constexpr std::string_view kHeldBack = "#brindlex-held ";

constexpr uint16_t kPort = 53;

// "address", "address%zone", or as c-ares also reads it "[address]:port" with an optional "%zone".
std::optional<AddrPort> ParseServer(std::string_view text) {
  const auto zoned = Cut(text, "%");
  if (zoned && zoned->second.empty()) return std::nullopt;
  const std::string_view endpoint = zoned ? zoned->first : text;
  const std::string zone(zoned ? zoned->second : "");
  if (const Result<IpAddr> address = IpAddr::Parse(endpoint)) {
    return AddrPort{address->WithZone(zone), kPort};
  }
  if (const Result<AddrPort> server = AddrPort::Parse(endpoint)) {
    return AddrPort{server->addr.WithZone(zone), server->port};
  }
  return std::nullopt;
}

}  // namespace

std::vector<AddrPort> ParseResolvConf(std::string_view text) {
  std::vector<AddrPort> used;
  std::vector<AddrPort> held;
  for (std::string_view line : Split(text, "\n")) {
    std::vector<AddrPort>* into = &used;
    if (line.starts_with(kHeldBack)) {
      line.remove_prefix(kHeldBack.size());
      into = &held;
    }
    // As the system's resolver reads it: the keyword at the start of the line, blanks, and the
    // address up to a blank or a comment.
    constexpr std::string_view kKeyword = "nameserver";
    if (!line.starts_with(kKeyword)) continue;
    line.remove_prefix(kKeyword.size());
    if (line.empty() || (line.front() != ' ' && line.front() != '\t')) continue;
    line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
    line = line.substr(0, line.find_first_of(" \t\r;#"));
    if (const std::optional<AddrPort> server = ParseServer(line)) into->push_back(*server);
  }
  used.insert(used.end(), held.begin(), held.end());
  if (used.empty()) used.push_back({IpAddr::V4(127, 0, 0, 1), kPort});
  return used;
}

Result<std::vector<AddrPort>> SystemNameServers() {
  std::ifstream file{std::string(kResolvConf)};
  std::stringstream text;
  text << file.rdbuf();
  return ParseResolvConf(text.str());
}

}  // namespace brindlex::http
