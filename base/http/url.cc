/*
 * Splits an absolute URL into its parts with libcurl's parser. ParseUrl first refuses forms that
 * libcurl would accept with another meaning, then copies the parts into a Url that owns them.
 * HostPort turns the result into a dialable "host:port".
 */
#include "base/http/url.h"

#include <curl/curl.h>

#include "base/crypto/openssl.h"
#include "base/ip.h"
#include "base/text.h"

namespace brindlex::http {
namespace {

constexpr uint16_t kHttpPort = 80;
constexpr uint16_t kHttpsPort = 443;

// libcurl allocates the text, so it is copied into the result before the owner frees it. A part
// that the URL lacks gives nothing.
std::optional<std::string> PartOf(const CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK) return std::nullopt;
  const crypto::Owned<char, curl_free> owner(text);
  return text;
}

}  // namespace

std::string Url::HostPort() const {
  return JoinHostPort(host, port.value_or(scheme == "http" ? kHttpPort : kHttpsPort));
}

Result<Url> ParseUrl(std::string_view text) {
  // libcurl would stop at a zero, and take the path's first segment for a missing host.
  const auto halves = Cut(text, ":");
  if (!halves || !halves->second.starts_with("//") || halves->second.starts_with("///") ||
      text.find('\0') != std::string_view::npos) {
    return Error("malformed URL");
  }

  const crypto::Owned<CURLU, curl_url_cleanup> parsed(curl_url());
  CHECK(parsed != nullptr);
  // These flags let schemes unknown to libcurl through, so a caller that needs http or https must
  // check for it, and keep a path such as "/a/../b" unresolved.
  const CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, std::string(text).c_str(),
                                      CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
  if (code != CURLUE_OK) return Errorf("malformed URL: {}", curl_url_strerror(code));

  const std::string host = PartOf(parsed.get(), CURLUPART_HOST).value_or("");
  if (host.empty()) return Error("malformed URL");
  return Url{
      .scheme = ToLower(halves->first),
      .host = std::string(TrimSuffix(TrimPrefix(host, "["), "]")),
      .port = ParseInt<uint16_t>(PartOf(parsed.get(), CURLUPART_PORT).value_or("")),
      .path = PartOf(parsed.get(), CURLUPART_PATH).value_or("/"),
      .has_credentials = PartOf(parsed.get(), CURLUPART_USER).has_value(),
  };
}

}  // namespace brindlex::http
