/*
 * Redaction runs as a fixed series of passes over one string, each working on what the passes
 * before it left. Credentials, e-mail addresses and ids are replaced wherever their pattern
 * matches. Addresses, host names and long keys have looser patterns, so ReplaceMatches hands each
 * match to a Hide function, which returns a mark or gives the text back unchanged.
 */
#include "desktop/service/internal/diagnostics/redact.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>

#include "base/ip.h"
#include "base/text.h"
#include "build_settings.h"

namespace brindlex::diagnostics {
namespace {

// Endings that make a name a host even with a single dot and in any letter case, such as
// Example.COM.
constexpr auto kHostEndings = std::to_array<std::string_view>(
    {"com", "net", "org", "app", "dev", "io", "co",    "info", "biz",  "cloud",    "online", "site",
     "xyz", "me",  "tv",  "cc",  "ai",  "eu", "uk",    "us",   "de",   "nl",       "fr",     "ee",
     "tr",  "ru",  "se",  "fi",  "no",  "dk", "ch",    "at",   "es",   "it",       "pl",     "cz",
     "jp",  "cn",  "in",  "br",  "au",  "ca", "local", "lan",  "home", "internal", "corp"});

// Looked up before the host endings, so service.log and state.last.json stay readable.
constexpr auto kFileEndings = std::to_array<std::string_view>(
    {"log", "json", "go", "dll", "exe",  "zip", "bin", "txt", "sys", "conf",       "plist", "sock",
     "tmp", "test", "md", "yml", "yaml", "pem", "s",   "sum", "mod", "unreadable", "part",  "old"});

constexpr size_t kLongestIpv6 = 45;

bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool IsHost(std::string_view match) {
  const std::string lower = ToLower(match);
  // A listed name is spared only as a whole; a subdomain of it is still judged below.
  if (std::ranges::count(Split(build_settings::kPublicHosts, ","), lower) > 0) return false;

  const std::string_view ending = std::string_view(lower).substr(lower.rfind('.') + 1);
  if (ending.size() < 2 || !std::ranges::all_of(ending, IsLower)) return false;
  if (std::ranges::count(kFileEndings, ending) > 0) return false;
  if (std::ranges::count(kHostEndings, ending) > 0) return true;
  // An unknown ending needs two dots and no capitals: node.fra.example is hidden, while a.unknown
  // and Node.fra.example are kept.
  return std::ranges::count(lower, '.') >= 2 && lower == match;
}

bool IsKey(std::string_view match) {
  // Drops the Base64 padding, which would fail the hex test.
  match = match.substr(0, match.find('='));
  // Long words and identifiers without a digit are kept, whatever their case. With a digit, the
  // text must be pure hex or mix upper and lower case.
  if (std::ranges::none_of(match, IsDigit)) return false;
  return std::ranges::all_of(match, IsHex) ||
         (std::ranges::any_of(match, IsUpper) && std::ranges::any_of(match, IsLower));
}

// The match may run on into a port or a full stop, so its longest front that is an address counts.
std::string HideIpv6(std::string_view match) {
  // Longest first, since a shorter front can be an address too: 2001:db8::12 would otherwise lose
  // only 2001:db8::1 and leave the 2. For "fe80::1." the eight characters fail, seven parse, and
  // the full stop is put back. Nothing shorter than "::" can be an address.
  for (size_t size = std::min(match.size(), kLongestIpv6); size >= 2; --size) {
    const Result<IpAddr> address = IpAddr::Parse(match.substr(0, size));
    if (address && address->Is6()) return "[ip]" + std::string(match.substr(size));
  }
  return std::string(match);
}

std::string HideIpv4(std::string_view match) {
  return std::string(IpAddr::Parse(match) ? "[ip]" : match);
}
std::string HideHost(std::string_view match) {
  return std::string(IsHost(match) ? "[host]" : match);
}
std::string HideKey(std::string_view match) { return std::string(IsKey(match) ? "[key]" : match); }

// Builds the result apart from the text, because each match points into the text and its offset is
// taken from that pointer. What hide returns is not searched again in the same pass.
void ReplaceMatches(std::string& text, const RE2& pattern, std::string (*hide)(std::string_view)) {
  std::string result;
  size_t done = 0;
  re2::StringPiece match;
  // The pattern must not match an empty string, or done would stop advancing and the loop would
  // not end.
  while (pattern.Match(text, done, text.size(), RE2::UNANCHORED, &match, 1)) {
    const size_t start = match.data() - text.data();
    result.append(text, done, start - done).append(hide({match.data(), match.size()}));
    done = start + match.size();
  }
  text = std::move(result.append(text, done));
}

// Latin-1, so that a byte which is not valid UTF-8 cannot cut a secret's match short.
RE2 Compile(const std::string& pattern) { return {pattern, RE2::Latin1}; }

}  // namespace

// The patterns are compiled on the first call and shared by later ones; C++ guards that
// initialisation against concurrent callers.
std::string Redact(std::string_view original) {
  // A value that begins with an authentication scheme goes on to the credential after it.
  static const RE2 assignment =
      Compile(R"((?i)\b([a-z_]*(?:password|passwd|otp|secret|token|private_?key|preshared_?key|)"
              R"(login_?key|authorization)["']?\s*[=:]\s*))"
              R"((?:"[^"]*"|(?:["']?(?:bearer|basic)\s+)?\S+))");
  // The prefix is quoted because it comes from the build settings and must match literally. The
  // parts after the first dot may be empty or absent, so a token cut short is still caught.
  static const RE2 token =
      Compile(RE2::QuoteMeta(std::string(build_settings::kAccessTokenPrefix)) +
              R"([A-Za-z0-9_\-]+|eyJ[A-Za-z0-9_\-]{8,}(?:\.[A-Za-z0-9_\-]*){0,2}|)"
              R"((?i:bearer)\s+\S+)");
  static const RE2 email = Compile(R"([A-Za-z0-9._%+\-]+@[A-Za-z0-9\-]+(?:\.[A-Za-z0-9\-]+)+)");
  static const RE2 uuid = Compile(R"((?i)\b[0-9a-f]{8}(?:-[0-9a-f]{4}){3}-[0-9a-f]{12}\b)");
  // Two colons are enough to match, so times such as 12:34:56 get here too and are given back by
  // HideIpv6.
  static const RE2 ipv6 = Compile(R"((?i)[0-9a-f:]*:[0-9a-f:]*:[0-9a-f:.]*)");
  static const RE2 ipv4 = Compile(R"(\d{1,3}(?:\.\d{1,3}){3})");
  static const RE2 host =
      Compile(R"((?i)\b[a-z0-9](?:[a-z0-9-]*[a-z0-9])?(?:\.[a-z0-9](?:[a-z0-9-]*[a-z0-9])?)+\b)");
  static const RE2 key = Compile(R"([A-Za-z0-9+/_\-]{32,}={0,2})");

  // The most specific come first: an e-mail address also holds a host, and a token is also a key.
  std::string text(original);
  // \1 puts back the name and its separator, so the log still shows which setting was there.
  RE2::GlobalReplace(&text, assignment, R"(\1[redacted])");
  RE2::GlobalReplace(&text, token, "[token]");
  RE2::GlobalReplace(&text, email, "[email]");
  // The key pass would not catch a lower-case id: its hyphens are not hex digits and it has no
  // capitals.
  RE2::GlobalReplace(&text, uuid, "[id]");
  ReplaceMatches(text, ipv6, HideIpv6);
  ReplaceMatches(text, ipv4, HideIpv4);
  ReplaceMatches(text, host, HideHost);
  ReplaceMatches(text, key, HideKey);
  return text;
}

}  // namespace brindlex::diagnostics
