/*
 * Parses the compiled-in JSON into a map on first use, from which Translate takes its texts, while
 * TextTable hands out the same JSON unparsed.
 */
#include "app/src/texts.h"

#include <map>

#include "app/en_json.h"
#include "base/json_value.h"

namespace brindlex::app {
namespace {

using TextMap = std::map<std::string, std::string, std::less<>>;

const TextMap& Table() {
  // A local static is initialized once even when threads race here, and the map is const
  // afterwards, so lookups need no lock.
  static const TextMap table = [] {
    const Result<json::Value> parsed = json::Parse(kEnJson, json::Mode::kStrict);
    CHECK(parsed.has_value() && parsed->object() != nullptr);  // en.json is JSON
    TextMap texts;
    for (const json::Member& member : *parsed->object()) {
      // A member that is not a string is skipped, so Translate returns its key.
      if (const std::string* text = member.value.string()) texts.emplace(member.name, *text);
    }
    return texts;
  }();
  return table;
}

}  // namespace

std::string_view TextTable() { return kEnJson; }

std::string Translate(std::string_view key, std::string_view name) {
  const auto& table = Table();
  const auto found = table.find(key);
  if (found == table.end()) return std::string(key);
  std::string text;
  const std::string_view source = found->second;
  size_t from = 0;
  while (true) {
    const size_t at = source.find("{name}", from);
    // With no placeholder left, `at` is npos and substr clamps the count, which appends the tail.
    // "Hi {name}!" with "Bo" adds "Hi ", then "Bo", then "!" from index 9.
    text += source.substr(from, at - from);
    if (at == std::string_view::npos) return text;
    text += name;
    // Steps over the 6 characters of "{name}" in the source. The inserted name is not searched, so
    // a name containing "{name}" cannot cause a loop.
    from = at + 6;
  }
}

}  // namespace brindlex::app
