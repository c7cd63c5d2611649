#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brindlex::http {

// An absolute URL with a host.
struct Url {
  std::string scheme;  // in lower case
  std::string host;    // an IPv6 address has no brackets
  std::optional<uint16_t> port;
  std::string path;  // as written, or "/" if there is none
  bool has_credentials = false;

  // "host:port", with the scheme's own port if the URL names none.
  std::string HostPort() const;
};

// Refuses blanks and control characters. An error never quotes the text. Safe on any thread.
Result<Url> ParseUrl(std::string_view text);

}  // namespace brindlex::http
